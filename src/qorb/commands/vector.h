#pragma once
// The vector pillar of a bucket: the top-level text search, the group
// `vector` (templates), `vector collection` and `vector store`.
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/error.h"
#include "qorb/commands/vector_render.h"
#include "qorb/tree.h"
#include "qorb_vector.pb.h"

namespace rz::qorb {

// `search [query]`, a command of the tree's top level.
std::unique_ptr<cli::Command> search_command(const TreePtr& tree);
// `vector` with `templates`, `collection` and `store`.
std::unique_ptr<cli::Command> vector_command(const TreePtr& tree);

// A distance metric from its name, trimmed and in any case: "" and cosine,
// euclidean or l2, dot_product, dot or ip, hamming, jaccard. Fails with
// `unknown distance metric "<as typed>" (want ...)`.
Result<tavri::qorb::vector::v1::DistanceMetric> parse_distance_metric(std::string_view text);

}  // namespace rz::qorb
