#pragma once
// Fixtures of the receive-path tests: a recording host callback, the engine's channel context on
// loopback with sockets standing in for the server and the peers, overlay packets and control
// messages written byte by byte, and the independent oracles (Python `cryptography`, openssl).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../cipher/hex.hpp"
#include "../cipher/packet_oracle.hpp"
#include "channel/context.hpp"
#include "channel/route_table.hpp"
#include "handle/callback.hpp"
#include "handle/tun_tap/create_device.hpp"
#include "handle/tun_tap/tun_create_helper.hpp"
#include "tests/support/program_runner.hpp"
#include "tun_tap_device/socketpair_device.hpp"
#include "tun_test_support.hpp"
#include "util/ipv4_addr.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr::handle::recv_data::test {

using Bytes = std::vector<std::uint8_t>;
using Tun = tun_tap_device::TunDeviceHelper<channel::ChannelContext>;
using cipher::test::from_hex;

// The virtual network of the tests: us, the server's virtual address, a peer.
inline constexpr Ipv4Addr kOwn(10, 26, 0, 2);
inline constexpr Ipv4Addr kGateway(10, 26, 0, 1);
inline constexpr Ipv4Addr kPeer(10, 26, 0, 9);
inline constexpr Ipv4Addr kMask(255, 255, 255, 0);
using cipher::test::to_hex;

// Every report of the engine, in order, by name; the records kept beside.
class RecordingCallback {
 public:
  struct Records {
    std::vector<std::string> events;
    std::vector<callback::ErrorInfo> errors;
    std::vector<callback::HandshakeInfo> handshakes;
    std::vector<callback::RegisterInfo> registers;
    std::vector<callback::DeviceInfo> tuns;
    std::vector<std::vector<PeerClientInfo>> peer_lists;
  };

  void success() { add("success"); }
  void create_tun(const callback::DeviceInfo& info) { add("create_tun", &Records::tuns, info); }
  void connect(const callback::ConnectInfo&) { add("connect"); }
  bool handshake(const callback::HandshakeInfo& info) {
    add("handshake", &Records::handshakes, info);
    return true;
  }
  bool register_(const callback::RegisterInfo& info) {
    add("register", &Records::registers, info);
    return true;
  }
  // While above 0, error() throws instead of recording (counting down): a host that fails.
  std::atomic<int> error_throws{0};
  void error(const callback::ErrorInfo& info) {
    if (error_throws.fetch_sub(1) > 0) throw std::runtime_error("host callback failed");
    error_throws.store(0);
    add("error", &Records::errors, info);
  }
  void peer_client_list(const std::vector<PeerClientInfo>& peers) {
    add("peer_client_list", &Records::peer_lists, peers);
  }
  void stop() { add("stop"); }

  Records records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> events() const { return records().events; }

 private:
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    records_.events.push_back(std::move(name));
  }
  template <class T>
  void add(std::string name, std::vector<T> Records::*list, const T& record) {
    std::lock_guard lock(mutex_);
    records_.events.push_back(std::move(name));
    (records_.*list).push_back(record);
  }

  mutable std::mutex mutex_;
  Records records_;
};
static_assert(LyrCallback<RecordingCallback>);

// A UDP socket on 127.0.0.1: the server or a peer as the engine's sockets see it.
class UdpEndpoint {
 public:
  // On `ip`:`port`, or on a free port of `ip` when that one is taken.
  explicit UdpEndpoint(Ipv4Addr ip = Ipv4Addr(127, 0, 0, 1), std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const SocketAddr wanted(ip, port);
    if (::bind(fd_.get(), wanted.as_sockaddr(), wanted.len()) != 0) {
      const SocketAddr any(ip, 0);
      if (::bind(fd_.get(), any.as_sockaddr(), any.len()) != 0) fd_.reset();
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len).value_or(addr_);
  }

  const SocketAddr& addr() const { return addr_; }
  int fd() const { return fd_.get(); }
  UniqueFd take() { return std::move(fd_); }

  // The next datagram within `timeout_ms`.
  std::optional<Bytes> recv(int timeout_ms = 2000) const {
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Everything that arrived, after a short wait for stragglers.
  std::vector<Bytes> drain(int wait_ms = 100) const {
    std::vector<Bytes> out;
    while (auto d = recv(wait_ms)) out.push_back(std::move(*d));
    return out;
  }
  void send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to) const {
    ASSERT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, to.as_sockaddr(), to.len()),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  UniqueFd fd_;
  SocketAddr addr_;
};

// The engine's channel context with one main UDP socket on loopback.
struct LoopbackContext {
  explicit LoopbackContext(channel::UseChannelType policy = channel::UseChannelType::All,
                           std::optional<channel::TrafficMeterMultiAddress> down_meter = {}) {
    UdpEndpoint main;
    local = main.addr();
    std::vector<UniqueFd> sockets;
    sockets.push_back(main.take());
    channel::ContextConfig config;
    config.use_channel_type = policy;
    config.down_meter = std::move(down_meter);
    auto made = channel::ChannelContext::new_(std::move(sockets), 1, std::move(config));
    EXPECT_TRUE(made.ok());
    context.emplace(std::move(made).value());
  }

  const channel::ChannelContext& operator*() const { return *context; }
  channel::RouteTable& routes() const { return (*context)->route_table(); }
  // The path from `from` as the main listener would name it.
  static channel::RouteKey key_from(const SocketAddr& from) {
    return channel::RouteKey{channel::ConnectProtocol::UDP, 0, from};
  }

  std::optional<channel::ChannelContext> context;
  SocketAddr local;
};

// An overlay packet written byte by byte.
inline Bytes overlay(std::uint8_t byte0, std::uint8_t protocol, std::uint8_t transport,
                     std::uint8_t ttl, Ipv4Addr source, Ipv4Addr destination,
                     std::span<const std::uint8_t> payload = {}) {
  Bytes p(12);
  p[0] = byte0;
  p[1] = protocol;
  p[2] = transport;
  p[3] = ttl;
  source.write_to(p.data() + 4);
  destination.write_to(p.data() + 8);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes heartbeat_payload(std::uint16_t time, std::uint16_t epoch) {
  return {static_cast<std::uint8_t>(time >> 8), static_cast<std::uint8_t>(time),
          static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
}

inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// RFC 1071 one's-complement sum, folded; 0xFFFF over bytes that include a correct checksum.
inline std::uint16_t ones_sum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
inline void put_checksum(std::span<std::uint8_t> bytes, std::size_t at) {
  bytes[at] = bytes[at + 1] = 0;
  const auto sum = static_cast<std::uint16_t>(~ones_sum(bytes));
  bytes[at] = static_cast<std::uint8_t>(sum >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(sum);
}

// An IPv4 packet (20-byte header, checksum filled in) around `transport`.
inline Bytes ipv4_packet(std::uint8_t protocol, Ipv4Addr source, Ipv4Addr destination,
                         const Bytes& transport) {
  Bytes p = tun_tap::test::ipv4(protocol, source, destination, transport);
  put_checksum(std::span(p).first(20), 10);
  return p;
}

inline Bytes icmp_message(std::uint8_t type, std::span<const std::uint8_t> data) {
  Bytes m{type, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};
  m.insert(m.end(), data.begin(), data.end());
  put_checksum(m, 2);
  return m;
}

// Ports and a payload; the UDP checksum stays 0 (none), as IPv4 allows.
inline Bytes udp_datagram(std::uint16_t source_port, std::uint16_t destination_port,
                          std::span<const std::uint8_t> data) {
  const std::size_t len = 8 + data.size();
  Bytes d{static_cast<std::uint8_t>(source_port >> 8),
          static_cast<std::uint8_t>(source_port),
          static_cast<std::uint8_t>(destination_port >> 8),
          static_cast<std::uint8_t>(destination_port),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len),
          0,
          0};
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

inline Bytes tcp_segment(std::uint16_t source_port, std::uint16_t destination_port) {
  Bytes s(20);
  s[0] = static_cast<std::uint8_t>(source_port >> 8);
  s[1] = static_cast<std::uint8_t>(source_port);
  s[2] = static_cast<std::uint8_t>(destination_port >> 8);
  s[3] = static_cast<std::uint8_t>(destination_port);
  s[12] = 0x50;
  s[13] = 0x02;  // SYN
  return s;
}

// The packets a socketpair device's peer end has waiting.
inline std::vector<Bytes> read_device(int peer_fd, int wait_ms = 100) {
  std::vector<Bytes> out;
  for (;;) {
    pollfd pfd{peer_fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) != 1) return out;
    Bytes buf(65536);
    const ssize_t n = ::recv(peer_fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return out;
    buf.resize(static_cast<std::size_t>(n));
    out.push_back(std::move(buf));
  }
}

// Protocol Buffers wire format, written by hand: tag = field << 3 | wire type.
class Wire {
 public:
  Wire& varint(std::uint32_t field, std::uint64_t value) {
    put_varint(field << 3);
    put_varint(value);
    return *this;
  }
  Wire& fixed32(std::uint32_t field, std::uint32_t value) {
    put_varint(field << 3 | 5);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Wire& ip(std::uint32_t field, Ipv4Addr value) { return fixed32(field, value.to_u32()); }
  Wire& bytes(std::uint32_t field, std::span<const std::uint8_t> value) {
    put_varint(field << 3 | 2);
    put_varint(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  Wire& text(std::uint32_t field, std::string_view value) {
    return bytes(field, text_bytes(value));
  }
  Wire& message(std::uint32_t field, const Wire& inner) { return bytes(field, inner.bytes_); }

  const Bytes& out() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT

 private:
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(v));
  }
  Bytes bytes_;
};

// DeviceInfo {name 1, virtual_ip 2, device_status 3, client_secret 4}.
inline Wire device_info(std::string_view name, Ipv4Addr ip, std::uint32_t status) {
  Wire w;
  w.text(1, name).ip(2, ip);
  if (status != 0) w.varint(3, status);
  return w;
}

using cipher::test::ask_packet_oracle;

// One packet through the oracle: `cipher` is {"model", "password"/"key", "token"}.
inline Bytes oracle_packet(const std::string& op, nlohmann::json cipher,
                           std::span<const std::uint8_t> packet) {
  cipher["packet"] = to_hex(packet);
  const auto answers = ask_packet_oracle(op, nlohmann::json::array({cipher}));
  if (!answers.is_array() || answers.empty() || !answers[0].contains("packet")) {
    ADD_FAILURE() << op << " failed: " << answers.dump();
    return {};
  }
  return from_hex(answers[0]["packet"].get<std::string>());
}

// An RSA key pair made by the openssl CLI: the public key as DER SubjectPublicKeyInfo and its
// fingerprint, Base64 of SHA-256 over that DER.
struct OpensslRsaKey {
  Bytes spki_der;
  std::string finger;
};

inline OpensslRsaKey make_rsa_key() {
  lyr::test::TempDir dir;
  const std::string key = dir.file("key.pem");
  const std::string der = dir.file("pub.der");
  const std::string digest = dir.file("digest");
  EXPECT_EQ(lyr::test::run_tool({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                 "rsa_keygen_bits:2048", "-out", key})
                .exit_code,
            0);
  EXPECT_EQ(lyr::test::run_tool(
                {"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", der})
                .exit_code,
            0);
  EXPECT_EQ(
      lyr::test::run_tool({"/usr/bin/openssl", "dgst", "-sha256", "-binary", "-out", digest, der})
          .exit_code,
      0);
  const auto b64 = lyr::test::run_tool({"/usr/bin/openssl", "base64", "-A", "-in", digest});
  EXPECT_EQ(b64.exit_code, 0);
  return OpensslRsaKey{lyr::test::read_file(der), b64.out};
}

// Devices made by the test platform: socketpairs whose far ends the test keeps.
struct DeviceFactory {
  std::mutex mutex;
  std::vector<UniqueFd> peers;
  std::vector<tun_tap_device::DeviceConfig> configs;
  bool fail = false;
  // Holds up the first creation, so a second registration can overtake the first.
  std::chrono::milliseconds first_delay{0};

  std::size_t created() {
    std::lock_guard lock(mutex);
    return peers.size();
  }
};

inline tun_tap_device::DevicePlatform test_platform(std::shared_ptr<DeviceFactory> factory) {
  return tun_tap_device::DevicePlatform{
      [factory](const tun_tap_device::DeviceConfig& config)
          -> Result<std::shared_ptr<tun_tap_device::Device>> {
        std::chrono::milliseconds delay{0};
        {
          std::lock_guard lock(factory->mutex);
          delay = std::exchange(factory->first_delay, {});
        }
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(factory->mutex);
        if (factory->fail) return Error("no tun here");
        LYR_TRY_ASSIGN(auto pair, tun_tap_device::SocketpairDevice::new_(
                                      fmt::format("lyrtest{}", factory->peers.size())));
        factory->peers.push_back(std::move(pair.peer));
        factory->configs.push_back(config);
        return std::shared_ptr<tun_tap_device::Device>(std::move(pair.device));
      },
      [](std::string_view, Ipv4Addr, Ipv4Addr) { return ok(); }};
}

}  // namespace lyr::handle::recv_data::test
