#pragma once
// The text forms of the table commands' list replies: padded columns,
// values never cut.
#include <string>

#include "qorb_tables.pb.h"

namespace rz::qorb {

// "NAME STATUS" (20 and 20 wide) and one line per table; a status number
// without a name shows in decimal.
std::string table_list_text(const tavri::qorb::tables::v1::ListTablesResponse& reply);

// "ID DESCRIPTION" (30 and 40 wide) and one line per template.
std::string templates_text(const tavri::qorb::tables::v1::ListTemplatesResponse& reply);

}  // namespace rz::qorb
