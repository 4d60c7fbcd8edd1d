#pragma once
// The names of this process's threads, and a bounded wait for the engine's threads to leave.
// An engine thread lets go of the engine before it ends, so a stopped engine's threads may still
// be winding down; a test that ends first could see them touch the process's statics at exit.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace lyr::test {

inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

inline const std::set<std::string>& engine_thread_names() {
  static const std::set<std::string> names = {"mainUdp",   "subUdp",      "tcpChannel", "tcpWorker",
                                              "Scheduler", "tunHandlerS", "natTest",    "punch"};
  return names;
}

inline bool engine_threads_running() {
  for (const auto& name : thread_names()) {
    if (engine_thread_names().count(name) != 0) return true;
  }
  return false;
}

// True when no engine thread is left within `limit`.
inline bool wait_engine_threads_gone(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (engine_threads_running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace lyr::test
