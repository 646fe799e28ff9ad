#pragma once
// The groups "source" and "credential" (alias "cred") of the storage tree.
#include <memory>
#include <string_view>

#include "cli/command.h"
#include "core/error.h"
#include "qorb/tree.h"
#include "qorb_source.pb.h"

namespace rz::qorb {

std::unique_ptr<cli::Command> source_command(const TreePtr& tree);
std::unique_ptr<cli::Command> credential_command(const TreePtr& tree);

// A provider id as typed ("github", " Google-Drive ", "source-provider-github")
// as its SourceProvider number: trimmed, upper-cased, "-" read as "_", the
// prefix "SOURCE_PROVIDER_" added unless there, then looked up by exact name
// (so "unspecified" gives 0). Fails with "--provider-id is required" when
// nothing is left, else `unknown provider-id "<as typed>"` (numbers too).
Result<tavri::qorb::source::v1::SourceProvider> parse_source_provider(std::string_view text);

}  // namespace rz::qorb
