// The fake workflow service as a program (tests/fakes/program.h).
#include "tests/fakes/program.h"
#include "tests/fakes/workflow_server.h"

int main(int argc, char** argv) {
  return rz::fakes::run_fake_program(argc, argv, "fake-workflow-server", rz::fakes::workflow_services());
}
