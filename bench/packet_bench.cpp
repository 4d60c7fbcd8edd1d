// Per-packet cost of the engine's data path, side by side with a bare AEAD baseline.
//
//   engine_send    the outgoing path as the TUN read loop runs it after a read: the current-device
//                  snapshot, then tun_handler `handle` (checks, framing, compression decision,
//                  LZ4, ChaCha20-Poly1305, hand-over to the channel context, which is a no-op here)
//                  (variants: plain, finger = with the token's finger tag, nolz4 = compression
//                  off)
//   engine_recv    the incoming path of a peer's IP packet: decrypt, extension tail (LZ4), the
//                  IPv4 checks and the delivery decision, ready for the TUN write (a no-op here)
//   openssl_seal / openssl_open
//                  bare EVP ChaCha20-Poly1305 of the same IP packet, context keyed once
//
// Every benchmark first copies its input into the working buffer (the paths work in place), so
// that copy is in the baseline as well. Arguments: IP packet size, content (0 compressible text,
// 1 random bytes). bench/packet_ratio.py runs this binary and prints engine ÷ baseline.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "channel/route_table.hpp"
#include "cipher/cipher.hpp"
#include "compression/extension_tail.hpp"
#include "handle/current_device.hpp"
#include "handle/tun_tap/tun_handler.hpp"
#include "packet/ipv4_packet.hpp"
#include "protocol/net_packet.hpp"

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

// A TUN device whose writes only count.
class NullDevice final : public tun_tap_device::Device {
 public:
  const std::string& name() const override { return name_; }
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    return Error(std::string("no reads here"));
  }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    ++writes;
    return packet.size();
  }
  Status shutdown() override { return ok(); }

  std::uint64_t writes = 0;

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
  NullDevice device;
  Bytes buffer;
  Bytes compressed;
};

// The incoming path's state of one receiving thread: its peer cipher and 64 KiB scratch buffer.
struct Receiver {
  explicit Receiver(bool finger)
      : cipher(peer_cipher(finger)),
        current(current_device(kPeer)),
        buffer(kBufferLen),
        extend(kBufferLen) {}

  // One received overlay packet: decrypt, undo compression, check the IPv4 packet and decide
  // on delivery as the peer handler does for IpTurn/Ipv4Data.
  Status receive(std::span<const std::uint8_t> wire) {
    std::memcpy(buffer.data(), wire.data(), wire.size());
    LYR_TRY_ASSIGN(auto packet,
                   SpanPacket::new_(std::span<std::uint8_t>(buffer).first(wire.size())));
    LYR_TRY(cipher.decrypt_ipv4(packet));
    auto ext = SpanPacket::new_(std::span<std::uint8_t>(extend));
    LYR_TRY_ASSIGN(const bool decompressed, compression::handle_extension_tail(packet, *ext));
    SpanPacket& in = decompressed ? *ext : packet;
    if (in.protocol() != protocol::Protocol::IpTurn ||
        in.transport_protocol() != protocol::ip_turn::Ipv4Data) {
      return Error(std::string("not ip data"));
    }
    LYR_TRY_ASSIGN(auto ip, packet::IpV4Packet<std::uint8_t>::new_(in.payload_mut()));
    const Ipv4Addr destination = ip.destination_ip();
    if (destination == in.destination() || destination.is_broadcast() ||
        destination.is_multicast() || destination == current.broadcast_ip ||
        destination == Ipv4Addr()) {
      LYR_TRY(device.write(ip.buffer()));
      delivered = ip.buffer();
      return ok();
    }
    return Error(std::string("not for this device"));
  }

  cipher::Cipher cipher;
  CurrentDeviceInfo current;
  NullDevice device;
  Bytes buffer;
  Bytes extend;
  std::span<const std::uint8_t> delivered;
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
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * ip_size));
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
  if (auto s = receiver.receive(wire);
      !s ||
      !std::equal(receiver.delivered.begin(), receiver.delivered.end(), ip.begin(), ip.end())) {
    st.SkipWithError("the incoming path did not deliver the packet as sent");
    return;
  }
  const std::uint64_t before = allocations();
  for (auto _ : st) {
    auto s = receiver.receive(wire);
    if (!s) {
      st.SkipWithError(s.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(receiver.delivered.data());
  }
  set_counters(st, allocations() - before, c.size, static_cast<double>(wire.size()));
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
