/*
 * Drives the start, stop and kill-all commands through a real LyrManager whose engines are fakes,
 * and compares the JSON text each command answers. A start needs a machine code first; when that
 * fails, the manager never gets an engine. The manager and the stop command share one runtime
 * state, so a test can fill it by hand and see whether a stop emptied it.
 */
#include "commands/lyr_commands.hpp"

#include <gtest/gtest.h>

#include "lyr_manager/callback_state.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "tests/src/lyr_manager/fake_engine.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;

// The machine-code service's calls, answering a fixed outcome.
struct FixedMachineCode {
  lyr::Result<std::string> get_or_generate() const { return outcome; }
  lyr::Result<std::string> outcome;
};

struct CountingSessionStore {
  void clear() { ++clears; }
  int clears = 0;
};

class LyrCommands : public ::testing::Test {
 protected:
  LyrCommands() { manager.set_runtime_state(runtime_state); }
  // The engine is stopped while the runtime can still do work, and only then is the runtime shut
  // down. The result is dropped because a test may end with nothing running.
  ~LyrCommands() override {
    (void)manager.stop();
    runtime.shutdown();
  }

  // Engine factory given to the manager. The fake reports its address, sets its connected flag and
  // then calls success, so a start has an outcome without waiting for the two-second deadline.
  static lyr::Result<std::shared_ptr<LyrEngine>> connecting_engine(
      const lyr::core::Config&, std::shared_ptr<EmbeddedLyrCallback> cb) {
    auto engine = std::make_shared<test::FakeEngine>();
    engine->run(std::move(cb), [](EmbeddedLyrCallback& c, test::FakeEngine& e) {
      {
        // The lock covers the address write alone and is released before the callbacks run.
        std::lock_guard lock(e.mutex);
        e.virtual_ip = lyr::Ipv4Addr(10, 26, 0, 5);
      }
      c.register_({lyr::Ipv4Addr(10, 26, 0, 5), lyr::Ipv4Addr(255, 255, 255, 0),
                   lyr::Ipv4Addr(10, 26, 0, 1)});
      e.connected = true;
      c.success();
    });
    return std::shared_ptr<LyrEngine>(engine);
  }

  // Declared before the manager, as is the runtime state, so both are built first and destroyed
  // after it.
  Runtime runtime{Runtime::Options{.workers = 1, .blocking_threads = 2}};
  AppRuntimeState runtime_state;
  LyrManager manager{
      runtime, connecting_engine,
      LyrManagerTimings{
          .start_deadline = 2s, .poll_interval = 5ms, .refresh_period = 1s, .stop_wait = 1s}};
  CountingSessionStore sessions;
  const StartLyrRequest request{"token", "desk", "127.0.0.1", 29872, "pw"};
};

TEST_F(LyrCommands, StartAnswersTheMachineCodeFailureWithoutTouchingTheEngine) {
  const FixedMachineCode failing{lyr::Error("machine information is empty").context("outer")};
  // The answer carries the outermost context, not the root cause beneath it.
  EXPECT_EQ(to_json_text(start_lyr(manager, failing, request)),
            R"({"success":false,"error":"outer"})");
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText);
}

TEST_F(LyrCommands, StopClearsTheSessionAndRuntimeStateOnlyWhenItStoppedOne) {
  EXPECT_EQ(to_json_text(stop_lyr(manager, sessions, runtime_state)),
            R"({"success":false,"error":"没有正在运行的内核"})");
  EXPECT_EQ(sessions.clears, 0);

  const FixedMachineCode code{std::string(64, 'a')};
  EXPECT_EQ(to_json_text(start_lyr(manager, code, request)),
            R"({"success":true,"ip":"10.26.0.5"})");
  runtime_state.apply_connect("s1", "Tokyo", "10.26.0.5");
  EXPECT_EQ(to_json_text(stop_lyr(manager, sessions, runtime_state)), R"({"success":true})");
  EXPECT_EQ(sessions.clears, 1);
  EXPECT_FALSE(runtime_state.snapshot().is_connected);
  EXPECT_EQ(runtime_state.snapshot().connected_server_id, std::nullopt);
}

TEST_F(LyrCommands, KillAllAnswersWhatTheManagerAnswers) {
  // With nothing running this still succeeds and says killed is false, whereas a stop answers a
  // failure.
  EXPECT_EQ(to_json_text(kill_all_lyr(manager)), R"({"success":true,"killed":false})");
  const FixedMachineCode code{std::string(64, 'a')};
  ASSERT_TRUE(start_lyr(manager, code, request).success);
  EXPECT_EQ(to_json_text(kill_all_lyr(manager)), R"({"success":true,"killed":true})");
}

}  // namespace
}  // namespace vek
