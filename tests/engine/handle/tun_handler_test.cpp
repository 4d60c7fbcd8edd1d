// The outgoing path, one packet at a time: what leaves through the channel context (checked by
// opening it with the Python oracle, as the peer or the server would), what is answered into the
// device, and what is dropped.

#include "handle/tun_tap/tun_handler.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "compression/lz4_compressor.hpp"
#include "tests/engine/handle/tun_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tun_tap_device/socketpair_device.hpp"

namespace lyr::handle::tun_tap::test {
namespace {

using compression::Compressor;

const SocketAddr kServer(Ipv4Addr(127, 0, 0, 1), 29872);
const Ipv4Addr kSelf = Ipv4Addr(172, 23, 0, 2);
const Ipv4Addr kGateway = Ipv4Addr(172, 23, 0, 1);
const Ipv4Addr kPeer = Ipv4Addr(172, 23, 0, 3);
const Ipv4Addr kBroadcast = Ipv4Addr(172, 23, 0, 255);

// Status 0 is an online peer and 1 an offline one, so the defaults describe an online peer without
// WireGuard.
PeerDeviceInfo peer(Ipv4Addr address, std::uint8_t status = 0, bool wireguard = false) {
  PeerDeviceInfo p;
  p.name = fmt::format("peer{}", address.octets()[3]);
  p.virtual_ip = address;
  p.status = status;
  p.wireguard = wireguard;
  return p;
}

// Each peer's direct path, told apart by its port.
channel::RouteKey direct_key(Ipv4Addr address) {
  // kPeer, with last octet 3, gets port 40003. The last octet alone picks the port, which keeps
  // the keys distinct as long as the peers share one /24.
  return channel::RouteKey{
      channel::ConnectProtocol::UDP, 0,
      SocketAddr(Ipv4Addr(127, 0, 0, 1), static_cast<std::uint16_t>(40000 + address.octets()[3]))};
}

// Drives handle() directly, without a read loop. Packets for the network end up in the recording
// context, and answers for the local system come out at the other end of a socket pair. Tests
// change parts_ and current_ between sends to alter the settings, and the same record of sent
// packets keeps growing until the context is replaced.
class TunHandlerTest : public ::testing::Test {
 protected:
  TunHandlerTest()
      : parts_{RecordingContext{},
               ExternalRoute{},
               peer_cipher(),
               server_cipher(),
               std::make_shared<PeerTable>(),
               Compressor::Lz4,
               false},
        current_(CurrentDeviceInfo::new0(kServer)),
        buffer_(kBufferLen),
        compressed_buffer_(kBufferLen) {
    // update() also sets the status to Connected, so relaying through the server is allowed from
    // the start. Tests that want it off set Connecting themselves.
    current_.update(kSelf, Ipv4Addr(255, 255, 255, 0), kGateway);
  }

  void SetUp() override {
    auto pair = tun_tap_device::SocketpairDevice::new_();
    ASSERT_TRUE(pair) << pair.error().to_string();
    device_ = std::move(pair->device);
    device_peer_ = std::move(pair->peer);
  }

  // As the read loop does: the IP packet at offset 12 of the same buffers every time.
  Status send(const Bytes& ip_packet) {
    // The buffers are not cleared between calls, so header bytes and payload of the previous
    // packet are still there. The handler has to set each header field itself, which lets a test
    // catch a flag that was left over.
    std::copy(ip_packet.begin(), ip_packet.end(), buffer_.begin() + protocol::kHeaderLen);
    auto packet = *SpanPacket::new_(std::span<std::uint8_t>(buffer_));
    auto compressed = *SpanPacket::new_(std::span<std::uint8_t>(compressed_buffer_));
    // The buffer is larger than the packet. Without this length the handler would take the stale
    // bytes behind the packet for data.
    EXPECT_TRUE(packet.set_data_len(protocol::kHeaderLen + ip_packet.size()));
    return handle(parts_, *device_, packet, compressed, current_);
  }

  // The table contents are replaced, while routes are added to those the context already has.
  // Without routes the peers are known but cannot be reached directly.
  void add_peers(const std::vector<PeerDeviceInfo>& peers, bool with_routes) {
    parts_.peer_table->replace(1, peers);
    if (!with_routes) return;
    for (const auto& p : peers) {
      parts_.context->route_table().add_route(
          p.virtual_ip, channel::Route::from_key(direct_key(p.virtual_ip), 1, 10));
    }
  }

  std::vector<Sent> sent() const { return parts_.context->sent(); }

  // What the device's other end received, without waiting.
  std::vector<Bytes> device_received() {
    std::vector<Bytes> out;
    for (;;) {
      // An IP packet is at most 65535 bytes long, so a message is not cut short here.
      Bytes b(70000);
      const ssize_t n = ::recv(device_peer_.get(), b.data(), b.size(), MSG_DONTWAIT);
      // With MSG_DONTWAIT an empty queue gives a negative result, which ends the loop. Call this
      // after send(), when the answer has already been written.
      if (n < 0) return out;
      b.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(b));
    }
  }

  TunParts<RecordingContext> parts_;
  CurrentDeviceInfo current_;
  std::unique_ptr<tun_tap_device::SocketpairDevice> device_;
  UniqueFd device_peer_;
  Bytes buffer_;
  Bytes compressed_buffer_;
};

// Builds the 12-byte overlay header a test expects: four fixed bytes, then the source at offset 4
// and the destination at offset 8. In byte0 the low 2 is the version; 0x80 means encrypted, 0x40
// gateway and 0x20 compressed.
Bytes header(std::uint8_t byte0, Ipv4Addr source, Ipv4Addr destination) {
  Bytes h = {byte0, 4, 4, 0x66};
  h.resize(12);
  source.write_to(h.data() + 4);
  destination.write_to(h.data() + 8);
  return h;
}

TEST_F(TunHandlerTest, MalformedPacketsAreDroppedWithoutLogOrError) {
  // The smallest IPv4 header has 20 bytes, so 19 is one too few.
  Bytes short_packet = ipv4(kUdp, kSelf, kPeer, Bytes(8));
  short_packet.resize(19);
  Bytes ipv6(40);
  ipv6[0] = 0x60;
  Bytes long_header = ipv4(kUdp, kSelf, kPeer, Bytes(20));  // 40 bytes, IHL says 60
  // The low four bits count the header in words of 4 bytes: 0xF is 15 words or 60 bytes, more than
  // the 40 present.
  long_header[0] = 0x4F;
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {{"19 bytes", short_packet}, {"IPv6", ipv6}, {"IHL past the end", long_header}};
  for (const auto& c : cases) {
    lyr::test::LogCapture logs;
    EXPECT_TRUE(send(c.packet)) << c.name;
    EXPECT_TRUE(logs.lines().empty()) << c.name;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(device_received().empty());
}

TEST_F(TunHandlerTest, PingOfTheOwnAddressIsAnsweredIntoTheDevice) {
  // The checksum adds up 16-bit words, so an odd length makes the last byte count as a word padded
  // with zero.
  const Bytes request = ipv4(kIcmp, kSelf, kSelf, icmp(8, 37));  // odd length on purpose
  ASSERT_TRUE(send(request));
  const auto replies = device_received();
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& reply = replies[0];
  ASSERT_EQ(reply.size(), request.size());
  // The IP header takes 20 bytes, so this is the ICMP type. Bytes 20 to 23 hold type, code and
  // checksum and may differ from the request, which is why the comparison below starts at 24.
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(Ipv4Addr::from_octets(reply.data() + 12), kSelf);
  EXPECT_EQ(Ipv4Addr::from_octets(reply.data() + 16), kSelf);
  // Everything else is the request's: identifier, sequence and data.
  EXPECT_TRUE(std::equal(reply.begin() + 24, reply.end(), request.begin() + 24));
  const auto sums = ask_oracle("checksums", {nlohmann::json{{"ip", to_hex(reply)}}});
  ASSERT_EQ(sums.size(), 1u);
  // Summing over data that includes its own correct checksum gives 0, so no expected value has to
  // be worked out.
  EXPECT_EQ(sums[0]["header"], 0) << "IPv4 header checksum";
  EXPECT_EQ(sums[0]["icmp"], 0) << "ICMP checksum";
  EXPECT_TRUE(sent().empty());
}

TEST_F(TunHandlerTest, OtherTrafficToTheOwnAddressIsDropped) {
  EXPECT_TRUE(send(ipv4(kUdp, kSelf, kSelf, Bytes(30, 1))));
  EXPECT_TRUE(send(ipv4(kIcmp, kSelf, kSelf, icmp(0))));  // an echo reply is not answered
  // An echo request cut off inside its 8-byte ICMP header is an error to the caller, unlike a
  // malformed IP packet, which is dropped with an ok status.
  auto truncated = send(ipv4(kIcmp, kSelf, kSelf, Bytes{8, 0, 0, 0}));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), ErrorKind::InvalidData);
  EXPECT_TRUE(device_received().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(TunHandlerTest, GatewayPingGoesToTheServerWithTheServerCipher) {
  const Bytes ping = ipv4(kIcmp, kSelf, kGateway, icmp(8));
  ASSERT_TRUE(send(ping));
  // Of the traffic to the gateway address only the ping is sent on; this TCP packet leaves no
  // record, so the entry after the ping belongs to to_peer.
  ASSERT_TRUE(send(ipv4(kTcp, kSelf, kGateway, Bytes(40, 2))));  // dropped
  // This packet reuses the buffer that just held the gateway ping. Its first byte must come out as
  // 0x82 and not 0xC2, so the 0x40 flag has to be cleared again.
  const Bytes to_peer = ipv4(kUdp, kSelf, kPeer, Bytes(30, 3));
  ASSERT_TRUE(send(to_peer));

  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].kind, Sent::Kind::Default);
  EXPECT_EQ(s[0].server, kServer);
  EXPECT_EQ(s[1].kind, Sent::Kind::ById);
  const auto answers =
      ask_oracle("open", {server_case(s[0].bytes), peer_case(s[0].bytes), peer_case(s[1].bytes)});
  const auto gateway = opened(answers[0]);
  ASSERT_EQ(gateway.error, "");
  EXPECT_EQ(gateway.header, header(0xC2, kSelf, kGateway));  // encrypted, gateway, version 2
  EXPECT_EQ(gateway.payload, ping);
  EXPECT_NE(opened(answers[1]).error, "") << "the peer cipher must not open a gateway ping";
  const auto next = opened(answers[2]);
  ASSERT_EQ(next.error, "");
  EXPECT_EQ(next.header, header(0x82, kSelf, kPeer)) << "no gateway flag left over";
  EXPECT_EQ(next.payload, to_peer);
}

TEST_F(TunHandlerTest, UnicastGoesByIdAndMayBeRelayedOnlyWhenConnected) {
  const Bytes packet = ipv4(kUdp, kSelf, kPeer, Bytes(50, 4));
  ASSERT_TRUE(send(packet));
  // The packet still goes out by peer address while connecting; the status changes only whether it
  // may be relayed.
  current_.status = ConnectionStatus::Connecting;
  ASSERT_TRUE(send(packet));

  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  for (const auto& x : s) {
    EXPECT_EQ(x.kind, Sent::Kind::ById);
    EXPECT_EQ(x.peer, kPeer);
    EXPECT_EQ(x.server, kServer);
  }
  EXPECT_TRUE(s[0].relay);
  EXPECT_FALSE(s[1].relay);
  const auto o = opened(ask_oracle("open", {peer_case(s[0].bytes)})[0]);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.header, header(0x82, kSelf, kPeer));
  EXPECT_FALSE(o.compressed);
  EXPECT_EQ(o.payload, packet);
  // ChaCha20-Poly1305 without finger: tag 16 and random word 4 behind the payload.
  EXPECT_EQ(s[0].bytes.size(), 12 + packet.size() + 20);
}

// Two conditions decide: the overlay packet must have at least 128 bytes, and the result must be
// enough shorter. The data of 95 bytes gives 12 + 20 + 95 = 127 and stays plain, while 96 gives
// 128 and is compressed.
TEST_F(TunHandlerTest, CompressionOnlyWhereItPays) {
  struct Case {
    const char* name;
    Compressor setting;
    Bytes data;  // behind a 20-byte IP header
    bool compressed;
  };
  const Case cases[] = {
      {"127-byte overlay packet", Compressor::Lz4, repetitive(95), false},
      {"128-byte overlay packet", Compressor::Lz4, repetitive(96), true},
      {"large and repetitive", Compressor::Lz4, repetitive(1380), true},
      {"setting None", Compressor::None, repetitive(1380), false},
      {"incompressible", Compressor::Lz4, noise(1380), false},
  };
  for (const auto& c : cases) {
    parts_.compressor = c.setting;
    const Bytes packet = ipv4(kUdp, kSelf, kPeer, c.data);
    ASSERT_TRUE(send(packet)) << c.name;
    // The record grows with each case, so only its last entry belongs to the packet just sent.
    const auto s = sent();
    ASSERT_FALSE(s.empty());
    const auto o = opened(ask_oracle("open", {peer_case(s.back().bytes)})[0]);
    ASSERT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.compressed, c.compressed) << c.name;
    // 0xA2 is 0x82 with the compression flag 0x20 added. The payload must equal the original
    // packet in both forms.
    EXPECT_EQ(o.header, header(c.compressed ? 0xA2 : 0x82, kSelf, kPeer)) << c.name;
    EXPECT_EQ(o.payload, packet) << c.name;
    if (c.compressed) {
      // The compressed packet has to beat the plain one even though its own size includes the 20
      // bytes that encryption adds.
      EXPECT_LT(s.back().bytes.size(), 12 + packet.size()) << c.name;
    }
  }
}

// The LZ4 block size of `bytes`, by liblz4 itself.
// The block LZ4 makes of `bytes` at the setting the engine picks for them.
std::size_t lz4_size(const Bytes& bytes) {
  // A buffer of LZ4_compressBound bytes is large enough for incompressible input too, so the call
  // cannot fail for lack of room.
  std::vector<char> out(
      static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
  // The acceleration changes the block size. It must be the value the engine would choose, or the
  // block measured here would differ from the one in the sent packet.
  return static_cast<std::size_t>(LZ4_compress_fast(
      reinterpret_cast<const char*>(bytes.data()), out.data(), static_cast<int>(bytes.size()),
      static_cast<int>(out.size()), compression::detail::lz4_acceleration(bytes)));
}

// An IP packet of `len` bytes whose LZ4 block is exactly `block` bytes long, if one is found.
std::optional<Bytes> packet_with_block(std::size_t len, std::size_t block) {
  for (std::uint32_t seed = 1; seed < 20; ++seed) {
    // Writing the condition as plain + 20 <= len keeps len - 20 - plain below from wrapping
    // around, since the sizes are unsigned.
    for (std::size_t plain = 0; plain + 20 <= len; ++plain) {
      Bytes data = repetitive(plain);
      // Noise of 64 symbols: LZ4 finds nothing in it either, yet it is not as varied as random
      // bytes, so the block sizes step one by one as the repetitive part grows.
      Bytes rest = noise(len - 20 - plain, seed);
      for (auto& x : rest) x = static_cast<std::uint8_t>('0' + (x & 63));
      data.insert(data.end(), rest.begin(), rest.end());
      Bytes packet = ipv4(kUdp, kSelf, kPeer, data);
      // The block covers the whole IP packet with its header, because that is what the engine
      // compresses.
      if (lz4_size(packet) == block) return packet;
    }
  }
  return std::nullopt;
}

TEST_F(TunHandlerTest, CompressedPacketMustBeMoreThanSixteenBytesShorter) {
  // Overlay length uncompressed: 12 + len; compressed: 12 + block + 4 (the tail).
  const std::size_t len = 400;
  // Uncompressed the overlay packet has 412 bytes. A block of 380 makes 12 + 380 + 4 = 396, which
  // saves exactly 16 and is sent plain; a block of 379 makes 395, saves 17 and is sent compressed.
  const auto exactly_16 = packet_with_block(len, len - 20);
  const auto by_17 = packet_with_block(len, len - 21);
  ASSERT_TRUE(exactly_16 && by_17) << "no packet with the wanted LZ4 block size";
  ASSERT_TRUE(send(*exactly_16));
  ASSERT_TRUE(send(*by_17));
  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  const auto answers = ask_oracle("open", {peer_case(s[0].bytes), peer_case(s[1].bytes)});
  const auto equal_saving = opened(answers[0]);
  const auto more_saving = opened(answers[1]);
  ASSERT_EQ(equal_saving.error, "");
  ASSERT_EQ(more_saving.error, "");
  EXPECT_FALSE(equal_saving.compressed);
  EXPECT_EQ(equal_saving.payload, *exactly_16);
  EXPECT_TRUE(more_saving.compressed);
  EXPECT_EQ(more_saving.payload, *by_17);
}

TEST_F(TunHandlerTest, OutsideTheVirtualNetworkOnlyThroughAnExternalRoute) {
  const Ipv4Addr outside(10, 9, 9, 9);
  const Bytes packet = ipv4(kUdp, kSelf, outside, Bytes(30, 5));

  ASSERT_TRUE(send(packet));  // no route at all
  // The route must lead to another device: with the own address as next hop the packet is dropped,
  // just as without a route.
  parts_.external_route =
      ExternalRoute::new_({{Ipv4Addr(10, 9, 0, 0), Ipv4Addr(255, 255, 0, 0), kSelf}});
  ASSERT_TRUE(send(packet));  // the next hop is the sender itself
  EXPECT_TRUE(sent().empty());

  parts_.external_route =
      ExternalRoute::new_({{Ipv4Addr(10, 9, 0, 0), Ipv4Addr(255, 255, 0, 0), kPeer}});
  ASSERT_TRUE(send(packet));
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, Sent::Kind::ById);
  EXPECT_EQ(s[0].peer, kPeer);
  const auto o = opened(ask_oracle("open", {peer_case(s[0].bytes)})[0]);
  ASSERT_EQ(o.error, "");
  // The overlay header names the next hop, kPeer, while the IP packet inside still names 10.9.9.9.
  EXPECT_EQ(o.header, header(0x82, kSelf, kPeer));
  EXPECT_EQ(o.payload, packet) << "the IP packet keeps its own destination";
}

TEST_F(TunHandlerTest, MulticastAndBroadcastTakeTheBroadcastPath) {
  add_peers({peer(kPeer)}, true);
  const struct {
    Ipv4Addr destination;
    Ipv4Addr header_destination;
  } cases[] = {
      {Ipv4Addr(224, 0, 0, 251), Ipv4Addr::broadcast()},
      {Ipv4Addr::broadcast(), Ipv4Addr::broadcast()},
      {kBroadcast, kBroadcast},
  };
  for (const auto& c : cases) {
    const Bytes packet = ipv4(kUdp, kSelf, c.destination, Bytes(30, 6));
    ASSERT_TRUE(send(packet));
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u) << c.destination.to_string();
    EXPECT_EQ(s[0].kind, Sent::Kind::ByKey);
    EXPECT_EQ(s[0].key, direct_key(kPeer));
    const auto o = opened(ask_oracle("open", {peer_case(s[0].bytes)})[0]);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.header, header(0x82, kSelf, c.header_destination)) << c.destination.to_string();
    EXPECT_EQ(o.payload, packet);
    // A fresh context empties the record, so the next case can again expect one entry. The routes
    // go with the old context and have to be added anew.
    parts_.context = RecordingContext{};
    add_peers({peer(kPeer)}, true);
  }
}

std::vector<PeerDeviceInfo> numbered_peers(int n) {
  std::vector<PeerDeviceInfo> peers;
  for (int i = 0; i < n; ++i)
    peers.push_back(peer(Ipv4Addr(172, 23, 0, static_cast<std::uint8_t>(10 + i))));
  return peers;
}

// At most nine peers are sent to directly. The remaining three are left to the server, which gets
// one extra packet with the addresses already reached and the broadcast itself.
TEST_F(TunHandlerTest, BroadcastToTwelvePeersSendsNineAndAsksTheServerToRelay) {
  add_peers(numbered_peers(12), true);
  const Bytes packet = ipv4(kUdp, kSelf, Ipv4Addr::broadcast(), Bytes(40, 7));
  ASSERT_TRUE(send(packet));

  const auto s = sent();
  ASSERT_EQ(s.size(), 10u);
  // Which nine of the twelve are chosen is not fixed here, so the ports are mapped back to
  // addresses and the list in the relay is compared with the peers really reached.
  std::map<std::uint16_t, Ipv4Addr> by_port;
  for (const auto& p : numbered_peers(12))
    by_port[direct_key(p.virtual_ip).addr.port()] = p.virtual_ip;
  std::vector<Ipv4Addr> reached;
  for (std::size_t i = 0; i < 9; ++i) {
    ASSERT_EQ(s[i].kind, Sent::Kind::ByKey);
    EXPECT_EQ(s[i].bytes, s[0].bytes) << "every peer gets the same packet";
    reached.push_back(by_port.at(s[i].key.addr.port()));
  }
  ASSERT_EQ(s[9].kind, Sent::Kind::Default);
  EXPECT_EQ(s[9].server, kServer);

  // There are two layers: the server cipher opens the relay packet, and the broadcast carried
  // inside stays encrypted with the peer cipher.
  const auto answers = ask_oracle("open", {server_case(s[9].bytes), peer_case(s[0].bytes)});
  const auto relay = opened(answers[0]);
  ASSERT_EQ(relay.error, "");
  Bytes relay_header = {0xC2, 4, 201, 0xFF};
  relay_header.resize(12);
  kSelf.write_to(relay_header.data() + 4);
  Ipv4Addr::broadcast().write_to(relay_header.data() + 8);
  EXPECT_EQ(relay.header, relay_header);
  // One count byte and nine addresses of 4 bytes come first, 37 bytes in all, so the carried
  // packet starts at offset 37.
  ASSERT_EQ(relay.payload.size(), 1 + 4 * 9 + s[0].bytes.size());
  EXPECT_EQ(relay.payload[0], 9);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(Ipv4Addr::from_octets(relay.payload.data() + 1 + 4 * i), reached[i]) << i;
  }
  EXPECT_TRUE(std::equal(s[0].bytes.begin(), s[0].bytes.end(), relay.payload.begin() + 37))
      << "the relay carries the broadcast packet as the peers got it";
  EXPECT_EQ(opened(answers[1]).payload, packet);
}

TEST_F(TunHandlerTest, IncompleteBroadcastIsRelayedOnlyWhenConnected) {
  add_peers(numbered_peers(12), true);
  current_.status = ConnectionStatus::Connecting;
  ASSERT_TRUE(send(ipv4(kUdp, kSelf, Ipv4Addr::broadcast(), Bytes(40, 7))));
  const auto s = sent();
  // The nine direct sends still happen; only the tenth packet, the one for the server, is missing.
  ASSERT_EQ(s.size(), 9u);
  for (const auto& x : s) EXPECT_EQ(x.kind, Sent::Kind::ByKey);
}

TEST_F(TunHandlerTest, FailedDirectSendLeavesThePeerToTheRelay) {
  const auto peers = numbered_peers(3);
  add_peers(peers, true);
  // Three peers are below the limit of nine, so without this refusal no relay would be needed.
  parts_.context->refuse(direct_key(peers[1].virtual_ip));
  ASSERT_TRUE(send(ipv4(kUdp, kSelf, kBroadcast, Bytes(40, 8))));
  const auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  ASSERT_EQ(s[2].kind, Sent::Kind::Default);
  const auto relay = opened(ask_oracle("open", {server_case(s[2].bytes)})[0]);
  ASSERT_EQ(relay.error, "");
  // The two addresses read below end at byte 1 + 2 * 4 = 9.
  ASSERT_GE(relay.payload.size(), 9u);
  EXPECT_EQ(relay.payload[0], 2);
  std::vector<Ipv4Addr> listed = {Ipv4Addr::from_octets(relay.payload.data() + 1),
                                  Ipv4Addr::from_octets(relay.payload.data() + 5)};
  // The refused peer must not be listed, because the list names the peers that already have the
  // packet.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), peers[1].virtual_ip), 0);
}

TEST_F(TunHandlerTest, BroadcastWithoutOnlinePeersSendsNothing) {
  const struct {
    const char* name;
    std::vector<PeerDeviceInfo> peers;
  } cases[] = {
      {"empty table", {}},
      {"all offline", {peer(Ipv4Addr(172, 23, 0, 10), 1), peer(Ipv4Addr(172, 23, 0, 11), 1)}},
      {"only WireGuard peers", {peer(Ipv4Addr(172, 23, 0, 10), 0, true)}},
  };
  for (const auto& c : cases) {
    // Routes are added for the offline and WireGuard peers as well, so the silence comes from
    // their state and not from a missing path. The WireGuard case relies on allow_wire_guard being
    // false.
    add_peers(c.peers, true);
    ASSERT_TRUE(send(ipv4(kUdp, kSelf, Ipv4Addr::broadcast(), Bytes(40, 9)))) << c.name;
    EXPECT_TRUE(sent().empty()) << c.name;
  }
}

TEST_F(TunHandlerTest, BroadcastWithoutDirectRoutesGoesToTheServerAsItIs) {
  add_peers(numbered_peers(2), false);
  const Bytes packet = ipv4(kUdp, kSelf, Ipv4Addr::broadcast(), Bytes(40, 10));
  ASSERT_TRUE(send(packet));
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, Sent::Kind::Default);
  const auto o = opened(ask_oracle("open", {peer_case(s[0].bytes)})[0]);
  ASSERT_EQ(o.error, "");
  // With nobody reached directly there is no list to send along, so the server gets the ordinary
  // broadcast packet under the peer cipher, without the gateway flag.
  EXPECT_EQ(o.header, header(0x82, kSelf, Ipv4Addr::broadcast()));
  EXPECT_EQ(o.payload, packet);
}

TEST_F(TunHandlerTest, WireGuardPeersOnlyWhenAllowed) {
  const Ipv4Addr wg(172, 23, 0, 3), offline(172, 23, 0, 4), plain(172, 23, 0, 5);
  add_peers({peer(wg, 0, true), peer(offline, 1), peer(plain)}, true);
  // 500 repetitive bytes would be compressed on the ordinary path, so finding them unchanged shows
  // that this step was skipped.
  const Bytes to_wg = ipv4(kUdp, kSelf, wg, repetitive(500));
  const Bytes to_offline = ipv4(kUdp, kSelf, offline, Bytes(30, 11));
  const Bytes to_plain = ipv4(kUdp, kSelf, plain, Bytes(30, 12));
  const Bytes to_all = ipv4(kUdp, kSelf, Ipv4Addr::broadcast(), Bytes(30, 13));

  parts_.allow_wire_guard = true;
  for (const auto* p : {&to_wg, &to_offline, &to_plain, &to_all}) ASSERT_TRUE(send(*p));
  auto s = sent();
  // The four packets do not map one to one to the four records: the one for the offline peer is
  // dropped, and the broadcast is recorded twice, once for WireGuard and once for the ordinary
  // peer.
  ASSERT_EQ(s.size(), 4u);
  // Handed over as read: neither compressed nor encrypted.
  EXPECT_EQ(s[0].kind, Sent::Kind::Wg);
  Bytes expected = header(0x02, kSelf, wg);
  expected.insert(expected.end(), to_wg.begin(), to_wg.end());
  EXPECT_EQ(s[0].bytes, expected);
  EXPECT_EQ(s[1].kind, Sent::Kind::ById);
  EXPECT_EQ(s[1].peer, plain);
  EXPECT_EQ(s[2].kind, Sent::Kind::WgBroadcast);
  expected = header(0x02, kSelf, Ipv4Addr::broadcast());
  expected.insert(expected.end(), to_all.begin(), to_all.end());
  EXPECT_EQ(s[2].bytes, expected);
  EXPECT_EQ(s[3].kind, Sent::Kind::ByKey);
  EXPECT_EQ(s[3].key, direct_key(plain));

  parts_.context = RecordingContext{};
  // With the setting off, both packets take the ordinary path by address, even the one for the
  // offline peer that was dropped above.
  parts_.allow_wire_guard = false;
  for (const auto* p : {&to_wg, &to_offline}) ASSERT_TRUE(send(*p));
  s = sent();
  ASSERT_EQ(s.size(), 2u) << "without WireGuard the peer table is not asked";
  EXPECT_EQ(s[0].kind, Sent::Kind::ById);
  EXPECT_EQ(s[0].peer, wg);
  EXPECT_EQ(s[1].kind, Sent::Kind::ById);
  EXPECT_EQ(s[1].peer, offline);
}

}  // namespace
}  // namespace lyr::handle::tun_tap::test
