#pragma once
// The descriptors this process holds, read from /proc/self/fd (the listing's own descriptor,
// closed by the time this returns, is among them).

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace lyr::test {

inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc()) {
      fds.push_back(fd);
    }
  }
  return fds;
}

}  // namespace lyr::test
