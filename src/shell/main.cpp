// The desktop program's entry point.
#include "shell/program.hpp"

int main(int argc, char** argv) {
  return vek::run(argc, argv);
}
