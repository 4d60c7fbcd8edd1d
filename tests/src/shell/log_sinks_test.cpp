// The log line format (UTC) and the 40,000-byte keep-one file sink, on real files.
#include "shell/log_sinks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "tests/support/program_runner.hpp"
#include "util/log.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;

// The time is set by hand so that a test can expect an exact stamp. The payload is only viewed, so
// its text must outlive the returned message.
spdlog::details::log_msg record(std::string_view payload, spdlog::level::level_enum level,
                                std::chrono::system_clock::time_point when) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "lyr", level, payload);
  msg.time = when;
  return msg;
}

// The result is copied out of the buffer, because the buffer ends with this call.
std::string format(const spdlog::details::log_msg& msg) {
  LogLineFormatter formatter;
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLineFormatter, WritesDateTimeTargetLevelInUtc) {
  // A local zone eight hours east of UTC must not move the stamp.
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // In the zone set above, local time would read 16:03:09, so a formatter using local time fails
  // on the hour.
  const auto when = std::chrono::system_clock::from_time_t(1767600189);  // 2026-01-05 08:03:09Z
  // The target ends at the first colon followed by a space. The "::" inside it and the colon
  // before the port do not split the text.
  EXPECT_EQ(format(record("vek_desk_client_lib::http_server: local notification server started on "
                          "0.0.0.0:46285",
                          spdlog::level::info, when)),
            "[2026-01-05][08:03:09][vek_desk_client_lib::http_server][INFO] local notification "
            "server started on 0.0.0.0:46285\n");
  // Only the first ": " separates; the later one stays in the message, giving "a: b".
  EXPECT_EQ(format(record("vek_desk_client_lib: a: b", spdlog::level::warn, when)),
            "[2026-01-05][08:03:09][vek_desk_client_lib][WARN] a: b\n");
  EXPECT_EQ(format(record("x::y: boom", spdlog::level::err, when)),
            "[2026-01-05][08:03:09][x::y][ERROR] boom\n");
  ::unsetenv("TZ");
  ::tzset();
}

class KeepOneFileSinkTest : public ::testing::Test {
 protected:
  // The "t: " in front becomes the target "[t]". The rest of the line is fixed in length: 12 for
  // the date, 10 for the time, 3 for the target, 6 for the level, a space and a line end, 33 in
  // all.
  void log_payload(KeepOneFileSink& sink, const std::string& message) {
    sink.log(record("t: " + message, spdlog::level::info, std::chrono::system_clock::now()));
  }
  // "[YYYY-MM-DD][HH:MM:SS][t][INFO] " + message + "\n"
  static constexpr std::size_t kOverhead = 33;
  lyr::test::TempDir tmp_;
  fs::path file_ = tmp_.path() / "client.log";
};

// 39,990 bytes plus a record of 100 would make 40,090, past 40,000. The old content goes as a
// whole and the file holds just the new record.
TEST_F(KeepOneFileSinkTest, RecordThatWouldPassTheLimitStartsANewFile) {
  ASSERT_TRUE(lyr::test::write_file(file_, std::string(39990, 'o')));
  KeepOneFileSink sink(file_);
  log_payload(sink, std::string(100 - kOverhead, 'n'));
  const std::string content = lyr::test::read_text(file_);
  EXPECT_EQ(content.size(), 100u);
  EXPECT_EQ(content.find('o'), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[t\]\[INFO\] n+\n)")));
}

// 39,900 + 100 is exactly 40,000 and still fits; the limit itself is allowed. The next record, 33
// + 4 bytes, starts over, and no older copy is kept beside the file.
TEST_F(KeepOneFileSinkTest, FillsUpToTheLimitExactly) {
  ASSERT_TRUE(lyr::test::write_file(file_, std::string(39900, 'o')));
  KeepOneFileSink sink(file_);
  log_payload(sink, std::string(100 - kOverhead, 'n'));
  EXPECT_EQ(fs::file_size(file_), 40000u);
  log_payload(sink, "next");
  EXPECT_EQ(fs::file_size(file_), kOverhead + 4);
  EXPECT_FALSE(fs::exists(tmp_.path() / "client.log.1"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

// A record is not cut or dropped for being larger than the limit: 50,033 bytes are written in one
// piece. The file is then already past the limit, so the next record replaces it.
TEST_F(KeepOneFileSinkTest, OversizedRecordGoesWholeIntoAnEmptyFile) {
  KeepOneFileSink sink(file_);
  log_payload(sink, std::string(50000, 'b'));
  EXPECT_EQ(fs::file_size(file_), 50000u + kOverhead);
  log_payload(sink, "after");
  const std::string content = lyr::test::read_text(file_);
  EXPECT_EQ(content.size(), kOverhead + 5);
  EXPECT_TRUE(content.ends_with("[INFO] after\n")) << content;
}

// The sink opened the file at 39,999 bytes before it was removed. A write to that old handle would
// land in a file without a name, so the record must show up in a new file at the path.
TEST_F(KeepOneFileSinkTest, FileDeletedUnderneathIsRecreated) {
  ASSERT_TRUE(lyr::test::write_file(file_, std::string(39999, 'o')));
  KeepOneFileSink sink(file_);
  fs::remove(file_);
  log_payload(sink, "fresh");
  EXPECT_EQ(fs::file_size(file_), kOverhead + 5);
}

TEST(ProgramLogging, InfoAndAboveReachTheFileDebugDoesNot) {
  lyr::test::TempDir tmp;
  install_program_logging(tmp.path());
  const lyr::log::Logger log("vek_desk_client_lib::test");
  log.debug("dropped");
  log.info("kept {}", 1);
  log.warn("kept {}", 2);
  lyr::log::reset_sinks();
  const std::string content = lyr::test::read_text(tmp.path() / "client.log");
  // regex_match must cover the whole content, so a debug line anywhere would make it fail.
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\[[-\d]+\]\[[:\d]+\]\[vek_desk_client_lib::test\]\[INFO\] kept 1\n)"
                          R"(\[[-\d]+\]\[[:\d]+\]\[vek_desk_client_lib::test\]\[WARN\] kept 2\n)")))
      << content;
}

// A peer's device name holding line feeds must not add lines of its own choosing to client.log.
TEST(ProgramLogging, TextFromOutsideStaysOnItsRecordsLine) {
  // The name carries a complete made-up record between line ends. Each line feed and carriage
  // return must come out as a backslash and a letter, which leaves the record's own line end as
  // the only one in the file.
  lyr::test::TempDir tmp;
  install_program_logging(tmp.path());
  const lyr::log::Logger log("vek_desk_client_lib::http_server");
  log.info("received tap notification from {} ({})",
           "desk\n[2026-01-05][08:03:09][vek_desk_client_lib][INFO] forged\r\n", "127.0.0.1");
  lyr::log::reset_sinks();
  const std::string content = lyr::test::read_text(tmp.path() / "client.log");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  EXPECT_NE(content.find("[INFO] received tap notification from desk\\n[2026-01-05][08:03:09]"
                         "[vek_desk_client_lib][INFO] forged\\r\\n (127.0.0.1)\n"),
            std::string::npos)
      << content;
}

}  // namespace
}  // namespace vek
