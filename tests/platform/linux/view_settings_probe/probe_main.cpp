// Started by the platform tests with an environment of their choosing: prints what a library saw
// as it loaded and the process's name, then, once main has set the view's settings as the program
// does, the environment the user's programs would get (one entry a line).
#include <cstdio>
#include <fstream>
#include <string>

#include "view_environment.hpp"

extern "C" char load_probe_seen[];

int main() {
  std::printf("at load: %s\n", load_probe_seen);
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::printf("name: %s\n", name.c_str());
  vek::linux_shell::tune_view_environment();
  for (const std::string& entry : vek::linux_shell::environment_for_user_programs()) {
    std::printf("%s\n", entry.c_str());
  }
  return 0;
}
