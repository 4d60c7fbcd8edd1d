// The engine's construction and lifecycle against a server address on loopback that accepts
// nothing: the engine greets, never registers (so no TUN device is made), and is stopped.

#include "core/lyr.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/engine/handle/maintain/recording_callback.hpp"
#include "tests/support/engine_threads.hpp"
#include "util/thread_name.hpp"
#include "util/unique_fd.hpp"

namespace lyr::core {
namespace {

using namespace std::chrono_literals;
using Engine = Lyr<test::CallbackLog>;

// A loopback port nobody listens on: bound (so no one else takes it) but never listening.
struct DeadPort {
  // The kernel refuses a TCP connection to a port that is bound but not listening, so connecting
  // fails quickly instead of timing out. The descriptor must live as long as the test needs the
  // port.
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  DeadPort() {
    const SocketAddr any(Ipv4Addr(127, 0, 0, 1), 0);
    EXPECT_EQ(::bind(fd.get(), any.as_sockaddr(), any.len()), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // The bind asked for port 0, so the number the kernel chose is known only after reading the
    // address back.
    port = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port();
  }
};

// Relay is chosen here, so the engine runs without the NAT re-test and punch threads unless a test
// changes the policy.
ConfigArgs args_for(std::uint16_t port) {
  ConfigArgs a;
  a.token = "lyr-test-token";
  a.device_id = "lyr-test-device";
  a.name = "lyr-test";
  a.server_address = "tcp://127.0.0.1:" + std::to_string(port);
  a.password = "pw";
  a.server_encrypt = true;
  a.cipher_model = cipher::CipherModel::Chacha20Poly1305;
  a.use_channel_type = channel::UseChannelType::Relay;
  a.compressor = compression::Compressor::Lz4;
  return a;
}

// UDP ports of this process's sockets bound on any address (from /proc/net/udp by inode would be
// exact; the engine's sockets are the only UDP ones in the test process).
std::set<std::uint16_t> udp_ports_in(const std::string& table) {
  std::set<std::uint16_t> ports;
  std::ifstream in(table);
  std::string line;
  // The first line of the table holds column titles, not a socket.
  std::getline(in, line);
  while (std::getline(in, line)) {
    // The first colon ends the row number and the second divides the local address from its port.
    // In "0: 0100007F:1F90" the four hex digits after the second colon, 1F90, give port 8080.
    const auto colon = line.find(':', line.find(':') + 1);
    ports.insert(static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1, 4), nullptr, 16)));
  }
  return ports;
}

// Waits (bounded) until the stop callback has come, as the last of all callbacks.
bool stop_reported(const test::CallbackLog& callback) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto events = callback.names();
    // Requiring "stop" as the last event, not just somewhere in the list, also checks that no
    // callback has followed it so far.
    if (!events.empty() && events.back() == "stop") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class LyrTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are destroyed, so an engine held there has already been
  // dropped. A thread that outlives its engine fails the test that started it, not a later one,
  // and the remaining names are printed.
  void TearDown() override {
    EXPECT_TRUE(test::wait_engine_threads_gone()) << ::testing::PrintToString(test::thread_names());
  }
};

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one.
Engine start(ConfigArgs a, std::shared_ptr<test::CallbackLog> callback) {
  auto config = Config::new_(std::move(a));
  EXPECT_TRUE(config.ok()) << config.error().to_string();
  auto engine = Engine::new_(std::move(config).value(), std::move(callback));
  EXPECT_TRUE(engine.ok()) << engine.error().to_string();
  return std::move(engine).value();
}

TEST_F(LyrTest, FirstGreetingOnTheConstructingThreadThenStopOnce) {
  DeadPort server;
  auto callback = std::make_shared<test::CallbackLog>();
  // On Linux a new thread begins with its creator's name, so a worker shows as "lyr-test-main"
  // until it renames itself.
  set_current_thread_name("lyr-test-main");
  Engine engine = start(args_for(server.port), callback);

  // Read without waiting, so the connect callback must have run before new_ returned.
  const auto connects = callback->connects();
  ASSERT_EQ(connects.size(), 1u) << "the first attempt happens inside new_";
  EXPECT_EQ(connects[0].count, 1u);
  EXPECT_EQ(connects[0].address, SocketAddr(Ipv4Addr(127, 0, 0, 1), server.port));
  EXPECT_FALSE(engine->is_stopped());
  EXPECT_EQ(engine->connection_status(), handle::ConnectionStatus::Connecting);
  EXPECT_EQ(engine->current_device().connect_server, connects[0].address);
  EXPECT_TRUE(engine->device_list().empty());

  // The threads name themselves as they start, maybe just after new_ has returned.
  const auto has_all = [](const std::multiset<std::string>& names) {
    for (const char* name : {"mainUdp", "subUdp", "tcpChannel", "Scheduler"}) {
      // Exactly one of each is required: a thread started twice fails just like a missing one.
      if (names.count(name) != 1) return false;
    }
    return true;
  };
  auto names = test::thread_names();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !has_all(names) && std::chrono::steady_clock::now() < deadline;
       names = test::thread_names()) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(has_all(names)) << ::testing::PrintToString(names);
  EXPECT_EQ(names.count("natTest"), 0u) << "no NAT re-test with the Relay policy";
  EXPECT_EQ(names.count("punch"), 0u);

  // The second call must do nothing; the count of "stop" events at the end proves that the
  // callback still ran once.
  engine->stop();
  engine->stop();
  EXPECT_TRUE(engine->wait_timeout(5s));
  EXPECT_TRUE(engine->is_stopped());
  EXPECT_FALSE(engine->route(Ipv4Addr(0, 0, 0, 1)).has_value());
  EXPECT_EQ(engine->connection_status(), handle::ConnectionStatus::Connecting)
      << "queries keep answering after the stop";
  // The stop callback runs right after the last worker lets go, on that worker's thread.
  ASSERT_TRUE(stop_reported(*callback));
  const auto events = callback->names();
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop"), 1);
}

TEST_F(LyrTest, DroppingTheLastHandleStopsTheEngine) {
  DeadPort server;
  auto callback = std::make_shared<test::CallbackLog>();
  // A weak pointer watches the engine without keeping it alive. If a worker thread held a strong
  // reference, the object would outlive the inner scope and the expiry check would fail.
  std::weak_ptr<LyrInner<test::CallbackLog>> weak;
  {
    Engine engine = start(args_for(server.port), callback);
    weak = engine.inner();
  }
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(stop_reported(*callback));
  const auto events = callback->names();
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop"), 1);
}

TEST_F(LyrTest, RelayBindsOnlyTheFirstConfiguredPort) {
  DeadPort server;
  // Two free ports found by binding and releasing them.
  std::vector<std::uint16_t> wanted;
  for (int i = 0; i < 2; ++i) {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddr any(Ipv4Addr(127, 0, 0, 1), 0);
    ::bind(probe.get(), any.as_sockaddr(), any.len());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    wanted.push_back(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port());
  }
  // Both ports are handed over, but the Relay policy from args_for lets only the first be used.
  auto a = args_for(server.port);
  a.ports = wanted;
  auto callback = std::make_shared<test::CallbackLog>();
  Engine engine = start(a, callback);
  // Taken while the engine still runs, because its sockets leave the table once they are closed.
  const auto ports = udp_ports_in("/proc/net/udp");
  EXPECT_EQ(ports.count(wanted[0]), 1u);
  EXPECT_EQ(ports.count(wanted[1]), 0u);
  engine->stop();
  EXPECT_TRUE(engine->wait_timeout(5s));
}

// Without a stop the wait must return false, and not before its 200 ms have passed; the same
// engine must then still stop normally.
TEST_F(LyrTest, WaitTimeoutIsBounded) {
  DeadPort server;
  auto callback = std::make_shared<test::CallbackLog>();
  Engine engine = start(args_for(server.port), callback);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine->wait_timeout(200ms)) << "nothing asked the engine to stop";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  engine->stop();
  EXPECT_TRUE(engine->wait_timeout(5s));
}

TEST(EngineParts, DerivedSettings) {
  DeadPort server;
  auto config = Config::new_(args_for(server.port));
  ASSERT_TRUE(config.ok());
  const auto base = base_config_info(*config);
  // args_for sets no MTU, so this is the default.
  EXPECT_EQ(base.mtu, 1420u) << "no MTU configured";
  EXPECT_TRUE(base.server_secret);
  EXPECT_EQ(base.server_addr, "127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(base.client_secret_hash, config->password_hash());

  struct PortCase {
    std::optional<std::vector<std::uint16_t>> ports;
    channel::UseChannelType policy;
    std::vector<std::uint16_t> expected;
  };
  // Missing and empty port lists mean the same: port 0, chosen by the system, twice, or once under
  // Relay. A configured list is used whole except under Relay, which keeps only its first entry,
  // so {5000, 5001} becomes {5000}.
  const std::vector<PortCase> cases = {
      {std::nullopt, channel::UseChannelType::All, {0, 0}},
      {std::vector<std::uint16_t>{}, channel::UseChannelType::P2p, {0, 0}},
      {std::nullopt, channel::UseChannelType::Relay, {0}},
      {std::vector<std::uint16_t>{5000, 5001}, channel::UseChannelType::Relay, {5000}},
      {std::vector<std::uint16_t>{5000, 5001}, channel::UseChannelType::All, {5000, 5001}},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no setting carries over to the next row.
    Config changed = *config;
    changed.ports = c.ports;
    changed.use_channel_type = c.policy;
    EXPECT_EQ(main_udp_ports(changed), c.expected) << channel::to_string(c.policy);
  }
}

TEST_F(LyrTest, AFailedConstructionStopsTheThreadsItStarted) {
  // Atomic and shared because the hook runs on another thread while this one polls the counter.
  auto hook_calls = std::make_shared<std::atomic<int>>(0);
  StopManager manager = StopManager::new_([hook_calls] { ++*hook_calls; });
  {
    // Declared before the scheduler, so it is destroyed after it. Its destructor stops the manager
    // and waits for the workers, which is why the count can be checked right after the scope
    // without polling.
    StopOnFailure guard(manager);
    auto scheduler = Scheduler::new_(manager);
    ASSERT_TRUE(scheduler.ok());
    EXPECT_EQ(manager.worker_count(), 1u);
    // A later step fails: the guard goes out of scope still armed.
  }
  EXPECT_EQ(manager.worker_count(), 0u) << "the scheduler thread has ended";
  // The final hook runs just after the last worker lets go.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (hook_calls->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(hook_calls->load(), 1);

  StopManager kept = StopManager::new_([] {});
  {
    StopOnFailure guard(kept);
    auto scheduler = Scheduler::new_(kept);
    ASSERT_TRUE(scheduler.ok());
    // Disarms the guard, as a construction does once every step has succeeded; leaving the scope
    // then stops nothing.
    guard.release();
  }
  EXPECT_EQ(kept.worker_count(), 1u) << "a finished construction keeps its threads";
  // The released guard leaves the stop to this test; without it the scheduler thread would still
  // be running when TearDown looks for leftovers.
  kept.stop();
  EXPECT_TRUE(kept.wait_timeout(5s));
}

}  // namespace
}  // namespace lyr::core
