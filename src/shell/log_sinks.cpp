/*
 * Sends log records to standard output and, when a folder was chosen, to a size-limited file, both
 * in the same line format. For the file, spdlog's base_sink takes its mutex and calls sink_it_,
 * which formats the record, replaces the file if the line would not fit, and passes the bytes to
 * write_record. That mutex also guards fd_ and size_, which must change together: size_ is the
 * running length of the file behind fd_.
 */
#include "shell/log_sinks.hpp"

#include <fcntl.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "util/log.hpp"

namespace vek {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

}  // namespace

// Splits the payload at the first ": ", so "app::net: bind: refused" gives target "app::net" and
// message "bind: refused". Without a separator the target is empty and prints as "[]".
void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
  append(dest, std::string_view(stamp, stamp_size));

  // lyr::log writes "target: message"; a target is a module path and never holds ": ".
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  std::string_view target;
  std::string_view message = payload;
  if (const auto split = payload.find(": "); split != std::string_view::npos) {
    target = payload.substr(0, split);
    message = payload.substr(split + 2);
  }
  append(dest, "[");
  append(dest, target);
  append(dest, "][");
  append(dest, level_name(msg.level));
  append(dest, "] ");
  append(dest, message);
  append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
  return std::make_unique<LogLineFormatter>();
}

KeepOneFileSink::KeepOneFileSink(std::filesystem::path file, std::size_t limit,
                                 std::string_view own_folder)
    : name_(file.filename().string()), limit_(limit) {
  set_formatter(std::make_unique<LogLineFormatter>());
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // If the folder is refused, folder_ stays empty for the sink's lifetime: open_append then
  // returns early and records are dropped.
  if (auto opened = UserDir::open(folder, desktop_user(), UserDir::Create::No,
                                  UserDir::Shared::Refused, own_folder)) {
    folder_.emplace(std::move(*opened));
  }
  open_append();
}

// Clears fd_ and size_ first, so a failed open leaves "no file, no bytes". The size comes from
// fstat because the file may hold lines from an earlier run, which count towards the limit.
void KeepOneFileSink::open_append() {
  fd_.reset();
  size_ = 0;
  if (!folder_) return;
  auto opened = folder_->open_file(name_, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened) return;
  fd_ = std::move(*opened);
  struct stat st {};
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void KeepOneFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // With a limit of 40000 and 39950 bytes written, a 50-byte line still fits and a 51-byte one
  // starts a new file. The size_ > 0 test keeps an overlong record from deleting an empty file.
  if (size_ > 0 && size_ + line.size() > limit_) {
    fd_.reset();
    if (folder_) (void)folder_->remove(name_);  // already gone: a new file is opened all the same
    open_append();
  }
  // Retries after an earlier failed open, so file logging can resume with a later record.
  if (!fd_) open_append();
  write_record(line.data(), line.size());
}

void KeepOneFileSink::write_record(const char* data, std::size_t size) {
  // A failed write loses the record; logging has nowhere else to report it.
  while (fd_ && size > 0) {
    const ssize_t n = ::write(fd_.get(), data, size);
    // An interrupted write is repeated, and a short one continues with the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
}

void install_program_logging(const std::optional<std::filesystem::path>& log_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  out->set_formatter(std::make_unique<LogLineFormatter>());
  sinks.push_back(std::move(out));
  if (log_dir) sinks.push_back(std::make_shared<KeepOneFileSink>(*log_dir / "client.log"));
  lyr::log::set_sinks(std::move(sinks));
  lyr::log::set_level(lyr::log::Level::Info);
}

}  // namespace vek
