// The manager's own logic over a stand-in engine with short timings; the real engine runs in
// the e2e test (lyr_manager_e2e).
#include "lyr_manager/lyr_manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/config.hpp"
#include "fake_engine.hpp"
#include "lyr_manager/callback_state.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using lyr::Ipv4Addr;
using lyr::handle::ErrorType;
using lyr::handle::callback::ErrorInfo;
using lyr::handle::callback::RegisterInfo;
using testing::RecordingEmitter;
using Script = std::function<void(EmbeddedLyrCallback&, test::FakeEngine&)>;

// Sixty-four characters, the length of a real machine code. It is passed beside the request and
// has to come out as the configuration's device_id.
const std::string kMachineCode(64, 'a');

StartLyrRequest request() {
  return {"token", "desk", "127.0.0.1", 29872, "pw"};
}

// Stores the address in the engine before reporting the registration, so a state read caused by
// the callback already finds it. The inner block releases the engine's mutex first, so the
// callback runs without that lock held.
void registers(EmbeddedLyrCallback& cb, test::FakeEngine& engine) {
  {
    std::lock_guard lock(engine.mutex);
    engine.virtual_ip = Ipv4Addr(10, 26, 0, 5);
  }
  cb.register_(
      RegisterInfo{Ipv4Addr(10, 26, 0, 5), Ipv4Addr(255, 255, 255, 0), Ipv4Addr(10, 26, 0, 1)});
}

// The order matters: address, then connected flag, then success(). Whoever wakes on success() and
// reads the engine must see a complete connection.
void connects(EmbeddedLyrCallback& cb, test::FakeEngine& engine) {
  registers(cb, engine);
  engine.connected = true;
  cb.success();
}

// Members are destroyed in reverse order, so the manager goes first, while the emitter, the
// runtime and the fields its factory reaches through `this` still exist. Keep the manager as the
// last member.
class LyrManagerTest : public ::testing::Test {
 protected:
  // The emitter and runtime state are attached before a test can start a session, so the first
  // state update already reaches both.
  LyrManagerTest() {
    manager.set_app_handle(emitter);
    manager.set_runtime_state(runtime_state);
  }
  // The session is stopped while the runtime can still run its work; only then is the runtime shut
  // down. The result is dropped because a test may end with no session, which stop() answers with
  // success false.
  ~LyrManagerTest() override {
    (void)manager.stop();
    runtime.shutdown();
  }

  // Each start gets a new engine playing the next script (the last one repeats).
  LyrEngineFactory factory() {
    return
        [this](const lyr::core::Config& config,
               std::shared_ptr<EmbeddedLyrCallback> cb) -> lyr::Result<std::shared_ptr<LyrEngine>> {
          // The factory may run on a thread other than the test's, as in StartsAreOneAtATime, so
          // its records are written under the lock.
          std::lock_guard lock(mutex);
          // Recorded before the factory_error check, so an empty `configs` proves that a start was
          // refused before engine creation was tried.
          configs.push_back(config);
          if (factory_error) return lyr::Error(*factory_error);
          auto engine = std::make_shared<test::FakeEngine>();
          engine->stop_delay = stop_delay;
          // The exchange gives the failure count to this one engine and resets it to zero, so the
          // engine of the following start reads its peers normally.
          engine->failing_peer_reads = std::exchange(failing_peer_reads, 0);
          engines.push_back(engine);
          states.push_back(cb->state());
          // With two scripts, starts 0, 1 and 2 pick scripts 0, 1 and 1.
          const Script& script = scripts.at(std::min(started++, scripts.size() - 1));
          // The callback is moved away here, so its state has to be taken before this line.
          engine->run(std::move(cb), script);
          return std::shared_ptr<LyrEngine>(engine);
        };
  }
  // Gives null once the i-th engine has been destroyed, and at() throws if no such engine was
  // created. Dereference the result directly only while the manager still holds that session.
  std::shared_ptr<test::FakeEngine> engine(std::size_t i) {
    std::lock_guard lock(mutex);
    return engines.at(i).lock();
  }
  std::vector<Json> lyr_events() const { return emitter->payloads(kLyrStateUpdatedEvent); }

  std::mutex mutex;
  std::vector<Script> scripts{connects};
  std::size_t started = 0;
  std::optional<std::string> factory_error;
  // Copied into an engine when it is created, so a test must set it before the start it is meant
  // for.
  std::chrono::milliseconds stop_delay{0};
  int failing_peer_reads = 0;  // given to the next engine created
  std::vector<lyr::core::Config> configs;
  // Weak pointers keep the fixture from prolonging the life of engines and callback states;
  // AStoppedSessionLeavesNoEngineAndNoStateBehind depends on that.
  std::vector<std::weak_ptr<test::FakeEngine>> engines;
  std::vector<std::weak_ptr<CallbackState>> states;

  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  AppRuntimeState runtime_state;
  // The timings depend on each other: several 10 ms polls fit into the 400 ms start deadline, and
  // a stop gives up waiting after 200 ms, which a larger stop_delay can outlast.
  LyrManager manager{runtime, factory(),
                     LyrManagerTimings{.start_deadline = 400ms,
                                       .poll_interval = 10ms,
                                       .refresh_period = 50ms,
                                       .stop_wait = 200ms}};
};

TEST_F(LyrManagerTest, AConnectedStartAnswersTheAddressAndASecondStartIsRefused) {
  auto response = manager.start(request(), kMachineCode);
  EXPECT_EQ(to_json_text(response), R"({"success":true,"ip":"10.26.0.5"})");
  EXPECT_EQ(manager.get_info().status, "connected");
  auto events = lyr_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Json::parse(R"({"success":true,"status":"connected",)"
                                       R"("other_devices":[],"current_ip":"10.26.0.5"})"));
  EXPECT_EQ(runtime_state.snapshot().lyr_connected_status, LyrConnectedStatus::connected);

  auto second = manager.start(request(), kMachineCode);
  EXPECT_EQ(to_json_text(second), R"({"success":false,"error":"已有内核正在运行"})");
  // Dereferencing is fine here because the first session is still running and keeps its engine
  // alive.
  EXPECT_FALSE(engine(0)->stop_requested) << "the running session stays untouched";
  // One recorded configuration shows that the second start was refused before it reached the
  // factory.
  EXPECT_EQ(configs.size(), 1u);
}

TEST_F(LyrManagerTest, TheConfigurationIsTheClientsFixedOne) {
  ASSERT_TRUE(manager.start({"tok", "desk", "127.0.0.1", 29872, ""}, kMachineCode).success);
  const lyr::core::Config& c = configs.at(0);
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.device_id, kMachineCode);
  EXPECT_EQ(c.name, "desk");
  EXPECT_EQ(c.server_address_str, "127.0.0.1:29872");
  EXPECT_EQ(c.protocol, lyr::channel::ConnectProtocol::TCP);
  // The optional must hold an empty string rather than be absent: "" and no password are different
  // settings.
  EXPECT_EQ(c.password, std::optional<std::string>("")) << "an empty password is still given";
  EXPECT_TRUE(c.server_encrypt);
  EXPECT_EQ(c.cipher_model, lyr::cipher::CipherModel::Chacha20Poly1305);
  EXPECT_EQ(c.use_channel_type, lyr::channel::UseChannelType::Relay);
  EXPECT_EQ(c.compressor, lyr::compression::Compressor::Lz4);
  ASSERT_EQ(c.stun_server.size(), 4u);
  for (const auto& s : c.stun_server) EXPECT_TRUE(s.ends_with(":3478")) << s;
}

// One row of the table: the script the engine plays and the exact error text the start must
// answer. The name becomes part of the test's name, so it may hold letters, digits and underscores
// only.
struct FailedStart {
  const char* name;
  Script script;
  const char* error;
};

class LyrManagerFailedStart : public LyrManagerTest,
                              public ::testing::WithParamInterface<FailedStart> {};

TEST_P(LyrManagerFailedStart, AnswersTheReasonStopsTheEngineAndEmptiesTheSlot) {
  // Replaces the default connecting script before the start, since the factory picks the script
  // while creating the engine.
  scripts = {GetParam().script};
  auto response = manager.start(request(), kMachineCode);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.ip, std::nullopt);
  EXPECT_EQ(response.error, GetParam().error);
  EXPECT_EQ(to_json_text(manager.get_info()),
            R"({"success":false,"status":"disconnected","other_devices":[],)"
            R"("error":"没有正在运行的内核"})");
  auto e = engine(0);
  // A failed start may already have released its engine, so a null pointer counts as stopped; an
  // engine that still exists must have been asked to stop.
  EXPECT_TRUE(!e || e->stop_requested);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LyrManagerFailedStart,
    ::testing::Values(
        FailedStart{"token_error",
                    [](EmbeddedLyrCallback& cb, test::FakeEngine&) {
                      cb.error(ErrorInfo::new_(ErrorType::TokenError));
                    },
                    "连接令牌无效"},
        FailedStart{"no_answer", [](EmbeddedLyrCallback&, test::FakeEngine&) {},
                    "内核连接服务器超时"},
        FailedStart{"tun_device_refused_then_success",
                    [](EmbeddedLyrCallback& cb, test::FakeEngine& engine) {
                      // Registration succeeds first, then the device is refused, and a success
                      // still follows. The start must answer the device error and not let the
                      // later success hide it.
                      registers(cb, engine);
                      cb.error(ErrorInfo::new_msg(ErrorType::FailedToCrateDevice,
                                                  "Operation not permitted (os error 1)"));
                      engine.connected = true;
                      cb.success();
                    },
                    "需要管理员或 root 权限才能创建虚拟网卡"},
        FailedStart{"stopped_after_disconnect",
                    [](EmbeddedLyrCallback& cb, test::FakeEngine& engine) {
                      // The stop follows a reported disconnect, so the answer is the disconnect
                      // text and not the general "内核已停止" of the next row.
                      cb.error(ErrorInfo::new_(ErrorType::Disconnect));
                      engine.stop_by_itself();
                    },
                    "与服务器断开连接"},
        FailedStart{"stopped_without_reason",
                    [](EmbeddedLyrCallback&, test::FakeEngine& engine) { engine.stop_by_itself(); },
                    "内核已停止"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Two failures at different depths: a 129-character token is refused before the factory is called,
// while factory_error fails inside it. Both messages reach the caller unchanged, and neither
// leaves a session in the slot.
TEST_F(LyrManagerTest, ConfigurationAndCreationErrorsAnswerTheirOutermostMessage) {
  auto too_long =
      manager.start({std::string(129, 't'), "desk", "127.0.0.1", 1, "pw"}, kMachineCode);
  EXPECT_EQ(too_long.error, "token too long");
  EXPECT_TRUE(configs.empty());
  factory_error = "bind failed";
  EXPECT_EQ(manager.start(request(), kMachineCode).error, "bind failed");
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText);
}

// With no session the two calls differ: stop() answers success false with an error, kill_all()
// answers success true with killed false. The last part also shows that the slot can be used again
// after a stop.
TEST_F(LyrManagerTest, StopAndKillAllAnswerWhetherASessionWasStopped) {
  auto none = manager.stop();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(to_json_text(*none), R"({"success":false,"error":"没有正在运行的内核"})");
  EXPECT_EQ(to_json_text(manager.kill_all()), R"({"success":true,"killed":false})");

  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  auto stopped = manager.stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(to_json_text(*stopped), R"({"success":true})");
  // Waits for the third update before looking at the last one, because the disconnected event may
  // arrive after stop() has returned.
  ASSERT_TRUE(emitter->wait_for_count(kLyrStateUpdatedEvent, 3, 2s));
  EXPECT_EQ(lyr_events().back()["status"], "disconnected");
  EXPECT_FALSE(runtime_state.snapshot().is_connected);

  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  EXPECT_EQ(to_json_text(manager.kill_all()), R"({"success":true,"killed":true})");
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText);
}

TEST_F(LyrManagerTest, ASessionThatStoppedByItselfIsRemovedByGetInfoOrReplacedByAStart) {
  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  engine(0)->stop_by_itself();
  // Makes sure the engine has really ended, so the next call meets a stopped session and not one
  // that is still stopping.
  ASSERT_TRUE(engine(0)->wait_timeout(2s));
  // The first read finds the stopped session and removes it; the second read then reports that no
  // engine is running.
  auto first = manager.get_info();
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.status, "disconnected");
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText) << "the slot was emptied";

  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  engine(1)->stop_by_itself();
  ASSERT_TRUE(engine(1)->wait_timeout(2s));
  // No get_info() runs in between, so the start itself has to notice that the slot holds a stopped
  // session.
  EXPECT_TRUE(manager.start(request(), kMachineCode).success) << "a stopped session is replaced";
}

// Without a session the name is refused and nothing is created to hold it. With one, a second name
// is accepted after the first.
TEST_F(LyrManagerTest, ServerNameNeedsASession) {
  EXPECT_EQ(to_json_text(manager.set_connected_server_name("Tokyo")),
            R"({"success":false,"error":"没有正在运行的内核"})");
  EXPECT_EQ(manager.get_info().error, kNoEngineRunningText) << "no session was created";
  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  EXPECT_TRUE(manager.set_connected_server_name("Tokyo").success);
  EXPECT_TRUE(manager.set_connected_server_name("Osaka").success);
}

TEST_F(LyrManagerTest, TheRefreshSendsTheStateOnlyWhenItChanged) {
  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  std::this_thread::sleep_for(300ms);  // six refresh periods with nothing new
  // The count after the quiet time is the baseline, so updates sent by the start itself do not
  // disturb the comparison.
  const std::size_t settled = lyr_events().size();
  {
    // The refresh may read the peers from another thread, so they change under the engine's mutex.
    // The block also drops this extra owner of the engine before the test goes on.
    auto e = engine(0);
    std::lock_guard lock(e->mutex);
    e->peers = {{"nas", Ipv4Addr(10, 26, 0, 7), true}};
  }
  ASSERT_TRUE(emitter->wait_for_count(kLyrStateUpdatedEvent, settled + 1, 2s));
  // Four more refresh periods, in which the unchanged peer list must not be sent again; hence
  // exactly settled + 1 events.
  std::this_thread::sleep_for(200ms);
  const auto events = lyr_events();
  ASSERT_EQ(events.size(), settled + 1);
  EXPECT_EQ(events.back()["other_devices"],
            Json::parse(R"([{"device_name":"nas","ip":"10.26.0.7","ping":"检测中"}])"));
  EXPECT_EQ(runtime_state.snapshot().lyr_devices.size(), 1u);
}

TEST_F(LyrManagerTest, ALateStopReportOfTheOldSessionLeavesTheNewOneAlone) {
  // 400 ms is twice the 200 ms stop_wait, so stop() returns while the old engine is still
  // finishing and its report falls into the next session.
  stop_delay = 400ms;  // the final report comes after the stop's wait gave up
  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  ASSERT_TRUE(manager.stop().ok());
  ASSERT_TRUE(manager.start(request(), kMachineCode).success);
  // Puts a connected state in place that a wrongly applied stop report would clear; the
  // is_connected check at the end looks for that.
  runtime_state.apply_connect("s", "Tokyo", "10.26.0.5");
  const std::size_t before = lyr_events().size();
  std::this_thread::sleep_for(600ms);  // the old engine reports its stop now
  auto events = lyr_events();
  // Looks at events from `before` onwards, so updates from the first session's own stop are not
  // counted against the new one.
  for (std::size_t i = before; i < events.size(); ++i) {
    EXPECT_NE(events[i]["status"], "disconnected") << events[i].dump();
  }
  EXPECT_TRUE(runtime_state.snapshot().is_connected);
  EXPECT_EQ(manager.get_info().status, "connected");
}

TEST_F(LyrManagerTest, AStoppedSessionLeavesNoEngineAndNoStateBehind) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(manager.start(request(), kMachineCode).success);
    ASSERT_TRUE(manager.stop().ok());
  }
  // Engines and states may be released on other threads shortly after stop() returns, so the test
  // polls for up to two seconds instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto all_gone = [&] {
    std::lock_guard lock(mutex);
    for (const auto& e : engines) {
      if (!e.expired()) return false;
    }
    for (const auto& s : states) {
      if (!s.expired()) return false;
    }
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(all_gone()) << "an engine and its callback state keep each other alive";
}

TEST_F(LyrManagerTest, StartsAreOneAtATime) {
  // The 100 ms pause keeps the first start unfinished long enough for the second to arrive during
  // it.
  scripts = {[](EmbeddedLyrCallback& cb, test::FakeEngine& engine) {
    std::this_thread::sleep_for(100ms);
    connects(cb, engine);
  }};
  // The first thread writes `a`, and it is read after join(), so it needs no lock.
  StartLyrResponse a, b;
  std::thread first([&] { a = manager.start(request(), kMachineCode); });
  while (true) {  // until the first start is creating its engine
    // Sleeping before taking the lock leaves the mutex free between checks, so the factory can get
    // in and record its configuration.
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    if (!configs.empty()) break;
  }
  b = manager.start(request(), kMachineCode);
  first.join();
  EXPECT_TRUE(a.success);
  EXPECT_EQ(b.error, kEngineAlreadyRunningText);
  EXPECT_EQ(configs.size(), 1u);
}

TEST_F(LyrManagerTest, AStartThatThrowsDoesNotRefuseTheStartsAfterIt) {
  // The first engine reports no callback and just appears connected, so the start has to read its
  // state, and that read throws. The second start plays `connects`.
  scripts = {[](EmbeddedLyrCallback&, test::FakeEngine& engine) { engine.connected = true; },
             connects};
  failing_peer_reads = 1;  // the first state read of the new session throws
  EXPECT_THROW((void)manager.start(request(), kMachineCode), std::runtime_error);
  // A successful answer here proves that the exception released both the slot and the mark of a
  // start in progress; otherwise this start would be refused as already running.
  auto next = manager.start(request(), kMachineCode);
  EXPECT_EQ(to_json_text(next), R"({"success":true,"ip":"10.26.0.5"})");
  EXPECT_EQ(configs.size(), 2u);
}

}  // namespace
}  // namespace vek
