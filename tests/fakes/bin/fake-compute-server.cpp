// The fake compute gateway as a program (tests/fakes/program.h).
#include "tests/fakes/compute_server.h"
#include "tests/fakes/program.h"

int main(int argc, char** argv) {
  return rz::fakes::run_fake_program(argc, argv, "fake-compute-server", rz::fakes::compute_services());
}
