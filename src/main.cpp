#include "shell/entry.h"

int main(int argc, char** argv) { rz::shell::main(argc, argv); }
