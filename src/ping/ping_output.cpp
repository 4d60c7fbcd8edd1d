/*
 * Turns the wait status and raw output of one ping run into a PingResponse. build_ping_response
 * decodes both streams to UTF-8, joins them, and checks the exit status and the failure phrases
 * first; only a run that passes both is searched for a latency. That search goes from the most
 * specific pattern to the loosest, and the number found is rounded and clamped to whole
 * milliseconds. Nothing is kept between calls except the compiled patterns.
 */
#include "ping/ping_output.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <vector>

namespace vek::ping {

namespace {

constexpr std::array<std::string_view, 14> kFailurePhrases = {
    "destination host unreachable",
    "general failure",
    "could not find host",
    "name or service not known",
    "temporary failure in name resolution",
    "unknown host",
    "host unreachable",
    "no address associated with hostname",
    "100% packet loss",
    "100.0% packet loss",
    "100% loss",
    "request timed out",
    "timed out",
    "timeout",
};

// Each of these also stands in kFailurePhrases. A phrase listed only here would not fail a run
// that exited with 0.
constexpr std::array<std::string_view, 6> kTimeoutPhrases = {
    "request timed out", "timed out",          "timeout",
    "100% packet loss",  "100.0% packet loss", "100% loss",
};

// The summary line "= min/avg/max/dev ms", "Average = 20ms", a reply's "time=20.3 ms", and
// finally any number followed by a lower-case "ms" (the last one wins).
const std::regex& summary_pattern() {
  // Needs four numbers separated by slashes and captures the second: "= 10.1/20.5/30.2/4.0 ms"
  // gives 20.5. The static is compiled on the first call and outlives it, so the returned
  // reference stays valid.
  static const std::regex pattern(
      R"(=\s*[0-9]+(?:\.[0-9]+)?/([0-9]+(?:\.[0-9]+)?)/[0-9]+(?:\.[0-9]+)?/[0-9]+(?:\.[0-9]+)?\s*ms\b)",
      std::regex::ECMAScript | std::regex::icase);
  return pattern;
}
const std::regex& average_pattern() {
  static const std::regex pattern(R"(\b(?:average|avg)\s*=\s*([0-9]+(?:\.[0-9]+)?)\s*ms\b)",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}
const std::regex& reply_time_pattern() {
  // The sign may be "<" or absent, so "time<1ms" gives 1.
  static const std::regex pattern(R"(\btime\s*[=<]?\s*([0-9]+(?:\.[0-9]+)?)\s*ms\b)",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}
const std::regex& any_ms_pattern() {
  static const std::regex pattern(R"(([0-9]+(?:\.[0-9]+)?)\s*ms\b)", std::regex::ECMAScript);
  return pattern;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<double> read_number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Rejects empty text, trailing characters and a number too large for a double, which strtod
  // returns as infinity.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// std::regex recurses once per character of a repetition, so a long run of digits or spaces
// overflows the stack. The patterns are matched line by line, each line cut to a length no ping
// line comes near.
constexpr std::size_t kMaxLineBytes = 1024;

std::vector<std::string> bounded_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Without a further newline, find gives npos and min turns it into the rest of the text. For
    // "a\nb" the first pass takes "a" and removes two bytes, the second takes "b" and removes one.
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, std::min(end, kMaxLineBytes)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::optional<double> find_latency(const std::string& text) {
  const std::vector<std::string> lines = bounded_lines(text);
  // Patterns form the outer loop, so a summary on the last line wins over a reply time on the
  // first.
  for (const std::regex* pattern :
       {&summary_pattern(), &average_pattern(), &reply_time_pattern()}) {
    for (const std::string& line : lines) {
      std::smatch match;
      if (!std::regex_search(line, match, *pattern)) continue;
      if (auto value = read_number(match[1].str())) return value;
      break;  // the pattern's first match decides; the next pattern is tried
    }
  }
  std::optional<double> last;
  for (const std::string& line : lines) {
    for (auto it = std::sregex_iterator(line.begin(), line.end(), any_ms_pattern());
         it != std::sregex_iterator(); ++it) {
      if (auto value = read_number((*it)[1].str())) last = value;
    }
  }
  return last;
}

std::uint32_t whole_milliseconds(double value) {
  const double rounded = std::round(value);  // halves away from zero
  // Both bounds are tested before the cast, because converting a double outside the target's range
  // is undefined. 0.4 gives 0 and 20.5 gives 21.
  if (rounded <= 0) return 0;
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

// Length of the valid UTF-8 sequence starting at bytes[i], 0 when it is invalid there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte depends on the lead: the narrower limits below shut out overlong
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (i + length > bytes.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// How many bytes one replacement character stands for: the longest prefix of a valid sequence.
std::size_t invalid_prefix_length(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  std::size_t expected = lead >= 0xF0 && lead <= 0xF4   ? 4
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                                                        : 1;
  // Starting at 1 guarantees that the decoding loop moves forward. E2 82 41 takes two bytes as one
  // replacement and leaves 41 to be read as "A"; ED A0 takes only ED, since A0 is above 9F.
  std::size_t taken = 1;
  while (taken < expected && i + taken < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[i + taken]);
    unsigned char low = 0x80, high = 0xBF;
    if (taken == 1 && lead == 0xE0) low = 0xA0;
    if (taken == 1 && lead == 0xED) high = 0x9F;
    if (taken == 1 && lead == 0xF0) low = 0x90;
    if (taken == 1 && lead == 0xF4) high = 0x8F;
    if (next < low || next > high) break;
    ++taken;
  }
  return taken;
}

}  // namespace

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  const std::string lowered = ascii_lower(text);
  for (const auto phrase : phrases) {
    // The phrase is lowered too, so callers may pass any case. An empty phrase matches every text.
    if (lowered.find(ascii_lower(phrase)) != std::string::npos) return true;
  }
  return false;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t length = utf8_sequence_length(bytes, i); length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

PingResponse build_ping_response(int wait_status, std::string_view stdout_bytes,
                                 std::string_view stderr_bytes) {
  // The newline keeps an unfinished last line of stdout from merging with the first line of stderr
  // and forming a false match.
  const std::string text = decode_utf8_lossy(stdout_bytes) + "\n" + decode_utf8_lossy(stderr_bytes);
  // WEXITSTATUS has a meaning only after WIFEXITED is true, hence the order.
  const bool exited_zero = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  PingResponse response;
  if (!exited_zero || contains_any(text, kFailurePhrases)) {
    // A failed run without a time-out phrase is reported as "host unreachable", whatever made it
    // fail.
    response.timeout = contains_any(text, kTimeoutPhrases);
    response.error = response.timeout ? "timeout" : "host unreachable";
    return response;
  }
  // Success stays true even when no latency is found; the error text then tells why ping is empty.
  response.success = true;
  if (const auto latency = find_latency(text)) {
    response.ping = whole_milliseconds(*latency);
  } else {
    response.error = "latency unavailable";
  }
  return response;
}

}  // namespace vek::ping
