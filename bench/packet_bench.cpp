// Per-packet cost of the engine's data path, side by side with a bare AEAD baseline.
//
//   engine_send    the outgoing path as the TUN read loop runs it after a read: the current-device
//                  snapshot, then tun_handler `handle` (checks, framing, compression decision,
//                  LZ4, ChaCha20-Poly1305, hand-over to the channel context, which is a no-op here)
//                  (variants: plain, finger = with the token's finger tag, nolz4 = compression
//                  off)
//   engine_recv    one datagram from a peer as the UDP listener hands it over: the receive
//                  handler's `handle` (STUN check, TTL, destination, current-device snapshot),
//                  the peer handler (ChaCha20-Poly1305, the route's receive time, extension tail
//                  with LZ4, IPv4 checks, delivery decision) and the TUN write through the device
//                  adapter into a device that only counts
//   peer_send      one packet to a peer over a UDP route through the channel context, as the
//                  TUN read loop sends it after a read of one packet: `held` inside the read's
//                  send batch (held, then sent when the batch ends), `alone` without one
//   openssl_seal / openssl_open
//                  bare EVP ChaCha20-Poly1305 of the same IP packet, context keyed once
//
// Every benchmark first copies its input into the working buffer (the paths work in place), so
// that copy is in the baseline as well. Arguments: IP packet size, content (0 compressible text,
// 1 random bytes). bench/packet_ratio.py runs this binary and prints engine ÷ baseline.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "channel/context.hpp"
#include "channel/route_table.hpp"
#include "channel/send_batch.hpp"
#include "cipher/cipher.hpp"
#include "handle/base_config_info.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/handshaker.hpp"
#include "handle/peer_table.hpp"
#include "handle/recv_data/recv_data_handler.hpp"
#include "handle/tun_tap/create_device.hpp"
#include "handle/tun_tap/tun_handler.hpp"
#include "nat/nat_test.hpp"
#include "protocol/net_packet.hpp"
#include "tun_tap_device/device_adapter.hpp"
#include "util/unique_fd.hpp"

namespace lyr::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;
using handle::CurrentDeviceCell;
using handle::CurrentDeviceInfo;
using handle::tun_tap::kBufferLen;
using handle::tun_tap::TunParts;

constexpr const char* kPassword = "bench group password";
constexpr const char* kToken = "bench group token";
const Ipv4Addr kSelf(172, 23, 0, 2);
const Ipv4Addr kPeer(172, 23, 0, 3);
const Ipv4Addr kGateway(172, 23, 0, 1);
const Ipv4Addr kNetmask(255, 255, 255, 0);
const SocketAddr kServer(Ipv4Addr(198, 18, 0, 1), 29872);

enum Content : int { kCompressible = 0, kRandom = 1 };

// A UDP datagram in an IPv4 packet of `total` bytes from `source` to `destination`.
Bytes ip_packet(std::size_t total, Content content, Ipv4Addr source, Ipv4Addr destination) {
  Bytes p(total);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  source.write_to(p.data() + 12);
  destination.write_to(p.data() + 16);
  const std::size_t body = 28;  // IP and UDP headers
  if (content == kRandom) {
    RAND_bytes(p.data() + body, static_cast<int>(total - body));
  } else {
    static const std::string text =
        "GET /api/v1/devices?page=2 HTTP/1.1\r\nHost: 172.23.0.3\r\nAccept: application/json\r\n"
        "User-Agent: "
        "tessaline-bench\r\n\r\n{\"devices\":[{\"name\":\"laptop\",\"ip\":\"172.23.0.2\"}]}";
    for (std::size_t i = body; i < total; ++i)
      p[i] = static_cast<std::uint8_t>(text[i % text.size()]);
  }
  return p;
}

cipher::Cipher peer_cipher(bool finger) {
  return *cipher::Cipher::new_password(
      cipher::CipherModel::Chacha20Poly1305, kPassword,
      finger ? std::optional<std::string_view>(kToken) : std::nullopt);
}

CurrentDeviceInfo current_device(Ipv4Addr self) {
  CurrentDeviceInfo c = CurrentDeviceInfo::new0(kServer);
  c.update(self, kNetmask, kGateway);
  c.status = handle::ConnectionStatus::Connected;
  return c;
}

// The channel context of the outgoing path with sends that only count, and keep the last packet.
class NullChannel {
 public:
  NullChannel() : routes_(channel::UseChannelType::Relay, false, 1) {}
  Status send_default(std::span<const std::uint8_t> p, const SocketAddr&) { return take(p); }
  Status send_ipv4_by_id(std::span<const std::uint8_t> p, Ipv4Addr, const SocketAddr&, bool) {
    return take(p);
  }
  Status send_by_key(std::span<const std::uint8_t> p, const channel::RouteKey&) { return take(p); }
  channel::RouteTable& route_table() { return routes_; }

  std::uint64_t sends = 0;
  std::uint64_t bytes = 0;
  std::span<const std::uint8_t> last;

 private:
  Status take(std::span<const std::uint8_t> p) {
    ++sends;
    bytes += p.size();
    last = p;
    return ok();
  }
  channel::RouteTable routes_;
};

class NullContext {
 public:
  NullContext() : inner_(std::make_shared<NullChannel>()) {}
  NullChannel* operator->() const { return inner_.get(); }

 private:
  std::shared_ptr<NullChannel> inner_;
};

template <class B>
Status send_to_wg(const NullContext&, NetPacket<B>&, cipher::Cipher&, const SocketAddr&) {
  return ok();
}
template <class B>
Status send_to_wg_broadcast(const NullContext&, const NetPacket<B>&, cipher::Cipher&,
                            const SocketAddr&) {
  return ok();
}

// A TUN device whose writes only count (no system call), keeping the last packet written.
class CountingDevice final : public tun_tap_device::Device {
 public:
  const std::string& name() const override { return name_; }
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    return Error(std::string("no reads here"));
  }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    ++writes;
    bytes += packet.size();
    last = packet;
    return packet.size();
  }
  Status shutdown() override { return ok(); }

  std::uint64_t writes = 0;
  std::uint64_t bytes = 0;
  std::span<const std::uint8_t> last;

 private:
  std::string name_ = "bench0";
};

// The outgoing path's state of one session.
struct Sender {
  explicit Sender(bool finger, compression::Compressor compressor = compression::Compressor::Lz4)
      : parts{NullContext{},
              ExternalRoute{},
              peer_cipher(finger),
              cipher::Cipher::none(),
              std::make_shared<handle::PeerTable>(),
              compressor,
              false},
        cell(current_device(kSelf)),
        buffer(kBufferLen),
        compressed(kBufferLen) {}

  // One IP packet as the read loop hands it over after the read copied it behind the header.
  Status send(std::span<const std::uint8_t> ip) {
    std::memcpy(buffer.data() + protocol::kHeaderLen, ip.data(), ip.size());
    auto packet = SpanPacket::new_(std::span<std::uint8_t>(buffer));
    auto out = SpanPacket::new_(std::span<std::uint8_t>(compressed));
    (void)packet->set_data_len(protocol::kHeaderLen + ip.size());
    const CurrentDeviceInfo current = cell.load();
    return handle::tun_tap::handle(parts, device, *packet, *out, current);
  }

  TunParts<NullContext> parts;
  CurrentDeviceCell cell;
  CountingDevice device;
  Bytes buffer;
  Bytes compressed;
};

// The host callback and the TUN session of the server handler, which peer data never reaches.
struct NullCallback {
  void success() {}
  void create_tun(const handle::callback::DeviceInfo&) {}
  void connect(const handle::callback::ConnectInfo&) {}
  bool handshake(const handle::callback::HandshakeInfo&) { return true; }
  bool register_(const handle::callback::RegisterInfo&) { return true; }
  void error(const handle::callback::ErrorInfo&) {}
  void peer_client_list(const std::vector<handle::PeerClientInfo>&) {}
  void stop() {}
};
struct NullTunSession {
  Status start(std::shared_ptr<tun_tap_device::Device>, bool) { return ok(); }
  void stop() {}
};

tun_tap_device::DevicePlatform no_devices() {
  return tun_tap_device::DevicePlatform{
      [](const tun_tap_device::DeviceConfig&) -> Result<std::shared_ptr<tun_tap_device::Device>> {
        return Error(std::string("no devices here"));
      },
      [](std::string_view, Ipv4Addr, Ipv4Addr) { return ok(); }};
}

// A channel context over one unbound UDP socket: the peer handler only reads its route table.
channel::ChannelContext quiet_context() {
  std::vector<UniqueFd> sockets;
  sockets.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return *channel::ChannelContext::new_(std::move(sockets), 1, channel::ContextConfig{});
}

// The receive path as the engine builds it for one receiving thread, on the device of kPeer
// with a direct route to kSelf; the TUN device behind the adapter only counts.
struct Receiver {
  using Handler = handle::recv_data::RecvDataHandler<NullCallback, NullTunSession,
                                                     handle::recv_data::NoPunchSender>;

  explicit Receiver(bool finger)
      : context(quiet_context()),
        current(std::make_shared<CurrentDeviceCell>(current_device(kPeer))),
        device(std::make_shared<CountingDevice>()),
        buffer(kBufferLen),
        extend(kBufferLen) {
    adapter.insert(device);
    auto nat_test = nat::NatTest::new_({}, std::nullopt, std::nullopt, {29873}, 29873, false,
                                       nat::PunchModel::All);
    handler.emplace(
        handle::recv_data::ClientPacketHandler<handle::recv_data::NoPunchSender>(
            handle::recv_data::NoPunchSender{},
            handle::recv_data::ClientPacketCore(peer_cipher(finger), nat_test, adapter,
                                                AllowExternalRoute())),
        handle::recv_data::ServerPacketHandler<NullCallback, NullTunSession>(
            handle::recv_data::ServerPacketParts<NullCallback, NullTunSession>{
                cipher::Cipher::none(), handle::BaseConfigInfo{}, nat_test, ExternalRoute(),
                handle::Handshake::new_(std::make_shared<handle::ServerKeySlot>()), current,
                adapter, NullTunSession{}, std::make_shared<handle::PeerTable>(),
                std::make_shared<NullCallback>(), no_devices()}),
        nat_test, current);
    context->route_table().add_route(kSelf, channel::Route::from_key(route_key, 1, 1));
  }

  // One datagram as the UDP listener hands it over after recvfrom filled its buffer.
  void receive(std::span<const std::uint8_t> datagram) {
    std::memcpy(buffer.data(), datagram.data(), datagram.size());
    handler->handle(std::span<std::uint8_t>(buffer).first(datagram.size()),
                    std::span<std::uint8_t>(extend), route_key, context);
  }

  channel::ChannelContext context;
  // kSelf's direct path: a loopback address, so nothing could leave the machine.
  channel::RouteKey route_key{channel::ConnectProtocol::UDP, 0,
                              SocketAddr(Ipv4Addr(127, 0, 0, 1), 29874)};
  handle::SharedCurrentDevice current;
  std::shared_ptr<CountingDevice> device;
  tun_tap_device::DeviceAdapter adapter;
  std::optional<Handler> handler;
  Bytes buffer;
  Bytes extend;
};

struct Case {
  std::size_t size;
  Content content;
};
Case case_of(const benchmark::State& st) {
  return {static_cast<std::size_t>(st.range(0)), static_cast<Content>(st.range(1))};
}

void set_counters(benchmark::State& st, std::uint64_t allocs, std::size_t ip_size,
                  double wire_size) {
  const double n = static_cast<double>(st.iterations());
  st.SetBytesProcessed(
      static_cast<std::int64_t>(st.iterations() * static_cast<benchmark::IterationCount>(ip_size)));
  st.SetItemsProcessed(st.iterations());
  st.counters["allocs_per_pkt"] = static_cast<double>(allocs) / n;
  st.counters["wire_bytes"] = wire_size;
}

void engine_send(benchmark::State& st, bool finger, compression::Compressor compressor) {
  const Case c = case_of(st);
  const Bytes ip = ip_packet(c.size, c.content, kSelf, kPeer);
  Sender sender(finger, compressor);
  NullChannel& channel = *sender.parts.context.operator->();
  if (!sender.send(ip) || channel.sends != 1) {
    st.SkipWithError("the outgoing path did not send the packet");
    return;
  }
  const double wire = static_cast<double>(channel.last.size());
  const std::uint64_t before = allocations();
  for (auto _ : st) {
    auto s = sender.send(ip);
    if (!s) {
      st.SkipWithError(s.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(channel.last.data());
  }
  set_counters(st, allocations() - before, c.size, wire);
}

void engine_recv(benchmark::State& st, bool finger) {
  const Case c = case_of(st);
  const Bytes ip = ip_packet(c.size, c.content, kSelf, kPeer);
  Sender sender(finger);
  if (!sender.send(ip)) {
    st.SkipWithError("could not build the received packet");
    return;
  }
  const Bytes wire(sender.parts.context->last.begin(), sender.parts.context->last.end());
  Receiver receiver(finger);
  const CountingDevice& tun = *receiver.device;
  if (!receiver.context->route_table().route_one(kSelf)) {
    st.SkipWithError("the route of the sender was refused");
    return;
  }
  receiver.receive(wire);
  if (tun.writes != 1 || !std::equal(tun.last.begin(), tun.last.end(), ip.begin(), ip.end())) {
    st.SkipWithError("the incoming path did not deliver the packet as sent");
    return;
  }
  const std::uint64_t writes = tun.writes;
  const std::uint64_t bytes = tun.bytes;
  const std::uint64_t before = allocations();
  std::uint64_t expected = writes;
  for (auto _ : st) {
    receiver.receive(wire);
    // Stops at the first dropped packet instead of logging one error line per iteration.
    if (tun.writes != ++expected) {
      st.SkipWithError("a received packet did not reach the TUN device");
      return;
    }
    benchmark::DoNotOptimize(tun.last.data());
  }
  const std::uint64_t allocs = allocations() - before;
  // The handler drops what it cannot deliver (with a log line): every packet must have arrived.
  const auto n = static_cast<std::uint64_t>(st.iterations());
  if (tun.writes - writes != n || tun.bytes - bytes != n * ip.size()) {
    st.SkipWithError("a received packet did not reach the TUN device");
    return;
  }
  set_counters(st, allocs, c.size, static_cast<double>(wire.size()));
}

// The baseline: bare EVP ChaCha20-Poly1305 over the same IP packet, keyed once.
class BareAead {
 public:
  BareAead() : ctx_(EVP_CIPHER_CTX_new()) {
    std::array<std::uint8_t, 32> key{};
    RAND_bytes(key.data(), key.size());
    EVP_CipherInit_ex2(ctx_, EVP_chacha20_poly1305(), key.data(), nullptr, 1, nullptr);
  }
  ~BareAead() { EVP_CIPHER_CTX_free(ctx_); }
  BareAead(const BareAead&) = delete;
  BareAead& operator=(const BareAead&) = delete;

  bool seal(const std::uint8_t* nonce, std::span<std::uint8_t> data, std::uint8_t* tag) {
    int n = 0;
    std::uint8_t tail[16];
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) == 1 &&
           EVP_CipherUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) ==
               1 &&
           EVP_CipherFinal_ex(ctx_, tail, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  }
  bool open(const std::uint8_t* nonce, std::span<std::uint8_t> data, std::uint8_t* tag) {
    int n = 0;
    std::uint8_t tail[16];
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
           EVP_CipherUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) ==
               1 &&
           EVP_CipherFinal_ex(ctx_, tail, &n) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void openssl_seal(benchmark::State& st) {
  const Case c = case_of(st);
  const Bytes ip = ip_packet(c.size, c.content, kSelf, kPeer);
  BareAead aead;
  Bytes buffer(kBufferLen);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  const std::uint64_t before = allocations();
  for (auto _ : st) {
    std::memcpy(buffer.data(), ip.data(), ip.size());
    if (!aead.seal(nonce.data(), std::span(buffer).first(ip.size()), tag.data())) {
      st.SkipWithError("seal failed");
      return;
    }
    benchmark::DoNotOptimize(tag.data());
  }
  set_counters(st, allocations() - before, c.size, static_cast<double>(c.size + 16));
}

void openssl_open(benchmark::State& st) {
  const Case c = case_of(st);
  const Bytes ip = ip_packet(c.size, c.content, kSelf, kPeer);
  BareAead aead;
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  Bytes sealed = ip;
  if (!aead.seal(nonce.data(), sealed, tag.data())) {
    st.SkipWithError("seal failed");
    return;
  }
  Bytes buffer(kBufferLen);
  const std::uint64_t before = allocations();
  for (auto _ : st) {
    std::memcpy(buffer.data(), sealed.data(), sealed.size());
    if (!aead.open(nonce.data(), std::span(buffer).first(sealed.size()), tag.data())) {
      st.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  set_counters(st, allocations() - before, c.size, static_cast<double>(c.size + 16));
}

// The peer is a loopback socket nobody reads: once its buffer is full the datagrams are dropped
// there, after the send has cost what it costs.
void peer_send(benchmark::State& st, bool held) {
  const Case c = case_of(st);
  const Bytes packet = ip_packet(c.size, c.content, kSelf, kPeer);
  std::vector<UniqueFd> sockets;
  sockets.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const channel::ChannelContext context =
      *channel::ChannelContext::new_(std::move(sockets), 1, channel::ContextConfig{});
  const UniqueFd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddr any(Ipv4Addr(127, 0, 0, 1), 0);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::bind(peer.get(), any.as_sockaddr(), any.len()) != 0 ||
      ::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    st.SkipWithError("no loopback peer socket");
    return;
  }
  const channel::RouteKey key{
      channel::ConnectProtocol::UDP, 0,
      *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len)};
  context->route_table().add_route(kPeer, channel::Route::from_key(key, 1, 1));
  const auto send = [&] {
    if (!context->send_ipv4_by_id(packet, kPeer, kServer, false)) st.SkipWithError("send failed");
  };
  const std::uint64_t before = allocations();
  for (auto _ : st) {
    if (held) {
      const channel::SendBatch batch;
      send();
    } else {
      send();
    }
  }
  set_counters(st, allocations() - before, c.size, static_cast<double>(c.size));
}

void packet_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"size", "random"});
  for (const std::int64_t size : {64, 512, 1400}) {
    for (const std::int64_t content : {kCompressible, kRandom}) b->Args({size, content});
  }
}

BENCHMARK(openssl_seal)->Apply(packet_cases);
BENCHMARK_CAPTURE(engine_send, plain, false, compression::Compressor::Lz4)->Apply(packet_cases);
BENCHMARK_CAPTURE(engine_send, finger, true, compression::Compressor::Lz4)->Apply(packet_cases);
// Compression off: what the send path costs without the LZ4 attempt.
BENCHMARK_CAPTURE(engine_send, nolz4, false, compression::Compressor::None)->Apply(packet_cases);
BENCHMARK(openssl_open)->Apply(packet_cases);
BENCHMARK_CAPTURE(engine_recv, plain, false)->Apply(packet_cases);
BENCHMARK_CAPTURE(engine_recv, finger, true)->Apply(packet_cases);
BENCHMARK_CAPTURE(peer_send, alone, false)->Apply(packet_cases);
BENCHMARK_CAPTURE(peer_send, held, true)->Apply(packet_cases);

}  // namespace
}  // namespace lyr::bench

int main(int argc, char** argv) {
  // Before anything in OpenSSL allocates, so its allocations are counted too.
  const bool hooked = lyr::bench::install_openssl_hook();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("openssl_allocations_counted", hooked ? "yes" : "no");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
