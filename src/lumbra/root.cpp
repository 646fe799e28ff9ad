#include "lumbra/root.h"

namespace rz::lumbra {

// Placeholder until the tree lands.
std::unique_ptr<cli::Command> root_command() { return std::make_unique<cli::Command>("lumbra", "lumbra"); }

}  // namespace rz::lumbra
