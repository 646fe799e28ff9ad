#include "furnel/root.h"

namespace rz::furnel {

// Placeholder until the tree lands.
std::unique_ptr<cli::Command> root_command() { return std::make_unique<cli::Command>("furnel", "furnel"); }

}  // namespace rz::furnel
