// A download whose server sends the response head and then stalls or hangs up: the transfer had
// started, so the failure is the streaming step's, and no installer is recorded. A server that
// sends more than an installer may hold (the updates folder is in the temporary folder, often
// memory) is cut off at the cap.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/testing/recording_emitter.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "update/update_manager.hpp"
#include "update_test_support.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using Then = lyr::test::ReplyScript::Then;

TEST(DownloadReply, AHeadWithoutItsBodyIsAChunkReadFailure) {
  // Each head promises 1000 bytes: the first server then goes silent, the second hangs up at once
  // and the third hangs up after 10 bytes. All three must end in the same message.
  const lyr::test::ReplyScript scripts[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "", Then::Stall},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "", Then::Close},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(10, 'a'), Then::Close},
  };
  for (const auto& script : scripts) {
    lyr::test::ScriptedHttpServer server(script);
    update::testing::TempFolder temp;
    UpdateManager manager(temp.path() / "vek-updates");
    testing::RecordingEmitter events;
    // The check has to be recorded first, as `download` is given no address or version of its own.
    manager.record_check(UpdateInfoPayload{"0.3.1-beta", "0.3.2", server.url("/setup.dmg")});
    // The stalled script never ends by itself, so this limit of 1.5 seconds is what brings that
    // round to a close.
    const auto outcome = manager.download(events, 1500ms);
    ASSERT_FALSE(outcome.ok()) << script.body.size();
    EXPECT_EQ(outcome.error().message(), "failed to read update chunk") << script.body.size();
    EXPECT_FALSE(manager.downloaded_path().has_value());
    // The name joins the recorded version and the last part of the URL: "0.3.2", a dash,
    // "setup.dmg".
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "vek-updates" / "0.3.2-setup.dmg"));
  }
}

struct CapCase {
  const char* name;
  lyr::test::ReplyScript script;
  std::uint64_t cap;
  std::string failure;  // the download's own text; empty: the installer is kept
  std::string cause;    // part of the whole chain
};

// Frames one chunk: the size in hexadecimal, a line break, the bytes and another line break. 256
// bytes thus start with the line "100". No closing zero-size chunk is added, so the body is left
// unfinished.
std::string chunked(std::size_t size, char fill) {
  return fmt::format("{:x}\r\n{}\r\n", size, std::string(size, fill));
}

TEST(DownloadReply, AnInstallerLargerThanTheCapIsRefusedAndNothingStays) {
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string chunking = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A declared length above the cap is refused at the start, while an undeclared one shows only
  // during reading. The pieces of 300 and 256 bytes are each below 1000, so the running total has
  // to be checked. Exactly 1000 bytes are allowed. Without a declared length, closing the
  // connection is the normal end of the body, not a failure.
  const std::vector<CapCase> cases = {
      {"declared_past_the_cap",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", "", Then::Stall},
       1000,
       "failed to start update download",
       "larger than 1000 bytes"},
      {"declared_past_the_default_cap",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\n\r\n", "", Then::Stall},
       kMaxInstallerBytes,
       "failed to start update download",
       "larger than 1073741824 bytes"},
      {"undeclared_body_past_the_cap",
       {closing, std::string(300, 'a'), Then::Endless},
       1000,
       "failed to read update chunk",
       "larger than 1000 bytes"},
      {"chunked_body_past_the_cap",
       {chunking, chunked(256, 'b'), Then::Endless},
       1000,
       "failed to read update chunk",
       "larger than 1000 bytes"},
      {"declared_at_the_cap",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'c'), Then::Close},
       1000,
       "",
       ""},
      {"undeclared_body_at_the_cap", {closing, std::string(1000, 'd'), Then::Close}, 1000, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lyr::test::ScriptedHttpServer server(c.script);
    update::testing::TempFolder temp;
    const auto folder = temp.path() / "vek-updates";
    UpdateManager manager(folder);
    testing::RecordingEmitter events;
    manager.record_check(UpdateInfoPayload{"0.3.1-beta", "0.3.2", server.url("/setup.dmg")});
    const auto outcome = manager.download(events, 10s, c.cap);
    // Both kept rows send exactly as many bytes as their cap, so the cap doubles as the expected
    // file size.
    if (c.failure.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
      EXPECT_EQ(std::filesystem::file_size(folder / "0.3.2-setup.dmg"), c.cap);
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), c.failure);
    // `message()` gives only the outermost text; the size limit is named deeper in the chain,
    // which `to_string()` spells out.
    EXPECT_NE(outcome.error().to_string().find(c.cause), std::string::npos)
        << outcome.error().to_string();
    EXPECT_FALSE(manager.downloaded_path().has_value());
    // The folder may never have been created, and `is_empty` throws on a missing path, so
    // existence is tested first.
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
  }
}

}  // namespace
}  // namespace vek
