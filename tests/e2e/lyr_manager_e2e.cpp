// The engine manager against the real engine and the fake relay server. Run inside a client
// namespace by lyr_manager_e2e.py, which passes the server through the environment:
//   VEK_E2E_SERVER_IP, VEK_E2E_SERVER_PORT, VEK_E2E_SILENT_PORT (accepts, never answers),
//   VEK_E2E_TOKEN; VEK_E2E_NO_NET_ADMIN=1 when started without the right to create a TUN device.
// Without them every case is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "lyr_manager/callback_state.hpp"
#include "lyr_manager/lyr_manager.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "tests/support/engine_threads.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/open_descriptors.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;

const lyr::log::Logger kTestLog("e2e");

// An unset variable reads as an empty string, the same as one set to nothing. Building a
// std::string from the null pointer that getenv returns would be undefined, hence the check.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The server address alone decides whether the cases run. TearDown asks again, because gtest still
// calls it after a skip in SetUp.
bool configured() {
  return !env("VEK_E2E_SERVER_IP").empty();
}

// std::stoul throws on an empty string, so a missing port variable ends the case with an exception
// and not with port 0.
std::uint16_t env_port(const char* name) {
  return static_cast<std::uint16_t>(std::stoul(env(name)));
}

// A machine code of its own per case: the server keeps one address per device id.
std::string machine_code(char fill) {
  return std::string(64, fill);
}

StartLyrRequest request(std::uint16_t port, std::string token = env("VEK_E2E_TOKEN")) {
  return StartLyrRequest{std::move(token), "e2e-desk", env("VEK_E2E_SERVER_IP"), port, "pw"};
}

// TUN devices of this namespace.
std::set<std::string> tun_devices() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    // The Linux TUN/TAP driver adds the tun_flags attribute to its own interfaces, so loopback and
    // ordinary links are left out of the count.
    if (std::filesystem::exists(entry.path() / "tun_flags")) {
      out.insert(entry.path().filename().string());
    }
  }
  return out;
}

// Writes every event into the log, so callbacks and events form one ordered list.
struct LoggingEmitter : EventEmitter {
  // The payload is turned into text before it is moved into the recorder; the other way round the
  // log would show a moved-from value.
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    kTestLog.info("event {} {}", event, to_compact_text(payload));
    recorded.emit(event, std::move(payload));
  }
  testing::RecordingEmitter recorded;
};

// Gives each case its own manager, wired to an emitter and a runtime state that the case can
// inspect. Members are destroyed in reverse order, so the manager goes first, while the runtime it
// was built on, the state and the log capture still exist. Keep it declared last.
class LyrManagerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!configured()) GTEST_SKIP() << "run by lyr_manager_e2e.py inside a namespace";
    manager.set_app_handle(emitter);
    manager.set_runtime_state(runtime_state);
  }
  void TearDown() override {
    // The result is ignored: a case may have stopped the engine already, or its start may have
    // failed.
    if (configured()) (void)manager.stop();
  }
  std::size_t state_events() const { return emitter->recorded.count(kLyrStateUpdatedEvent); }

  lyr::test::LogCapture logs;
  Runtime runtime;
  std::shared_ptr<LoggingEmitter> emitter = std::make_shared<LoggingEmitter>();
  AppRuntimeState runtime_state;
  LyrManager manager{runtime};
};

// Returns lines.size() when nothing matches, an index past every real line. The order checks below
// build on this.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& needle,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

TEST_F(LyrManagerE2e, StartConnectsWithTheVirtualIpAndReportsInOrder) {
  if (env("VEK_E2E_NO_NET_ADMIN") == "1") GTEST_SKIP();
  auto response = manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('1'));
  ASSERT_TRUE(response.success) << response.error.value_or("");
  ASSERT_TRUE(response.ip);
  EXPECT_TRUE(response.ip->starts_with("172.23.0.")) << *response.ip;
  EXPECT_EQ(tun_devices().size(), 1u);

  const auto lines = logs.lines();
  const std::string lm = "vek_desk_client_lib::lyr_manager: ";
  const auto connect = index_of(lines, lm + "connect count=1 ,address=");
  const auto handshake = index_of(lines, lm + "handshake finger=");
  const auto registered =
      index_of(lines, R"("status":"connecting","other_devices":[],"current_ip":")" + *response.ip);
  const auto tun = index_of(lines, lm + "create_tun name=");
  const auto peers = index_of(lines, lm + "peer_client_list count=");
  const auto connected = index_of(lines, R"("status":"connected")");
  // These comparisons prove presence as well as order. If the handshake line is missing, its index
  // is lines.size() and cannot be less than that of the next line; the last check does the same
  // for the connected line, which has no successor.
  EXPECT_LT(connect, handshake);
  EXPECT_LT(handshake, registered);
  EXPECT_LT(registered, tun);
  EXPECT_LT(tun, peers);
  EXPECT_LT(peers, connected);
  EXPECT_LT(connected, lines.size());

  const auto info = manager.get_info();
  EXPECT_EQ(info.status, "connected");
  EXPECT_EQ(info.current_ip, response.ip);
  EXPECT_EQ(runtime_state.snapshot().connected_ip, response.ip);
  EXPECT_EQ(runtime_state.snapshot().lyr_connected_status, LyrConnectedStatus::connected);
  // The configuration log line never shows the machine code.
  EXPECT_FALSE(logs.contains(machine_code('1')));

  auto again = manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('1'));
  EXPECT_EQ(again.error, kEngineAlreadyRunningText);
}

TEST_F(LyrManagerE2e, StopAndKillAllEndTheEngineAndItsDevice) {
  if (env("VEK_E2E_NO_NET_ADMIN") == "1") GTEST_SKIP();
  ASSERT_TRUE(manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('2')).success);
  auto stopped = manager.stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(to_json_text(*stopped), R"({"success":true})");
  EXPECT_TRUE(lyr::test::wait_engine_threads_gone(1s));
  EXPECT_TRUE(tun_devices().empty());
  // The engine's final stop report follows its threads' end.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Polls because the event can arrive after stop() has returned. Running out of time is no error
  // in the loop itself; the expectation after it then compares the last status and fails.
  while (emitter->recorded.payloads(kLyrStateUpdatedEvent).back()["status"] != "disconnected" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(emitter->recorded.payloads(kLyrStateUpdatedEvent).back()["status"], "disconnected");
  EXPECT_FALSE(runtime_state.snapshot().is_connected);
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText);

  // Starting again on the same manager shows that stop() left it usable. This second engine is
  // ended through kill_all, which reports killed true when it had an engine to end and false when
  // there was none.
  ASSERT_TRUE(manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('2')).success);
  EXPECT_EQ(to_json_text(manager.kill_all()), R"({"success":true,"killed":true})");
  EXPECT_TRUE(lyr::test::wait_engine_threads_gone(1s));
  EXPECT_TRUE(tun_devices().empty());
  EXPECT_EQ(to_json_text(manager.kill_all()), R"({"success":true,"killed":false})");
}

TEST_F(LyrManagerE2e, ATokenErrorFailsTheStartWithItsMessage) {
  if (env("VEK_E2E_NO_NET_ADMIN") == "1") GTEST_SKIP();
  auto response =
      manager.start(request(env_port("VEK_E2E_SERVER_PORT"), "wrong-token"), machine_code('3'));
  EXPECT_EQ(to_json_text(response), R"({"success":false,"error":"连接令牌无效"})");
  // The failed start must have cleaned up by itself, since this case calls no stop before it looks
  // for threads and devices.
  EXPECT_TRUE(lyr::test::wait_engine_threads_gone(1s));
  EXPECT_TRUE(tun_devices().empty());
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText);
}

TEST_F(LyrManagerE2e, AServerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  if (env("VEK_E2E_NO_NET_ADMIN") == "1") GTEST_SKIP();
  const auto started = std::chrono::steady_clock::now();
  auto response = manager.start(request(env_port("VEK_E2E_SILENT_PORT")), machine_code('4'));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(to_json_text(response), R"({"success":false,"error":"内核连接服务器超时"})");
  // A return before 15 s would mean that the start gave up for some other reason than the silence.
  // The upper limit is 15 + 5 + 1 = 21 s, the last second being slack.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 15s + 5s + 1s) << "15 s wait, then at most the 5 s stop";
  EXPECT_TRUE(lyr::test::wait_engine_threads_gone(1s));
  EXPECT_TRUE(tun_devices().empty());
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText);
}

TEST_F(LyrManagerE2e, TheRefreshSendsTheStateOnlyWhenItChanged) {
  if (env("VEK_E2E_NO_NET_ADMIN") == "1") GTEST_SKIP();
  ASSERT_TRUE(manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('5')).success);
  // Lets the events that follow a successful start die down before the count is taken, so that a
  // late one is not mistaken for a refresh.
  std::this_thread::sleep_for(500ms);
  const std::size_t settled = state_events();
  std::this_thread::sleep_for(4500ms);  // two refreshes with nothing new
  EXPECT_EQ(state_events(), settled);

  // A second device joins: the record changes once the engine learns of it.
  Runtime other_runtime;
  // This second manager gets no emitter and no runtime state, so the recorded events all come from
  // the first one.
  LyrManager other(other_runtime);
  auto joined = other.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('6'));
  ASSERT_TRUE(joined.success) << joined.error.value_or("");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const auto& event : emitter->recorded.payloads(kLyrStateUpdatedEvent)) {
      for (const auto& peer : event["other_devices"]) seen |= peer["ip"] == *joined.ip;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "the peer reached the page";
  const auto events = emitter->recorded.payloads(kLyrStateUpdatedEvent);
  // Compares neighbours, not all pairs: a state may come back later, but two equal events in a row
  // mean that an unchanged state was sent.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_NE(events[i], events[i - 1]) << "event " << i << " repeats the one before";
  }
  EXPECT_EQ(runtime_state.snapshot().lyr_devices.empty(), false);
  (void)other.stop();
}

TEST_F(LyrManagerE2e, TwentyStartsAndStopsLeaveNoThreadDescriptorOrDevice) {
  if (env("VEK_E2E_NO_NET_ADMIN") == "1") GTEST_SKIP();
  // The first cycle opens what lives for the whole process (the log sink, the resolver).
  ASSERT_TRUE(manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('7')).success);
  ASSERT_TRUE(manager.stop().ok());
  ASSERT_TRUE(lyr::test::wait_engine_threads_gone(2s));
  // The baseline is taken once the engine threads of the first cycle are gone; counted in, they
  // could hide a leak of the same size. The comparison at the end is exact, so one descriptor lost
  // in twenty cycles shows.
  const std::size_t fds = lyr::test::open_descriptors().size();
  const auto threads = lyr::test::thread_names().size();
  for (int i = 0; i < 20; ++i) {
    auto response = manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('7'));
    ASSERT_TRUE(response.success) << i << ": " << response.error.value_or("");
    ASSERT_TRUE(manager.stop().ok());
  }
  EXPECT_TRUE(lyr::test::wait_engine_threads_gone(2s));
  EXPECT_TRUE(tun_devices().empty());
  EXPECT_EQ(lyr::test::open_descriptors().size(), fds);
  EXPECT_EQ(lyr::test::thread_names().size(), threads);
}

TEST_F(LyrManagerE2e, WithoutTheRightToCreateADeviceTheStartFailsClearly) {
  if (env("VEK_E2E_NO_NET_ADMIN") != "1") GTEST_SKIP() << "run without CAP_NET_ADMIN";
  auto response = manager.start(request(env_port("VEK_E2E_SERVER_PORT")), machine_code('8'));
  EXPECT_EQ(to_json_text(response),
            R"({"success":false,"error":"需要管理员或 root 权限才能创建虚拟网卡"})");
  EXPECT_TRUE(lyr::test::wait_engine_threads_gone(1s));
  EXPECT_TRUE(tun_devices().empty());
}

}  // namespace
}  // namespace vek
