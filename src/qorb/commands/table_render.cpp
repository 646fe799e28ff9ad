/*
 * Renders list replies as fixed-width text: a header row, then one line per item, with each cell
 * padded to its width and never cut, so a value that is too long pushes the next column right.
 */
#include "qorb/commands/table_render.h"

#include "qorb/commands/shared.h"
#include "rzproto/enum_text.h"

namespace rz::qorb {

namespace tb = tavri::qorb::tables::v1;

std::string table_list_text(const tb::ListTablesResponse& reply) {
  std::string text = header_row(pad("NAME", 20) + " " + pad("STATUS", 20) + "\n");
  for (const tb::Table& t : reply.tables()) {
    // EnumText gives the status name, such as TABLE_STATUS_ACTIVE, or the bare number, such as 7,
    // when the enum has no name for it.
    text +=
        pad(t.name(), 20) + " " + pad(rzproto::EnumText(tb::TableStatus_descriptor(), t.status()), 20) + "\n";
  }
  return text;
}

std::string templates_text(const tb::ListTemplatesResponse& reply) {
  std::string text = header_row(pad("ID", 30) + " " + pad("DESCRIPTION", 40) + "\n");
  for (const tb::Template& t : reply.templates())
    text += pad(t.id(), 30) + " " + pad(t.description(), 40) + "\n";
  return text;
}

}  // namespace rz::qorb
