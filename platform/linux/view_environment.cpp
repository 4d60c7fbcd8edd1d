#include "view_environment.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace vek::linux_shell {
namespace {

struct ViewSetting {
  const char* name;
  const char* value;
};

// Why each one (measured on the connection page at rest, where a clock ticks every second):
constexpr ViewSetting kViewSettings[] = {
    // WebKit's memory-pressure monitor reads /proc/meminfo a byte per system call every few
    // seconds for as long as the program runs; one small page needs none of it.
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
    // GTK's X11 backend opens GLX as the display opens, to pick visuals for GL drawing; with a
    // software driver that loads and starts it (two screens) before the view exists. Nothing in
    // this window draws with GDK's GL: the view draws without compositing.
    {"GDK_GL", "disable"},
    // The page runs a few small functions a second: the interpreter is enough. Without the JIT
    // the web process of a root program has no compiler threads and no memory that is both
    // written and run, which is also less to attack.
    {"JSC_useJIT", "false"},
    // WebKit's own allocator keeps a scavenger thread in each process that wakes ten times a
    // second for as long as memory was freed in the last ten seconds, which a ticking clock
    // always does: a quarter of the program's cost at rest. The system allocator has no such
    // thread. The view shows only this program's own bundle, with outside text as text.
    {"Malloc", "1"},
};

std::mutex set_names_lock;
std::vector<std::string>& set_names() {
  static std::vector<std::string> names;
  return names;
}

// Whether the program, not the user, set `name`; the caller holds set_names_lock.
bool set_by_program(std::string_view name) {
  return std::any_of(set_names().begin(), set_names().end(),
                     [&](const std::string& set) { return name == set; });
}

}  // namespace

void tune_view_environment() {
  std::lock_guard lock(set_names_lock);
  for (const ViewSetting& setting : kViewSettings) {
    if (std::getenv(setting.name) != nullptr) continue;  // the user's own value wins
    ::setenv(setting.name, setting.value, 0);
    set_names().emplace_back(setting.name);
  }
}

bool stop_allocator_scavenger_here() {
  {
    std::lock_guard lock(set_names_lock);
    if (!set_by_program("Malloc")) return false;
  }
  // WTF::fastDisableScavenger(), exported by the JavaScript engine's library.
  using Switch = void (*)();
  const auto stop =
      reinterpret_cast<Switch>(::dlsym(RTLD_DEFAULT, "_ZN3WTF20fastDisableScavengerEv"));
  if (stop == nullptr) return false;
  stop();
  return true;
}

std::vector<std::string> environment_for_user_programs() {
  std::lock_guard lock(set_names_lock);
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!set_by_program(name)) kept.emplace_back(text);
  }
  return kept;
}

}  // namespace vek::linux_shell
