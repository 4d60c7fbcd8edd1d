// Thread names on Linux: the kernel keeps 15 bytes of each (the comm field).

#include "util/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace lyr {
namespace {
constexpr std::size_t kMaxName = 15;  // TASK_COMM_LEN - 1
}

void set_current_thread_name(std::string_view name) {
  std::array<char, kMaxName + 1> buf{};
  const auto n = std::min(name.size(), kMaxName);
  std::copy_n(name.data(), n, buf.data());
  pthread_setname_np(pthread_self(), buf.data());
}

std::string current_thread_name() {
  std::array<char, kMaxName + 1> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return buf.data();
}

}  // namespace lyr
