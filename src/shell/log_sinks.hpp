#pragma once
// The program's log output: one line per record, "[2026-01-05][08:03:09][target][INFO] message",
// date and time in UTC, written to standard output and to client.log in the chosen log folder.
// client.log keeps one file of at most 40,000 bytes: a record that would push a non-empty file past
// the limit deletes the file first and starts a new one (a longer record still goes whole into an
// empty file). The file is opened, deleted and created again relative to its folder, opened once
// and checked as a folder of the desktop user's (user_files/user_dir.hpp): never through a link.
// Records arrive from any thread; each reaches each sink whole and in order.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>

#include "shell/app_config.hpp"
#include "user_files/user_dir.hpp"
#include "util/unique_fd.hpp"

namespace vek {

inline constexpr std::size_t kLogFileLimit = 40000;

// Formats a record of lyr::log ("target: message" payload) as the program's log line.
class LogLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `own_folder`: as for choose_log_dir (log_dir.hpp).
  explicit KeepOneFileSink(std::filesystem::path file, std::size_t limit = kLogFileLimit,
                           std::string_view own_folder = app_config::kIdentifier);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_append();
  void write_record(const char* data, std::size_t size);

  std::optional<UserDir> folder_;
  std::string name_;
  std::size_t limit_;
  lyr::UniqueFd fd_;
  std::size_t size_ = 0;
};

// Level Info; standard output always, client.log in `log_dir` when given.
void install_program_logging(const std::optional<std::filesystem::path>& log_dir);

}  // namespace vek
