// One config-server request in a fresh process, with the process's resident memory before it and
// its peak after it: what a large reply costs. Used by reply_memory.py.
//
//   vek-reply-memory-probe BASE_URL PATH
// prints one JSON line: {"path", "ok", "message_bytes", "message_start", "rss_kib_before",
// "peak_kib_after"}.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "config_server/config_server_client.hpp"

namespace {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE_URL PATH\n", argv[0]);
    return 2;
  }
  const long before = status_kib("VmRSS:");
  vek::ConfigServerOptions options;  // the program's own, but time for a very long reply
  options.timeout = std::chrono::seconds(120);
  const vek::ConfigServerClient client(argv[1], options);
  const auto reply = client.request_json("GET", argv[2]);
  const long peak = status_kib("VmHWM:");
  const std::string message = reply.ok() ? std::string() : reply.error().message();
  nlohmann::json line = {{"path", argv[2]},
                         {"ok", reply.ok()},
                         {"message_bytes", message.size()},
                         {"message_start", message.substr(0, 80)},
                         {"rss_kib_before", before},
                         {"peak_kib_after", peak}};
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
