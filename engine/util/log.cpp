#include "util/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace lyr::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%e %l %v";

spdlog::sink_ptr default_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern(kPattern);
  return sink;
}

std::atomic<Level> g_level{Level::Info};

// Never destroyed: a detached thread may still log while the process exits.
std::shared_ptr<spdlog::logger>& logger_slot() {
  static auto* logger = new std::shared_ptr<spdlog::logger>([] {
    auto l = std::make_shared<spdlog::logger>("lyr", default_sink());
    l->set_level(spdlog::level::trace);
    return l;
  }());
  return *logger;
}

// Writers share it for the whole write; a replacement takes it alone. So once set_sinks returns, no
// thread still writes to the sinks it replaced, and the old logger ends on the replacing thread.
std::shared_mutex g_replace_mutex;

// C0 controls, DEL, and the lead byte of a UTF-8 encoded C1 control (U+0080..U+009F).
bool is_control_start(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  return c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// True when some byte of the eight is below 0x20, is 0x7f or is 0xc2 (possibly a C1 control).
bool word_may_hold_control(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((x - kOnes * 0x20) & ~x & kHighs) != 0;
  return below_space || has_zero(x ^ (kOnes * 0x7f)) || has_zero(x ^ (kOnes * 0xc2));
}

// Eight bytes at a time: most records hold no control character, and this runs for each one.
bool has_controls(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (!word_may_hold_control(word)) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (is_control_start(text, j)) return true;
    }
  }
  for (; i < text.size(); ++i) {
    if (is_control_start(text, i)) return true;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size() + 8);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (!is_control_start(message, i)) {
      out.push_back(message[i]);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0xc2) {
      const auto code = static_cast<unsigned char>(message[++i]);
      out += "\\u00";
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 0xf]);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

bool enabled(Level level) {
  return level >= g_level.load(std::memory_order_relaxed);
}

void set_level(Level level) {
  g_level.store(level, std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::string escaped;
  if (has_controls(message)) {
    escaped = escape_controls(message);
    message = escaped;
  }
  std::shared_lock lock(g_replace_mutex);
  logger_slot()->log(to_spdlog(level), "{}: {}", target, message);
}

void reset_sinks() {
  set_sinks({default_sink()});
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  // Each sink keeps its own pattern.
  auto l = std::make_shared<spdlog::logger>("lyr", sinks.begin(), sinks.end());
  l->set_level(spdlog::level::trace);
  std::unique_lock lock(g_replace_mutex);
  logger_slot().swap(l);
  lock.unlock();
  // `l` now holds the replaced logger, released here on this thread.
}

}  // namespace lyr::log
