#pragma once
// The stand-in for the script validator (tests/fakes/bin/fake-mervane-validate),
// a shell script driven by FAKE_VALIDATE_* variables (see its header).
#include <cstdlib>
#include <string>

namespace rz::test {

// Its path in the source tree (RZ_SOURCE_DIR is set by CTest).
inline std::string fake_validator_path() {
  const char* src = std::getenv("RZ_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fakes/bin/fake-mervane-validate";
}

}  // namespace rz::test
