#pragma once
// The groups "pipeline" (a bucket's pipelines) and "template" (the
// platform's pipeline templates) of the storage tree.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/error.h"
#include "qorb/tree.h"

namespace rz::qorb {

std::unique_ptr<cli::Command> pipeline_command(const TreePtr& tree);
std::unique_ptr<cli::Command> template_command(const TreePtr& tree);

// The text of --options-json as pipeline options: "" and the literal null
// give no options; otherwise one JSON object whose values are strings (null
// reads as ""), a later duplicate key winning. Fails with the decoder's
// message: the syntax fault, else the first value of another type, as
// "json: cannot unmarshal number into Go value of type string".
Result<std::map<std::string, std::string>> parse_pipeline_options(std::string_view text);

}  // namespace rz::qorb
