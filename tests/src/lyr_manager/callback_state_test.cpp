/*
 * Checks how engine reports become a stop reason, a start error and the state record shown to the
 * page. Reports enter through an EmbeddedLyrCallback or directly on the CallbackState; records
 * leave by snapshot(), or by emit_current_state() and report_stop(), which send an event and
 * update the runtime state. A FakeEngine answers the queries made while a record is built. The
 * last tests race emitters against the stop report, because the disconnected record must remain
 * the last one published.
 */
#include "lyr_manager/callback_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_engine.hpp"
#include "lyr_manager/embedded_lyr_callback.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

using lyr::Ipv4Addr;
using lyr::handle::ErrorType;
using lyr::handle::callback::ErrorInfo;
using testing::RecordingEmitter;

// One row of the error table. `name` becomes part of the test's name, so it must be unique and
// consist of letters, digits and underscores.
struct ErrorCase {
  const char* name;
  ErrorInfo info;
  const char* message;
  bool fatal;
};

class ErrorReports : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorReports, GiveTheUserMessageAndDecideWhetherAStartFails) {
  const ErrorCase& c = GetParam();
  auto state = std::make_shared<CallbackState>();
  EmbeddedLyrCallback callback(state);
  callback.error(c.info);
  EXPECT_EQ(state->stop_reason(), c.message);
  // Every error sets the stop reason, but only a fatal one also sets the start error, with the
  // same text.
  EXPECT_EQ(state->start_error(), c.fatal ? std::optional<std::string>(c.message) : std::nullopt);
}

ErrorInfo with_msg(ErrorType code, std::optional<std::string> msg) {
  return ErrorInfo{code, std::move(msg), std::nullopt};
}

// For device failures the text decides: letter case is ignored, and the library load failure wins
// over "permission denied" when both occur. A warning shows its own text; with an empty one the
// error's field dump is shown, and without any message the msg part is left out of that dump.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorReports,
    ::testing::Values(
        ErrorCase{"token", with_msg(ErrorType::TokenError, "x"), "连接令牌无效", true},
        ErrorCase{"disconnect", with_msg(ErrorType::Disconnect, {}), "与服务器断开连接", false},
        ErrorCase{"exhausted", with_msg(ErrorType::AddressExhausted, {}), "可分配地址已耗尽", true},
        ErrorCase{"ip_exists", with_msg(ErrorType::IpAlreadyExists, {}), "虚拟 IP 已存在", true},
        ErrorCase{"invalid_ip", with_msg(ErrorType::InvalidIp, {}), "服务端返回了无效的虚拟 IP",
                  true},
        ErrorCase{"local_ip", with_msg(ErrorType::LocalIpExists, {}), "本地存在冲突 IP", true},
        ErrorCase{"tun_permission_capitals",
                  with_msg(ErrorType::FailedToCrateDevice, "open /dev/net/tun: PERMISSION DENIED"),
                  "需要管理员或 root 权限才能创建虚拟网卡", true},
        ErrorCase{"tun_not_permitted",
                  with_msg(ErrorType::FailedToCrateDevice, "Operation not permitted (os error 1)"),
                  "需要管理员或 root 权限才能创建虚拟网卡", true},
        ErrorCase{"tun_wintun_first",
                  with_msg(ErrorType::FailedToCrateDevice, "LoadLibraryExW: permission denied"),
                  "Wintun 运行时 DLL 加载失败，请尝试重新安装客户端", true},
        ErrorCase{"tun_other", with_msg(ErrorType::FailedToCrateDevice, std::nullopt),
                  "创建虚拟网卡失败，请确认没有其他实例占用", true},
        ErrorCase{"warn_text", with_msg(ErrorType::Warn, "slow server"), "slow server", false},
        ErrorCase{"warn_empty", with_msg(ErrorType::Warn, ""), "ErrorType=Warn ,msg=\"\" ", false},
        ErrorCase{"unknown_none", with_msg(ErrorType::Unknown, std::nullopt), "ErrorType=Unknown ",
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CallbackState, ADisconnectReportStaysUntilTheNextSuccess) {
  auto state = std::make_shared<CallbackState>();
  EmbeddedLyrCallback callback(state);
  callback.error(with_msg(ErrorType::Disconnect, {}));
  EXPECT_EQ(state->stop_reason(), "与服务器断开连接");
  EXPECT_EQ(state->start_error(), std::nullopt);
  // A success wipes the earlier disconnect, which was no start error and so may be recovered from.
  callback.success();
  EXPECT_EQ(state->stop_reason(), std::nullopt);
  EXPECT_TRUE(state->connected());
}

TEST(CallbackState, ADeviceFailureIsNotUndoneByTheSuccessThatFollows) {
  auto state = std::make_shared<CallbackState>();
  EmbeddedLyrCallback callback(state);
  callback.error(with_msg(ErrorType::FailedToCrateDevice, "Permission denied (os error 13)"));
  // Unlike after a disconnect, this success changes nothing: the fatal start error stays and
  // connected() remains false.
  callback.success();
  EXPECT_FALSE(state->connected());
  EXPECT_EQ(state->start_error(), "需要管理员或 root 权限才能创建虚拟网卡");
}

TEST(CallbackState, RecordsBeforeAttachAfterStopAndWhileRunning) {
  auto state = std::make_shared<CallbackState>();
  EmbeddedLyrCallback callback(state);
  // The first of the three addresses is the one shown as current_ip.
  callback.register_({Ipv4Addr(10, 26, 0, 5), Ipv4Addr(255, 255, 255, 0), Ipv4Addr(10, 26, 0, 1)});
  EXPECT_EQ(
      to_json_text(state->snapshot(nullptr)),
      R"({"success":true,"status":"connecting","other_devices":[],"current_ip":"10.26.0.5"})");

  auto engine = std::make_shared<test::FakeEngine>();
  // The engine's own virtual_ip stays unset, so the address in the next record is still the
  // registered one.
  engine->connected = true;
  EXPECT_EQ(to_json_text(state->snapshot(engine.get())),
            R"({"success":true,"status":"connected","other_devices":[],"current_ip":"10.26.0.5"})");

  // The engine still answers "connected" afterwards; the reported stop outranks it. As no error
  // came before, the record carries the general stop text, and the address is kept.
  callback.stop();
  EXPECT_EQ(
      to_json_text(state->snapshot(engine.get())),
      R"({"success":false,"status":"disconnected","other_devices":[],"current_ip":"10.26.0.5",)"
      R"("error":"内核已停止"})");
}

TEST(CallbackState, TheEngineAddressServesWhenNoneWasAssigned) {
  CallbackState state;
  test::FakeEngine engine;
  EXPECT_EQ(state.current_ip(&engine), std::nullopt) << "0.0.0.0 is no address";
  engine.virtual_ip = Ipv4Addr(10, 26, 0, 9);
  EXPECT_EQ(state.current_ip(&engine), "10.26.0.9");
  EXPECT_EQ(state.current_ip(nullptr), std::nullopt);
}

TEST(CallbackState, AnEngineThatStoppedGivesTheDisconnectedRecordWithItsReason) {
  CallbackState state;
  state.report_error("与服务器断开连接", false, false);
  test::FakeEngine stopped;
  // Its callback reports to a separate CallbackState, so `state` never receives a stop report. The
  // disconnected record below can only come from asking the engine whether it has stopped.
  stopped.run(std::make_shared<EmbeddedLyrCallback>(std::make_shared<CallbackState>()),
              [](EmbeddedLyrCallback&, test::FakeEngine&) {});
  stopped.stop();
  // stop() merely requests the end. The engine counts as stopped once its worker has seen the
  // request, so the snapshot has to wait for that.
  ASSERT_TRUE(stopped.wait_timeout(std::chrono::seconds(5)));
  const auto record = state.snapshot(&stopped);
  EXPECT_FALSE(record.success);
  EXPECT_EQ(record.status, "disconnected");
  EXPECT_EQ(record.error, "与服务器断开连接");
}

TEST(PeerList, ShowsOnlineOtherDevicesSortedWithTheirRouteTime) {
  test::FakeEngine engine;
  // Ten peers, of which six are listed: the offline one, the two whose names start with exactly
  // "[Service]" and this device's own address drop out. The lower-case "[service]nas" is an
  // ordinary device.
  engine.peers = {
      {"b", Ipv4Addr(10, 0, 0, 9), true},
      {"a", Ipv4Addr(10, 0, 0, 10), true},
      {"same", Ipv4Addr(10, 0, 0, 9), true},
      {"same", Ipv4Addr(10, 0, 0, 10), true},
      {"offline", Ipv4Addr(10, 0, 0, 11), false},
      {"[Service]", Ipv4Addr(10, 0, 0, 12), true},
      {"[Service]nas", Ipv4Addr(10, 0, 0, 13), true},
      {"[service]nas", Ipv4Addr(10, 0, 0, 14), true},
      {"me", Ipv4Addr(10, 0, 0, 5), true},
      {"neg", Ipv4Addr(10, 0, 0, 15), true},
  };
  // A route time of 0 is a real value and is shown as "0". A negative time, and a peer without any
  // route such as "[service]nas", both show the "still measuring" text.
  engine.routes = {{Ipv4Addr(10, 0, 0, 9).to_u32(), 0},
                   {Ipv4Addr(10, 0, 0, 10).to_u32(), 9999},
                   {Ipv4Addr(10, 0, 0, 15).to_u32(), -1}};
  EXPECT_EQ(to_compact_text(Json(collect_peer_devices(engine, "10.0.0.5"))),
            R"([{"device_name":"[service]nas","ip":"10.0.0.14","ping":"检测中"},)"
            R"({"device_name":"a","ip":"10.0.0.10","ping":"9999"},)"
            R"({"device_name":"b","ip":"10.0.0.9","ping":"0"},)"
            R"({"device_name":"neg","ip":"10.0.0.15","ping":"检测中"},)"
            R"({"device_name":"same","ip":"10.0.0.10","ping":"9999"},)"
            R"({"device_name":"same","ip":"10.0.0.9","ping":"0"}])");
  const auto without_own = collect_peer_devices(engine, std::nullopt);
  EXPECT_EQ(without_own.size(), 7u) << "with no current IP this device is listed";
}

// Both calls build the same record, so the page gets one event. The runtime state was changed in
// between, so skipping the sync along with the event would leave it out of step.
TEST(CallbackState, EmitsOnlyChangedRecordsButSyncsEveryTime) {
  auto emitter = std::make_shared<RecordingEmitter>();
  AppRuntimeState runtime;
  auto state = std::make_shared<CallbackState>();
  state->set_app_handle(emitter);
  state->set_runtime_state(runtime);
  state->emit_current_state();
  runtime.apply_connect("s", "n", "10.0.0.1");  // a sync of "connecting" keeps this
  state->emit_current_state();
  EXPECT_EQ(emitter->count(kLyrStateUpdatedEvent), 1u);
  EXPECT_EQ(runtime.snapshot().lyr_connected_status, LyrConnectedStatus::connecting)
      << "the second call synced too";
}

TEST(CallbackState, AnOlderSessionNoLongerReachesThePageOrTheRuntimeState) {
  auto gate = std::make_shared<SessionGate>();
  auto emitter = std::make_shared<RecordingEmitter>();
  AppRuntimeState runtime;
  auto old_state = std::make_shared<CallbackState>(gate);
  old_state->set_app_handle(emitter);
  old_state->set_runtime_state(runtime);
  // Creating a second state on the same gate is what retires old_state; nothing is called on
  // old_state itself.
  auto new_state = std::make_shared<CallbackState>(gate);
  new_state->set_app_handle(emitter);
  new_state->set_runtime_state(runtime);
  // Marks the runtime state as connected, so that a stop leaking through from the old session
  // would be visible as a cleared flag.
  runtime.apply_connect("s", "n", "10.0.0.2");

  old_state->report_stop();
  EXPECT_EQ(emitter->count(kLyrStateUpdatedEvent), 0u);
  EXPECT_TRUE(runtime.snapshot().is_connected);
  // The current session's stop still gets through, so the gate holds back the old session only.
  new_state->report_stop();
  EXPECT_EQ(emitter->count(kLyrStateUpdatedEvent), 1u);
  EXPECT_FALSE(runtime.snapshot().is_connected);
}

// A connected engine whose peer-table read waits, once armed, until the test lets it go: the
// emit that reads it is then held between building its record and publishing it.
class HeldEngine : public test::FakeEngine {
 public:
  std::vector<EnginePeer> device_list() const override {
    // The exchange lets one read per arming wait; later reads pass straight through. A second
    // set_value() on the same promise would throw.
    if (armed.exchange(false)) {
      held.set_value();
      released.wait();
    }
    return FakeEngine::device_list();
  }
  mutable std::atomic<bool> armed{false};
  mutable std::promise<void> held;
  // Must be set before `armed`, since the armed read waits on it and an empty shared_future cannot
  // be waited on.
  std::shared_future<void> released;
};

// A state wired to an emitter, a runtime state and an engine, so that a test can compare what the
// page was told with what the runtime state holds.
struct Published {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  AppRuntimeState runtime;
  std::shared_ptr<CallbackState> state = std::make_shared<CallbackState>();

  explicit Published(const std::shared_ptr<LyrEngine>& engine) {
    state->set_app_handle(emitter);
    state->set_runtime_state(runtime);
    state->attach_lyr(engine);
  }
  // Needs at least one event sent before, as it takes the last element of the list.
  Json last_event() const { return emitter->payloads(kLyrStateUpdatedEvent).back(); }
};

TEST(CallbackState, ARecordBuiltBeforeTheStopReportNeverLandsAfterIt) {
  auto engine = std::make_shared<HeldEngine>();
  engine->connected = true;
  Published page(engine);
  // Sends the first event, so a count of 2 below means that something was published after it.
  page.state->emit_current_state();
  ASSERT_EQ(page.last_event()["status"], "connected");
  ASSERT_TRUE(page.runtime.snapshot().is_connected);

  std::promise<void> release;
  engine->released = release.get_future().share();
  engine->armed = true;
  std::thread refresh([&] { page.state->emit_current_state(); });  // builds "connected", waits
  // From here on the refresh is known to be inside the peer read, with its record begun but not
  // published.
  engine->held.get_future().wait();
  std::thread stop_report([&] { page.state->report_stop(); });
  // However the stop report is ordered against the held refresh, give it room to land first.
  page.emitter->wait_for_count(kLyrStateUpdatedEvent, 2, std::chrono::milliseconds(500));
  // If the stop had been published already, the held "connected" record would now differ from the
  // last one and go out after it. That is the order the checks below rule out.
  release.set_value();
  refresh.join();
  stop_report.join();

  EXPECT_EQ(page.last_event()["status"], "disconnected");
  EXPECT_EQ(page.runtime.snapshot().lyr_connected_status, LyrConnectedStatus::disconnected);
  EXPECT_FALSE(page.runtime.snapshot().is_connected);
}

TEST(CallbackState, ConcurrentEmittersEndWithTheFinalStop) {
  for (int round = 0; round < 50; ++round) {
    auto engine = std::make_shared<test::FakeEngine>();
    engine->connected = true;
    {
      // device_list() reads the peers under this mutex.
      std::lock_guard lock(engine->mutex);
      engine->peers = {{"nas", Ipv4Addr(10, 26, 0, 7), true}};
    }
    Published page(engine);
    std::atomic<bool> go{false};
    std::vector<std::thread> emitters;
    // Each emits as the refresh task does: until it has seen the engine stopped.
    for (int t = 0; t < 4; ++t) {
      emitters.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The bound keeps the test from hanging if the stop never becomes visible.
        for (int i = 0; i < 100000; ++i) {
          // Emitting comes before the check, so a thread may publish once more after the stop;
          // that record has to be a disconnected one too.
          page.state->emit_current_state();
          if (page.state->stopped()) break;
        }
      });
    }
    go = true;
    // Moves the stop through 0, 200, 400, 600 and 800 microseconds over the rounds, so that it
    // meets the emitters at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    page.state->report_stop();
    // Joined before the checks: no late record can follow, and a failing ASSERT returns without
    // leaving a joinable thread behind, which would end the process.
    for (auto& t : emitters) t.join();

    ASSERT_EQ(page.last_event()["status"], "disconnected") << "round " << round;
    ASSERT_FALSE(page.runtime.snapshot().is_connected) << "round " << round;
  }
}

}  // namespace
}  // namespace vek
