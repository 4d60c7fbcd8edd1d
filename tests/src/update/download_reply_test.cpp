// A download whose server sends the response head and then stalls or hangs up: the transfer had
// started, so the failure is the streaming step's, and no installer is recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/testing/recording_emitter.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "update/update_manager.hpp"
#include "update_test_support.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using Then = lyr::test::ReplyScript::Then;

TEST(DownloadReply, AHeadWithoutItsBodyIsAChunkReadFailure) {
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
    manager.record_check(UpdateInfoPayload{"0.3.1-beta", "0.3.2", server.url("/setup.dmg")});
    const auto outcome = manager.download(events, 1500ms);
    ASSERT_FALSE(outcome.ok()) << script.body.size();
    EXPECT_EQ(outcome.error().message(), "failed to read update chunk") << script.body.size();
    EXPECT_FALSE(manager.downloaded_path().has_value());
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "vek-updates" / "0.3.2-setup.dmg"));
  }
}

}  // namespace
}  // namespace vek
