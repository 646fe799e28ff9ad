#pragma once
// The text forms of the vector commands' replies: padded columns,
// values never cut.
#include <cstdint>
#include <string>

#include "qorb_vector.pb.h"

namespace rz::qorb {

// What a search result shows of its content: "<not included>" when there is
// none, the content when it is at most 28 bytes, else its first 25 bytes
// and "..." (bytes, so a character may be cut).
std::string search_preview(const tavri::qorb::vector::v1::SearchResult& result);

// The query line, a blank line, "OBJECT KEY SCORE PREVIEW" (40, 10 and 30
// wide) and one line per result (the score with 4 decimals).
std::string search_text(const std::string& query, int32_t top_k, float min_score,
                        const tavri::qorb::vector::v1::SearchResponse& reply);

// "ID DESCRIPTION" (30 and 40 wide) and one line per template.
std::string templates_text(const tavri::qorb::vector::v1::ListTemplatesResponse& reply);

// The confirmation of both ways of adding a collection.
std::string collection_added_text(const tavri::qorb::vector::v1::Collection& col);
// One collection, a field a line.
std::string collection_text(const tavri::qorb::vector::v1::Collection& col);
// "ID NAME DIM STATUS" (25, 25, 10 and 15 wide) and one line per collection.
std::string collection_list_text(const tavri::qorb::vector::v1::ListCollectionsResponse& reply);

// The provisioned store, and the store as `get` shows it (no line end after
// its mode).
std::string store_created_text(const tavri::qorb::vector::v1::Engine& engine);
std::string store_text(const tavri::qorb::vector::v1::Engine& engine);
// "SERVICE ID NAME (ALIAS) STATUS" (20 wide each) and one line per instance.
std::string instances_text(const tavri::qorb::vector::v1::ListLumbraInstancesResponse& reply);

}  // namespace rz::qorb
