#pragma once
// Shared by the TUN path tests: IP packet builders, a channel context that records what leaves
// instead of sending it, and the Python oracle that opens overlay packets as a peer would.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "channel/route_table.hpp"
#include "cipher/cipher.hpp"
#include "protocol/net_packet.hpp"
#include "tests/engine/cipher/hex.hpp"
#include "tests/support/program_runner.hpp"
#include "util/ipv4_addr.hpp"
#include "util/notify.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::handle::tun_tap::test {

using Bytes = std::vector<std::uint8_t>;

inline Ipv4Addr ip(const char* text) {
  return *Ipv4Addr::parse(text);
}

inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

// An IPv4 packet with a 20-byte header (checksum left 0: nothing on the way reads it).
inline Bytes ipv4(std::uint8_t protocol, Ipv4Addr source, Ipv4Addr destination,
                  const Bytes& payload) {
  const std::size_t total = 20 + payload.size();
  Bytes p(total);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = protocol;
  source.write_to(p.data() + 12);
  destination.write_to(p.data() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// An ICMP message of `type` with identifier, sequence and `data_len` bytes of data.
inline Bytes icmp(std::uint8_t type, std::size_t data_len = 16) {
  Bytes m = {type, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
  for (std::size_t i = 0; i < data_len; ++i) m.push_back(static_cast<std::uint8_t>(i * 13 + 5));
  return m;
}

// Bytes that LZ4 shrinks a lot.
inline Bytes repetitive(std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>("tessaline "[i % 10]);
  return b;
}

// Bytes that LZ4 cannot shrink.
inline Bytes noise(std::size_t len, std::uint32_t seed = 7) {
  Bytes b(len);
  for (auto& x : b) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<std::uint8_t>(seed >> 16);
  }
  return b;
}

struct Sent {
  enum class Kind { Default, ById, ByKey, Wg, WgBroadcast };
  Kind kind = Kind::Default;
  Bytes bytes;
  Ipv4Addr peer;          // ById
  SocketAddr server;      // Default, ById, Wg, WgBroadcast
  bool relay = false;     // ById
  channel::RouteKey key;  // ByKey
};

// The operations of the channel context the TUN path calls, recording each send.
inline Sent sent_of(Sent::Kind kind, std::span<const std::uint8_t> packet) {
  Sent s;
  s.kind = kind;
  s.bytes.assign(packet.begin(), packet.end());
  return s;
}

class RecordingChannel {
 public:
  RecordingChannel() : routes_(channel::UseChannelType::All, false, 1) {}

  Status send_default(std::span<const std::uint8_t> packet, const SocketAddr& server) {
    Sent s = sent_of(Sent::Kind::Default, packet);
    s.server = server;
    return record(std::move(s));
  }
  Status send_ipv4_by_id(std::span<const std::uint8_t> packet, Ipv4Addr peer,
                         const SocketAddr& server, bool relay) {
    Sent s = sent_of(Sent::Kind::ById, packet);
    s.peer = peer;
    s.server = server;
    s.relay = relay;
    return record(std::move(s));
  }
  Status send_by_key(std::span<const std::uint8_t> packet, const channel::RouteKey& key) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& k : refused_) {
        if (k == key) return Error("refused", ErrorKind::ConnectionRefused);
      }
    }
    Sent s = sent_of(Sent::Kind::ByKey, packet);
    s.key = key;
    return record(std::move(s));
  }
  Status record_wire_guard(Sent::Kind kind, std::span<const std::uint8_t> packet,
                           const SocketAddr& server) {
    Sent s = sent_of(kind, packet);
    s.server = server;
    return record(std::move(s));
  }
  channel::RouteTable& route_table() { return routes_; }

  void refuse(const channel::RouteKey& key) {
    std::lock_guard lock(mutex_);
    refused_.push_back(key);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits (bounded) until at least `n` sends were recorded.
  std::vector<Sent> wait_sent(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto s = sent();
      if (s.size() >= n || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  Status record(Sent s) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(s));
    return ok();
  }

  channel::RouteTable routes_;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<channel::RouteKey> refused_;
};

class RecordingContext {
 public:
  RecordingContext() : inner_(std::make_shared<RecordingChannel>()) {}
  RecordingChannel* operator->() const { return inner_.get(); }

 private:
  std::shared_ptr<RecordingChannel> inner_;
};

// The WireGuard sends record the packet as handed over (before the channel re-frames it).
template <class B>
Status send_to_wg(const RecordingContext& context, NetPacket<B>& packet, cipher::Cipher&,
                  const SocketAddr& server) {
  return context->record_wire_guard(Sent::Kind::Wg, packet.buffer(), server);
}
template <class B>
Status send_to_wg_broadcast(const RecordingContext& context, const NetPacket<B>& packet,
                            cipher::Cipher&, const SocketAddr& server) {
  return context->record_wire_guard(Sent::Kind::WgBroadcast, packet.buffer(), server);
}

// Ciphers of the tests, and how the oracle is told about them.
inline constexpr const char* kPassword = "group password";
inline constexpr const char* kToken = "group token";
inline const std::array<std::uint8_t, 32> kServerKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();

inline cipher::Cipher peer_cipher() {
  return *cipher::Cipher::new_password(cipher::CipherModel::Chacha20Poly1305, kPassword,
                                       std::nullopt);
}
inline cipher::Cipher server_cipher() {
  return cipher::Cipher::new_key(std::span<const std::uint8_t, 32>(kServerKey), kToken);
}

using cipher::test::from_hex;
using cipher::test::to_hex;

// One answer per case. A vector, so that one case in braces stays a list of one.
inline nlohmann::json ask_oracle(const std::string& op, const std::vector<nlohmann::json>& cases) {
  ::lyr::test::TempDir dir;
  const std::string request = nlohmann::json{{"op", op}, {"cases", cases}}.dump();
  EXPECT_TRUE(::lyr::test::write_file(
      dir.file("request.json"),
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  const auto r = ::lyr::test::run_program(
      dir, {"/usr/bin/python3", LYR_SOURCE_DIR "/tests/engine/handle/overlay_oracle.py",
            dir.file("request.json")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto answers = nlohmann::json::parse(r.out.begin(), r.out.end(), nullptr, false);
  EXPECT_TRUE(answers.is_array() && answers.size() == cases.size()) << r.err;
  return answers;
}

inline nlohmann::json peer_case(std::span<const std::uint8_t> packet) {
  return {{"model", "chacha20_poly1305"}, {"password", kPassword}, {"packet", to_hex(packet)}};
}
inline nlohmann::json server_case(std::span<const std::uint8_t> packet) {
  return {{"model", "aes_gcm"},
          {"key", to_hex(kServerKey)},
          {"token", kToken},
          {"packet", to_hex(packet)}};
}

struct Opened {
  Bytes header;
  Bytes payload;
  bool compressed = false;
  std::string error;
};
inline Opened opened(const nlohmann::json& answer) {
  if (!answer.is_object()) return Opened{{}, {}, false, "no answer"};
  if (answer.contains("error")) return Opened{{}, {}, false, answer["error"].get<std::string>()};
  return Opened{from_hex(answer["header"].get<std::string>()),
                from_hex(answer["payload"].get<std::string>()), answer["compressed"].get<bool>(),
                ""};
}

// Bounded waits of the session tests.
inline constexpr std::chrono::seconds kLimit{10};

template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The id of a thread of this process with that name, 0 when there is none.
inline pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
  }
  return 0;
}

// A stop manager with one more engine thread registered, as in a running engine. Counts how
// often that thread's listener and the final hook ran (the counters outlive the fixture).
class RunningEngine {
 public:
  RunningEngine()
      : counts_(std::make_shared<Counts>()),
        manager_(StopManager::new_([c = counts_] { ++c->final_hook; })) {
    auto other = manager_.add_listener("Scheduler", [c = counts_] { ++c->other_listener; });
    EXPECT_TRUE(other);
    if (other) other_.emplace(std::move(*other));
  }

  const StopManager& manager() const { return manager_; }
  // The other thread ends and lets its Worker go.
  void end_other_thread() { other_.reset(); }
  int final_hook_runs() const { return counts_->final_hook; }
  int other_listener_runs() const { return counts_->other_listener; }

 private:
  struct Counts {
    std::atomic<int> final_hook{0};
    std::atomic<int> other_listener{0};
  };
  std::shared_ptr<Counts> counts_;
  StopManager manager_;
  std::optional<Worker> other_;
};

// The test's end of a socketpair device.
inline void feed(const UniqueFd& peer, const Bytes& packet) {
  ASSERT_EQ(::send(peer.get(), packet.data(), packet.size(), 0),
            static_cast<ssize_t>(packet.size()));
}

}  // namespace lyr::handle::tun_tap::test
