// Linked into the desktop program alone. The view's settings have to be in the environment
// before the first of WebKit's libraries initialises: its allocator reads "Malloc" once, at its
// first allocation, and the library allocates as it loads, so a setting made in main reaches the
// web processes but not this one (whose allocator then keeps its scavenger thread waking for
// good). An executable's preinit functions run before any library's initialisers, but also
// before the C library has set up getenv and setenv; so, when settings are missing, the program
// starts itself again at once with them added, before anything has been loaded or opened.
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "view_environment.hpp"

namespace {

void start_again_with_view_settings(int /*argc*/, char** argv, char** envp) {
  // A program started with raised privileges keeps the environment it was given.
  if (::getauxval(AT_SECURE) != 0) return;
  const auto env = vek::linux_shell::environment_with_view_settings(envp, ::getpid());
  if (!env) return;
  std::vector<char*> pointers;
  pointers.reserve(env->size() + 1);
  for (const std::string& entry : *env) pointers.push_back(const_cast<char*>(entry.c_str()));
  pointers.push_back(nullptr);
  // By its own path, not /proc/self/exe: the process is named after the file it was started from.
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  ::execve(path, argv, pointers.data());
  // Not started again (no /proc, or the file is gone): main sets the settings, for the web
  // processes at least.
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const start_again_entry)(int, char**, char**) =
    &start_again_with_view_settings;

}  // namespace
