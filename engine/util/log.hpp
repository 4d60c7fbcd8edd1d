#pragma once
// The one logging facade. Every module logs through a Logger named after its module path
// ("lyr::channel::tcp_channel"); the sink writes the target before the message.
//
//   static const lyr::log::Logger kLog("lyr::channel::tcp_channel");
//   kLog.info("connected {}", addr);

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace lyr::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Writes one already formatted record; the sink decides where it goes. A record is one line
// whatever its message holds: control characters (text from peers and servers may carry any) are
// written escaped, a line feed as \n, a carriage return as \r, a tab as \t, other C0 controls and
// DEL as \xHH, C1 controls as \uHHHH.
void write(Level level, std::string_view target, std::string_view message);
// The message as write() passes it on.
std::string escape_controls(std::string_view message);
bool enabled(Level level);

class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(level)) return;
    write(level, target_, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::Trace, format, std::forward<Args>(args)...);
  }

 private:
  std::string_view target_;
};

// Sets the lowest level that reaches the sinks (Info by default).
void set_level(Level level);
// Replaces the sinks of the process logger (standard error by default).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
// Back to the default: standard error only.
void reset_sinks();

}  // namespace lyr::log
