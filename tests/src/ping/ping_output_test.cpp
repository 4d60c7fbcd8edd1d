// Reading ping's output: a table of outputs captured from real ping tools (iputils, BusyBox,
// macOS, Windows in English and Chinese, iputils in German) and the odd forms the reader must
// still classify right.

#include "ping/ping_output.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <string_view>

namespace vek::ping {
namespace {

// One row of the table: what the process left behind and how it must be classified. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct OutputCase {
  const char* name;
  int wait_status;
  std::string_view out;
  std::string_view err;
  PingResponse expected;
};

// Builds the raw status that waitpid gives for a normal exit: the code sits in the second byte, so
// exited(1) is 256. A bare signal number in the low bits, as in the SIGKILL row, means death by
// that signal.
constexpr int exited(int code) {
  return code << 8;
}

// The four helpers below cover the outcomes the table expects; the fields are success, latency,
// error and timeout, in that order.
PingResponse latency(std::uint32_t ms) {
  return {true, ms, std::nullopt, false};
}
PingResponse timed_out() {
  return {false, std::nullopt, "timeout", true};
}
PingResponse unreachable() {
  return {false, std::nullopt, "host unreachable", false};
}
// The host did answer, so success stays true even though there is an error text and no number.
PingResponse no_latency() {
  return {true, std::nullopt, "latency unavailable", false};
}

// Latencies are rounded to whole milliseconds: 12.5 gives 13, 0.042 gives 0 and 20.6 gives 21. An
// average in the summary wins over the time of a single reply, so the macOS row gives 21 and not
// 10. The BusyBox summary has three numbers and is not matched, so its reply time of 10.6 gives
// 11. "time<1ms" counts as 1, and a value too large for 32 bits becomes 4294967295.
const OutputCase kCases[] = {
    {"iputils_reply", exited(0),
     "PING 198.18.77.2 (198.18.77.2) 56(84) bytes of data.\n"
     "64 bytes from 198.18.77.2: icmp_seq=1 ttl=64 time=12.5 ms\n\n"
     "--- 198.18.77.2 ping statistics ---\n"
     "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
     "rtt min/avg/max/mdev = 12.500/12.500/12.500/0.000 ms\n",
     "", latency(13)},
    {"iputils_loopback_below_half_ms", exited(0),
     "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.042 ms\n"
     "rtt min/avg/max/mdev = 0.042/0.042/0.042/0.000 ms\n",
     "", latency(0)},
    {"iputils_no_answer", exited(1),
     "PING 198.18.77.3 (198.18.77.3) 56(84) bytes of data.\n\n"
     "--- 198.18.77.3 ping statistics ---\n"
     "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n\n",
     "", timed_out()},
    {"iputils_destination_unreachable_also_reports_full_loss", exited(1),
     "From 198.18.77.1 icmp_seq=1 Destination Host Unreachable\n\n"
     "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n",
     "", timed_out()},
    {"iputils_unknown_name", exited(2), "", "ping: nohost.invalid: Name or service not known\n",
     unreachable()},
    {"iputils_no_route_on_stderr", exited(2), "", "ping: connect: Network is unreachable\n",
     unreachable()},
    {"iputils_german_reply", exited(0),
     "64 Bytes von 198.18.77.2: icmp_seq=1 ttl=64 Zeit=3.41 ms\n"
     "rtt min/avg/max/mdev = 3.410/3.410/3.410/0.000 ms\n",
     "", latency(3)},
    {"iputils_german_no_answer_has_no_known_phrase", exited(1),
     "1 Pakete übertragen, 0 empfangen, 100% Paketverlust, Zeit 0ms\n", "", unreachable()},
    {"macos_summary_average_wins", exited(0),
     "64 bytes from 10.0.0.1: icmp_seq=0 ttl=64 time=10.1 ms\n"
     "round-trip min/avg/max/stddev = 10.1/20.6/30.2/4.0 ms\n",
     "", latency(21)},
    {"busybox_three_number_summary_falls_to_reply_time", exited(0),
     "64 bytes from 10.0.0.1: seq=0 ttl=64 time=10.6 ms\n"
     "round-trip min/avg/max = 10.6/10.6/10.6 ms\n",
     "", latency(11)},
    {"windows_english_average", exited(0),
     "Reply from 10.0.0.1: bytes=32 time=18ms TTL=57\n"
     "    Minimum = 18ms, Maximum = 22ms, Average = 20ms\n",
     "", latency(20)},
    {"windows_below_one_ms", exited(0), "Reply from 10.0.0.1: bytes=32 time<1ms TTL=128\n", "",
     latency(1)},
    {"windows_chinese_last_ms_value", exited(0),
     "来自 10.0.0.1 的回复: 字节=32 时间=24ms TTL=57\n"
     "    最短 = 24ms，最长 = 26ms，平均 = 25ms\n",
     "", latency(25)},
    {"windows_chinese_time_out_has_no_known_phrase", exited(1), "请求超时。\n", "", unreachable()},
    {"windows_request_timed_out_with_exit_zero", exited(0), "Request timed out.\n", "",
     timed_out()},
    {"windows_general_failure", exited(1), "General failure.\n", "", unreachable()},
    {"last_plain_ms_wins", exited(0), "first 5 ms then 8 ms\n", "", latency(8)},
    {"capital_ms_is_not_read", exited(0), "first 5 MS then 8 MS\n", "", no_latency()},
    {"invalid_utf8_around_reply", exited(0), "\xff\xfe time=7 ms \xc3\n", "", latency(7)},
    {"killed_by_signal", SIGKILL, "64 bytes from 10.0.0.1: time=5 ms\n", "", unreachable()},
    {"exit_one_without_phrase", exited(1), "something odd\n", "", unreachable()},
    {"timeout_phrase_on_stderr_only", exited(1), "", "ping: sendmsg: timeout\n", timed_out()},
    {"huge_latency_is_capped", exited(0), "time=99999999999 ms\n", "", latency(4294967295u)},
};

// Timeout phrases are looked for in both streams and also after exit code zero, and full packet
// loss wins over "Destination Host Unreachable". A failed exit without a known phrase is
// unreachable, which is where the German and Chinese time-outs end up. A process killed by a
// signal is unreachable even if it had printed a latency.
class PingOutputTable : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PingOutputTable, Classifies) {
  const auto& c = GetParam();
  const auto response = build_ping_response(c.wait_status, c.out, c.err);
  // Compared field by field, so a failure names the field that differs.
  EXPECT_EQ(response.success, c.expected.success);
  EXPECT_EQ(response.ping, c.expected.ping);
  EXPECT_EQ(response.error, c.expected.error);
  EXPECT_EQ(response.timeout, c.expected.timeout);
}

// Names each test after its row, so a failing output can be found in the table by name.
INSTANTIATE_TEST_SUITE_P(Captured, PingOutputTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Apart from the case of ASCII letters a phrase must match exactly: the doubled space in the third
// check is enough to miss. It may stand anywhere in the text, and an empty text contains none of
// the phrases.
TEST(ContainsAny, IgnoresAsciiCaseOnly) {
  constexpr std::array<std::string_view, 2> phrases = {"host unreachable", "Timeout"};
  EXPECT_TRUE(contains_any("Destination HOST Unreachable", phrases));
  EXPECT_TRUE(contains_any("...TIMEOUT...", phrases));
  EXPECT_FALSE(contains_any("host  unreachable", phrases));
  EXPECT_FALSE(contains_any("", phrases));
}

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequenceOnce) {
  // A valid three-byte character passes through unchanged.
  EXPECT_EQ(decode_utf8_lossy("a\xe6\x9b\xb4z"), "a\xe6\x9b\xb4z");
  // ef bf bd is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(decode_utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(decode_utf8_lossy("a\xe6\x9bz"), "a\xef\xbf\xbdz");
  // Surrogates and over-long forms are invalid.
  EXPECT_EQ(decode_utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // c0 can never start a sequence and af cannot stand alone, so each byte is replaced by itself.
  // In the same way a0 may not follow ed, which gives the surrogate above three replacements.
  EXPECT_EQ(decode_utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace vek::ping

// A captured stream is up to 64 KiB; long runs of digits or white space in it must not exhaust
// the stack of the pattern matching, and a latency after them is still read.
TEST(PingOutputLongRuns, AreReadWithoutExhaustingTheStack) {
  const std::string run(64 * 1024, '1');
  const std::string spaces(64 * 1024, ' ');
  const std::string newlines(64 * 1024, '\n');
  // Each variant puts the long run at another point of a latency: before the unit, between "time="
  // and its number, after the decimal point, and after "time=" with no number at all.
  for (const std::string& junk :
       {run + " ms", "time=" + spaces + "1 ms", "1." + run + " ms", "time=" + newlines + "x"}) {
    // The genuine reply comes last on a line of its own; 20.4 rounds to 20, so any other value
    // means the junk was taken for the latency.
    const auto response = vek::ping::build_ping_response(0, junk + "\ntime=20.4 ms\n", "");
    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.ping, 20u);
  }
}
