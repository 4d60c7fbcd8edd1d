#pragma once
// One JSON object per line on a descriptor of its own, written whole under a lock so lines from
// engine threads never interleave. Every line starts with "cb"; callback lines go on with "text",
// "thread" (the calling thread's name) and "ms" (milliseconds since the writer was made).

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace lyr::probe {

class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}

  // {"cb": cb, "text": text, "thread": ..., "ms": ..., extra members...}
  void callback(std::string_view cb, std::string_view text,
                const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
  // Writes `line` (an object) as it is.
  void write(const nlohmann::ordered_json& line);

  std::int64_t elapsed_ms() const;

 private:
  int fd_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
};

}  // namespace lyr::probe
