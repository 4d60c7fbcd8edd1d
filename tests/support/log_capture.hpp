/*
 * Routes log output into an in-memory sink from construction to destruction; each message is
 * formatted, stripped of its line ending and appended to a list that tests copy or search.
 */
#pragma once
// Captures every log line written while it lives ("LEVEL target: message").

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace lyr::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    log::set_sinks({sink_});
  }
  ~LogCapture() { log::reset_sinks(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Searches a snapshot, so logging threads are not held up during the scan.
  bool contains(const std::string& needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Needed besides the base sink's own mutex, which is protected and so out of reach for
    // lines().
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t out;
      // The formatter appends a line ending, so "info a: b\n" is stored as "info a: b".
      formatter_->format(msg, out);
      std::string line(out.data(), out.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace lyr::test
