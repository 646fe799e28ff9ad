/*
 * Turns the vector commands' replies into plain text. Each table is one header_row of padded
 * column titles followed by one line per item, with every cell padded by pad to its column's
 * width. Single records are built as "Label: value" lines. Floating values go through fixed so
 * that non-finite scores print as NaN, +Inf or -Inf, and enum fields print through
 * rzproto::EnumText.
 */
#include "qorb/commands/vector_render.h"

#include <cmath>
#include <cstdio>

#include "qorb/commands/shared.h"
#include "rzproto/enum_text.h"

namespace rz::qorb {

namespace vpb = tavri::qorb::vector::v1;

namespace {

// Together these cap a preview at 28 bytes: a cut preview is 25 bytes plus the three dots, 28 in
// all, so every preview fits the 30-wide PREVIEW column.
constexpr size_t kPreviewWhole = 28;  // bytes shown whole
constexpr size_t kPreviewCut = 25;    // bytes kept before "..."

// `v` with `precision` digits after the point; non-finite values as NaN,
// +Inf, -Inf.
std::string fixed(double v, int precision) {
  // NaN is checked first, so a non-finite value never reaches snprintf, whose own spellings of
  // these values would differ from the NaN, +Inf and -Inf used here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Under %f the largest finite double prints 309 integer digits, so with the sign, the point and
  // the 2 or 4 decimals used in this file it fits in 512 bytes.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

}  // namespace

std::string search_preview(const vpb::SearchResult& result) {
  const std::string& content = result.content();
  // An unset content field and an empty one read alike here, and both show "<not included>".
  if (content.empty()) return "<not included>";
  if (content.size() <= kPreviewWhole) return content;
  return content.substr(0, kPreviewCut) + "...";
}

std::string search_text(const std::string& query, int32_t top_k, float min_score,
                        const vpb::SearchResponse& reply) {
  // The float min_score is widened to double for fixed, so 0.5 prints as 0.50 and an unset score
  // prints as 0.00.
  std::string text = "Query: '" + query + "' (Top K: " + std::to_string(top_k) +
                     ", Min Score: " + fixed(min_score, 2) + ")\n\n";
  text += header_row(pad("OBJECT KEY", 40) + " " + pad("SCORE", 10) + " " + pad("PREVIEW", 30) + "\n");
  for (const vpb::SearchResult& r : reply.results()) {
    // A result without an object message shows "<unknown>" rather than the empty key that object()
    // would give.
    const std::string key = r.has_object() ? r.object().key() : "<unknown>";
    text += pad(key, 40) + " " + pad(fixed(r.score(), 4), 10) + " " + pad(search_preview(r), 30) + "\n";
  }
  return text;
}

std::string templates_text(const vpb::ListTemplatesResponse& reply) {
  std::string text = header_row(pad("ID", 30) + " " + pad("DESCRIPTION", 40) + "\n");
  for (const vpb::Template& t : reply.templates())
    text += pad(t.id(), 30) + " " + pad(t.description(), 40) + "\n";
  return text;
}

std::string collection_added_text(const vpb::Collection& col) {
  return "Collection '" + col.name() + "' (ID: " + col.collection_id() + ") added to bucket '" +
         col.bucket() + "'.\n";
}

std::string collection_text(const vpb::Collection& col) {
  return "ID: " + col.collection_id() + "\nName: " + col.name() + "\nPipeline: " + col.embed_pipeline_name() +
         "\nDimensions: " + std::to_string(col.dimensions()) +
         "\nMetric: " + rzproto::EnumText(col.distance_metric()) +
         "\nStatus: " + rzproto::EnumText(col.status()) + "\n";
}

std::string collection_list_text(const vpb::ListCollectionsResponse& reply) {
  std::string text = header_row(pad("ID", 25) + " " + pad("NAME", 25) + " " + pad("DIM", 10) + " " +
                                pad("STATUS", 15) + "\n");
  for (const vpb::Collection& col : reply.collections()) {
    text += pad(col.collection_id(), 25) + " " + pad(col.name(), 25) + " " +
            pad(std::to_string(col.dimensions()), 10) + " " + pad(rzproto::EnumText(col.status()), 15) + "\n";
  }
  return text;
}

std::string store_created_text(const vpb::Engine& engine) {
  return "Vector Store Provisioned for Bucket '" + engine.bucket() + "'\nMode: " + engine.mode() +
         "\nEndpoint: " + engine.lumbra_endpoint() + "\nDB Name: " + engine.lumbra_db_name() + "\n";
}

std::string store_text(const vpb::Engine& engine) {
  // Only the bucket and the mode are shown, without the endpoint or database name that
  // store_created_text adds.
  return "Bucket: " + engine.bucket() + "\nMode: " + engine.mode();
}

std::string instances_text(const vpb::ListLumbraInstancesResponse& reply) {
  std::string text =
      header_row(pad("SERVICE ID", 20) + " " + pad("NAME (ALIAS)", 20) + " " + pad("STATUS", 20) + "\n");
  for (const vpb::LumbraInstance& i : reply.instances())
    text += pad(i.service_id(), 20) + " " + pad(i.name(), 20) + " " + pad(i.status(), 20) + "\n";
  return text;
}

}  // namespace rz::qorb
