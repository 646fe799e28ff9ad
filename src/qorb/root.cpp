#include "qorb/root.h"

namespace rz::qorb {

// Placeholder until the tree lands.
std::unique_ptr<cli::Command> root_command() { return std::make_unique<cli::Command>("qorb", "qorb"); }

}  // namespace rz::qorb
