#include "mervane/root.h"

namespace rz::mervane {

// Placeholder until the tree lands.
std::unique_ptr<cli::Command> root_command() { return std::make_unique<cli::Command>("mervane", "mervane"); }

}  // namespace rz::mervane
