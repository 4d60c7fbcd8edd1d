// The peer packet handler: answers on the path a packet came by, learns and measures routes,
// delivers IP packets to the TUN device with the out_ips filter, answers pings of our own
// address itself, and hands a peer's punch info to the punch threads.

#include <gtest/gtest.h>

#include <atomic>

#include "handle/recv_data/client_packet_handler.hpp"
#include "proto/message.pb.h"
#include "recv_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tun_tap_device/socketpair_device.hpp"

namespace lyr::handle::recv_data::test {
namespace {

// Feeds overlay packets from kPeer to the handler and looks at each place where an effect can
// show: the peer's socket, the route table, the far end of the TUN device and the recorded punch
// jobs. PeerFixture puts the handler between these ends, with a clock the tests can set. The route
// key given to handle says which path a packet came by, and answers are expected on that path.
// Plain packets are used nearly throughout; the last test adds real encryption and compression.
const Ipv4Addr kBehind(192, 168, 50, 7);  // a host in a network behind this device
// These ports belong to the engine's own sockets on kBehind, which the fixture also gives as this
// device's local address. A packet for kBehind at one of them must not reach the TUN device, even
// when that network is offered.
constexpr std::uint16_t kOwnUdpPort = 40001;
constexpr std::uint16_t kOwnTcpPort = 40002;

struct PunchJob {
  // True when the peer's message was no reply, so the peer opened the exchange; false when it
  // answered ours.
  bool request;
  Ipv4Addr peer;
  nat::NatInfo info;
};

// The punch threads' side: records every job, takes them when told to.
struct PunchRecord {
  // Guards the record while send runs. The tests read the jobs without it, after handle has
  // returned.
  std::mutex mutex;
  std::vector<PunchJob> jobs;
  // False acts like a punch queue whose thread is busy: the job is refused.
  bool accept = false;
};
// The record sits behind a shared pointer, so a copy of the sender still writes to the jobs that
// the test sees through f.punch.
struct RecordingPunchSender {
  std::shared_ptr<PunchRecord> record = std::make_shared<PunchRecord>();
  bool send(bool request, Ipv4Addr peer, nat::NatInfo info) const {
    std::lock_guard lock(record->mutex);
    record->jobs.push_back(PunchJob{request, peer, std::move(info)});
    // Refused jobs are recorded too, so a test can tell a job that was turned down from one never
    // offered.
    return record->accept;
  }
};
static_assert(PunchJobSender<RecordingPunchSender>);
static_assert(PunchJobSender<NoPunchSender>);

CurrentDeviceInfo own_device() {
  CurrentDeviceInfo info;
  info.update(kOwn, kMask, kGateway);
  return info;
}

struct PeerFixture {
  // With with_device false the adapter stays empty and tun_peer is left unset, which is how the
  // "not tun device" error is reached.
  explicit PeerFixture(channel::UseChannelType policy = channel::UseChannelType::All,
                       std::vector<Ipv4Network> out_ips = {},
                       cipher::Cipher peer_cipher = cipher::Cipher::none(), bool with_device = true)
      : context(policy) {
    if (with_device) {
      auto pair = tun_tap_device::SocketpairDevice::new_();
      EXPECT_TRUE(pair.ok());
      // The pair is split: the handler writes to the device in the adapter, and the test reads the
      // same packets from the end kept here.
      tun_peer = std::move(pair->peer);
      adapter.insert(std::shared_ptr<tun_tap_device::Device>(std::move(pair->device)));
    }
    // The handler draws on this for two things: the punch info it answers with, and the own ports
    // it keeps away from the TUN device.
    auto nat_test = nat::NatTest::new_({}, kBehind, std::nullopt, {kOwnUdpPort}, kOwnTcpPort, false,
                                       nat::PunchModel::All);
    // The clock lambda holds its own shared pointer to the value, so a store to clock_ms after
    // construction is seen by the next packet.
    ClientPacketCore core(std::move(peer_cipher), std::move(nat_test), adapter,
                          AllowExternalRoute::new_(std::move(out_ips)),
                          [clock = clock_ms] { return clock->load(); });
    handler.emplace(punch, std::move(core));
  }

  // Runs one packet through the handler. The packet is a view of the caller's bytes, not a copy,
  // so the buffer has to be writable and may hold something else afterwards; tests with a constant
  // case copy it first. Bytes that do not even parse as a packet come back as an error, just like
  // an error of the handler.
  Status handle(Bytes& bytes, const channel::RouteKey& key) {
    auto packet = SpanPacket::new_(std::span<std::uint8_t>(bytes));
    if (!packet) return std::move(packet).error();
    // New for each call, so nothing carries over between packets; 65536 bytes exceed the 65535 an
    // IPv4 packet can have.
    std::vector<std::uint8_t> extend(65536);
    return handler->handle(*packet, extend, key, *context, current);
  }
  // The path is the peer's own socket, so f.peer.recv sees whatever the handler answers.
  Status handle(Bytes& bytes) { return handle(bytes, LoopbackContext::key_from(peer.addr())); }

  std::vector<Bytes> tun_packets() const { return read_device(tun_peer.get()); }

  LoopbackContext context;
  UdpEndpoint peer;
  tun_tap_device::DeviceAdapter adapter;
  UniqueFd tun_peer;
  RecordingPunchSender punch;
  std::shared_ptr<std::atomic<std::uint64_t>> clock_ms =
      std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  CurrentDeviceInfo current = own_device();
  std::optional<ClientPacketHandler<RecordingPunchSender>> handler;
};

// A plain control packet, protocol 3, from the peer to us. For an encrypted one the oracle seals
// this result.
Bytes control(std::uint8_t transport, std::uint8_t ttl, std::span<const std::uint8_t> payload) {
  return overlay(0x02, 3, transport, ttl, kPeer, kOwn, payload);
}

// Runs once with no route and once with a measured one, since a heartbeat says that a path exists
// but not how long it takes.
TEST(PeerControl, HeartbeatIsAnsweredOnItsPathAndAddsTheRouteOnlyIfAbsent) {
  for (const bool known : {false, true}) {
    PeerFixture f;
    const auto key = LoopbackContext::key_from(f.peer.addr());
    if (known) {
      ASSERT_TRUE(f.context.routes().add_route(kPeer, channel::Route::from_key(key, 1, 50)));
    }
    Bytes bytes = control(1, 0x55, heartbeat_payload(1000, 7));
    ASSERT_TRUE(f.handle(bytes).ok());
    const auto answer = f.peer.recv();
    ASSERT_TRUE(answer);
    // Transport 1 is answered with 2, the addresses change sides and the payload comes back
    // unchanged, because the peer measures with the time in it. The TTL starts anew at 0xFF
    // instead of copying 0x55.
    EXPECT_EQ(*answer, overlay(0x02, 3, 2, 0xFF, kOwn, kPeer, heartbeat_payload(1000, 7)));
    const auto route = f.context.routes().route_one(kPeer);
    ASSERT_TRUE(route);
    // 9999 marks a route added without a measurement. A route already measured at 50 must keep its
    // value, or each heartbeat would make a good path look slow.
    EXPECT_EQ(route->rt, known ? 50 : 9999) << "known=" << known;
    EXPECT_EQ(route->metric, 1);
  }
}

struct AckCase {
  const char* name;
  // The time we once sent, as the peer returns it: only the low 16 bits of a millisecond clock.
  std::uint16_t echoed;
  std::uint64_t now_low16;
  std::uint8_t ttl;
  std::optional<std::int64_t> rt;  // none: no route learnt
  // Not looked at when rt is empty.
  std::uint8_t metric;
};

class PeerHeartbeatAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(PeerHeartbeatAck, MeasuresThePath) {
  const AckCase& c = GetParam();
  PeerFixture f;
  // The product has sixteen zero bits at its low end, so the clock's low 16 bits are exactly
  // now_low16. The bits above are not zero, which shows that the handler leaves them out of the
  // comparison.
  f.clock_ms->store(0x1234'0000ull * 0x10000 + c.now_low16);
  Bytes bytes = control(2, c.ttl, heartbeat_payload(c.echoed, 3));
  ASSERT_TRUE(f.handle(bytes).ok());
  const auto route = f.context.routes().route_one(kPeer);
  ASSERT_EQ(route.has_value(), c.rt.has_value());
  if (route) {
    EXPECT_EQ(route->rt, *c.rt);
    EXPECT_EQ(route->metric, c.metric);
    EXPECT_EQ(route->addr, f.peer.addr());
  }
  EXPECT_FALSE(f.peer.recv(50)) << "an answer is never answered";
}

// The round trip is now minus echo: 65100 - 65000 = 100. An echo later than now teaches no route.
// The same goes for a clock that has wrapped: from 65500 to 20 really are 56 ms, but 20 is below
// 65500, so that answer is passed over. The metric fits the TTL's high half minus its low half
// plus one: 0xFF gives 15 - 15 + 1 = 1 and 0x53 gives 5 - 3 + 1 = 3.
INSTANTIATE_TEST_SUITE_P(
    Clock, PeerHeartbeatAck,
    ::testing::Values(AckCase{"round_trip_100", 65000, 65100, 0xFF, 100, 1},
                      AckCase{"echo_from_the_future", 65200, 65100, 0xFF, std::nullopt, 0},
                      AckCase{"wrapped_clock", 65500, 20, 0xFF, std::nullopt, 0},
                      AckCase{"three_hops", 1000, 1010, 0x53, 10, 3}),
    [](const auto& p) { return std::string(p.param.name); });

// Answering opens a direct path, so a relay-only device stays silent, and so does one whose
// request seems to come from its own listener. Neither case is an error.
TEST(PeerControl, PunchRequestIsAnsweredUnlessRelayOnlyOrFromOurOwnEndpoint) {
  struct Case {
    const char* name;
    channel::UseChannelType policy;
    bool own_endpoint;
    bool answered;
  };
  for (const Case& c : {Case{"all", channel::UseChannelType::All, false, true},
                        Case{"p2p", channel::UseChannelType::P2p, false, true},
                        Case{"relay", channel::UseChannelType::Relay, false, false},
                        Case{"own_tcp_endpoint", channel::UseChannelType::All, true, false}}) {
    PeerFixture f(c.policy);
    // Our own TCP listener: an answer there would only fail (no connection), never leave.
    const auto key = c.own_endpoint ? channel::RouteKey{channel::ConnectProtocol::TCP, 5,
                                                        SocketAddr(kBehind, kOwnTcpPort)}
                                    : LoopbackContext::key_from(f.peer.addr());
    lyr::test::LogCapture logs;
    Bytes bytes = control(3, 0x11, heartbeat_payload(7, 7));
    ASSERT_TRUE(f.handle(bytes, key).ok()) << c.name;
    // Logged in all four cases, so the entry tells that a request came in, not that it was
    // answered.
    EXPECT_TRUE(logs.contains("info lyr::handle::recv_data::client: PunchRequest=RouteKey"))
        << c.name;
    EXPECT_TRUE(logs.contains(",source=10.26.0.9")) << c.name;
    // A long wait where an answer is due, so that a slow machine does not fail the test; a short
    // one where silence is expected and the whole time is spent.
    const auto answer = f.peer.recv(c.answered ? 2000 : 100);
    ASSERT_EQ(answer.has_value(), c.answered) << c.name;
    if (answer) {
      // Transport 3 is answered with 4, and the TTL is 0x11 here, unlike the 0xFF of a heartbeat
      // answer.
      EXPECT_EQ(*answer, overlay(0x02, 3, 4, 0x11, kOwn, kPeer, heartbeat_payload(7, 7)));
    }
  }
}

// The response closes the exchange: it adds the route it came by, and nothing is sent back. With a
// relay-only policy the message is still logged but leaves no direct route behind.
TEST(PeerControl, PunchResponseAddsTheRouteUnlessRelayOnly) {
  for (const auto policy : {channel::UseChannelType::All, channel::UseChannelType::Relay}) {
    PeerFixture f(policy);
    lyr::test::LogCapture logs;
    Bytes bytes = control(4, 0x11, heartbeat_payload(7, 7));
    ASSERT_TRUE(f.handle(bytes).ok());
    EXPECT_TRUE(logs.contains("PunchResponse=RouteKey"));
    const auto route = f.context.routes().route_one(kPeer);
    ASSERT_EQ(route.has_value(), policy != channel::UseChannelType::Relay);
    if (route) {
      // Not measured yet, as with a route learnt from a heartbeat; a heartbeat answer is what
      // brings a real time.
      EXPECT_EQ(route->rt, 9999);
    }
    EXPECT_FALSE(f.peer.recv(50));
  }
}

TEST(PeerControl, AddrQueryIsAnsweredWithTheAddressItCameFrom) {
  PeerFixture f;
  // 127.0.0.9:40000 when free: its bytes end in 0x9C, 0x40.
  UdpEndpoint asker(Ipv4Addr(127, 0, 0, 9), 40000);
  // Read back from the socket, because the port may be another one when 40000 is taken.
  const SocketAddr from = asker.addr();
  Bytes bytes = control(5, 0xFF, {});
  ASSERT_TRUE(f.handle(bytes, LoopbackContext::key_from(from)).ok());
  const auto answer = asker.recv();
  ASSERT_TRUE(answer);
  // Four address octets, then the port with its high byte first: 40000 is 0x9C40, so 0x9C comes
  // before 0x40.
  const Bytes payload{127,
                      0,
                      0,
                      9,
                      static_cast<std::uint8_t>(from.port() >> 8),
                      static_cast<std::uint8_t>(from.port())};
  EXPECT_EQ(*answer, overlay(0x02, 3, 6, 0xFF, kOwn, kPeer, payload));
  // Checks the byte order against fixed numbers, independent of the shifts above. That works only
  // when the wanted port was free.
  if (from.port() == 40000) {
    EXPECT_EQ((Bytes{answer->end() - 2, answer->end()}), (Bytes{0x9C, 0x40}));
  }

  // Over an IPv6 path nothing is answered (and nothing fails).
  in6_addr loopback6{};
  loopback6.s6_addr[15] = 1;
  // A new packet, because the first call was free to change its buffer.
  Bytes again = control(5, 0xFF, {});
  EXPECT_TRUE(f.handle(again, LoopbackContext::key_from(SocketAddr::v6(loopback6, 40000))).ok());
}

TEST(PeerIp, PingOfOurAddressIsAnsweredByTheEngine) {
  PeerFixture f;
  const Bytes data{'p', 'i', 'n', 'g', 0, 1, 2, 3};
  const Bytes request = ipv4_packet(1, kPeer, kOwn, icmp_message(8, data));
  // Here the overlay addresses and those of the inner IP packet agree; the answer has to swap both
  // pairs.
  Bytes bytes = overlay(0x02, 4, 4, 0x66, kPeer, kOwn, request);
  ASSERT_TRUE(f.handle(bytes).ok());
  const auto answer = f.peer.recv();
  ASSERT_TRUE(answer);
  // An echo reply is exactly as long as its request: only addresses, type and checksums differ.
  ASSERT_EQ(answer->size(), bytes.size());
  EXPECT_EQ((Bytes{answer->begin(), answer->begin() + 12}),
            (Bytes{0x02, 4, 4, 0x66, 10, 26, 0, 2, 10, 26, 0, 9}));
  const std::span<const std::uint8_t> ip(answer->data() + 12, answer->size() - 12);
  // The source address is at offset 12 of the IPv4 header and the destination at 16.
  EXPECT_EQ(Ipv4Addr::from_octets(ip.data() + 12), kOwn);
  EXPECT_EQ(Ipv4Addr::from_octets(ip.data() + 16), kPeer);
  // Summed together with its own checksum field, a correct header gives 0xFFFF in ones'
  // complement. The ICMP check below works the same way, over header and data.
  EXPECT_EQ(ones_sum(ip.first(20)), 0xFFFF) << "IPv4 header checksum";
  const auto icmp = ip.subspan(20);
  EXPECT_EQ(icmp[0], 0) << "echo reply";
  EXPECT_EQ(ones_sum(icmp), 0xFFFF) << "ICMP checksum";
  // Identifier 0x1234, sequence number 1 and the data must come back untouched; the pinging host
  // matches a reply to its request by them.
  EXPECT_EQ((Bytes{icmp.begin() + 4, icmp.end()}),
            (Bytes{0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', 0, 1, 2, 3}));
  EXPECT_TRUE(f.tun_packets().empty()) << "the operating system never sees it";
}

struct DeliveryCase {
  const char* name;
  Bytes ip;           // filled from the fields below when empty
  bool offer_behind;  // out_ips holds 192.168.50.0/24
  bool delivered;
};

// A well-formed datagram from the peer, so that in the cases built with it only the destination,
// its port and out_ips decide.
Bytes udp_to(Ipv4Addr destination, std::uint16_t port) {
  return ipv4_packet(17, kPeer, destination, udp_datagram(5353, port, text_bytes("hello")));
}

class PeerDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(PeerDelivery, WritesToTheDeviceOnlyWhatIsOurs) {
  const DeliveryCase& c = GetParam();
  std::vector<Ipv4Network> out_ips;
  if (c.offer_behind) out_ips.push_back({Ipv4Addr(192, 168, 50, 0), Ipv4Addr(255, 255, 255, 0)});
  PeerFixture f(channel::UseChannelType::All, out_ips);
  Bytes bytes = overlay(0x02, 4, 4, 0x66, kPeer, kOwn, c.ip);
  // A packet that is not for us is dropped without an error, so ok is expected in both outcomes.
  ASSERT_TRUE(f.handle(bytes).ok());
  const auto written = f.tun_packets();
  if (c.delivered) {
    ASSERT_EQ(written.size(), 1u);
    // The device gets the bare IP packet, byte for byte, without the 12-byte overlay header.
    EXPECT_EQ(written[0], c.ip);
  } else {
    EXPECT_TRUE(written.empty());
  }
  EXPECT_FALSE(f.peer.recv(20));
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, PeerDelivery,
    ::testing::Values(
        DeliveryCase{"own_address", udp_to(kOwn, 9000), false, true},
        DeliveryCase{"limited_broadcast", udp_to(Ipv4Addr(255, 255, 255, 255), 9000), false, true},
        DeliveryCase{"multicast", udp_to(Ipv4Addr(224, 0, 0, 251), 5353), false, true},
        DeliveryCase{"virtual_broadcast", udp_to(Ipv4Addr(10, 26, 0, 255), 9000), false, true},
        DeliveryCase{"unspecified", udp_to(Ipv4Addr(), 9000), false, true},
        DeliveryCase{"ping_reply_to_us",
                     ipv4_packet(1, kPeer, kOwn, icmp_message(0, text_bytes("x"))), false, true},
        DeliveryCase{"other_device", udp_to(Ipv4Addr(10, 26, 0, 77), 9000), false, false},
        DeliveryCase{"behind_not_offered", udp_to(kBehind, 5000), false, false},
        DeliveryCase{"behind_offered", udp_to(kBehind, 5000), true, true},
        DeliveryCase{"behind_our_udp_socket", udp_to(kBehind, kOwnUdpPort), true, false},
        DeliveryCase{"behind_our_tcp_listener",
                     ipv4_packet(6, kPeer, kBehind, tcp_segment(50000, kOwnTcpPort)), true, false},
        DeliveryCase{"behind_tcp", ipv4_packet(6, kPeer, kBehind, tcp_segment(50000, 80)), true,
                     true},
        DeliveryCase{"behind_short_udp", ipv4_packet(17, kPeer, kBehind, Bytes{0, 1, 0, 2}), true,
                     false},
        DeliveryCase{"behind_ping",
                     ipv4_packet(1, kPeer, kBehind, icmp_message(8, text_bytes("x"))), true, true}),
    [](const auto& p) { return std::string(p.param.name); });

struct FailureCase {
  const char* name;
  Bytes packet;
  // Compared as a prefix, so "PunchInfo " can stand for a message that goes on with details of the
  // decoding error.
  std::string error;  // the outermost message
  bool with_device = true;
};

class PeerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PeerFailure, ReturnsTheShortText) {
  const FailureCase& c = GetParam();
  PeerFixture f(channel::UseChannelType::All, {}, cipher::Cipher::none(), c.with_device);
  // The case is constant, and handle needs bytes it may write to.
  Bytes bytes = c.packet;
  const Status handled = f.handle(bytes);
  ASSERT_FALSE(handled.ok());
  // rfind with position 0 can match only at the very start, which makes this a test for the
  // prefix.
  EXPECT_EQ(handled.error().message().rfind(c.error, 0), 0u) << handled.error().to_string();
  EXPECT_FALSE(f.peer.recv(20));
}

// Wraps the bytes as they are, without checking them, so broken IP packets reach the handler's own
// checks.
Bytes ip_turn(std::span<const std::uint8_t> ip) {
  return overlay(0x02, 4, 4, 0x66, kPeer, kOwn, ip);
}

// Each packet breaks one rule. The known control transports are 1 to 6, so 0 and 7 are just
// outside. Bytes(19, 0x45) is 19 copies of 0x45, one short of an IPv4 header. 0x60 carries version
// 6. 0x4F is version 4 with a header of 15 * 4 = 60 bytes in a packet of 20. The bad punch info
// announces a field of 5 bytes and brings one. The encrypted heartbeat meets a handler whose
// cipher is none.
INSTANTIATE_TEST_SUITE_P(
    Errors, PeerFailure,
    ::testing::Values(
        FailureCase{"short_heartbeat", control(1, 0xFF, Bytes{0, 1, 2}), "len < 4"},
        FailureCase{"short_heartbeat_ack", control(2, 0xFF, Bytes{0, 1}), "len < 4"},
        FailureCase{"short_addr_reply", control(6, 0xFF, Bytes{1, 2, 3, 4, 5}), "len < 6"},
        FailureCase{"control_0", control(0, 0xFF, {}), "Unsupported"},
        FailureCase{"control_7", control(7, 0xFF, {}), "Unsupported"},
        FailureCase{"ip_under_20", ip_turn(Bytes(19, 0x45)), "len < 20"},
        FailureCase{"ip_version_6", ip_turn(Bytes(40, 0x60)), "not ipv4"},
        FailureCase{"ip_header_beyond", ip_turn(Bytes(20, 0x4F)), "head_len err"},
        FailureCase{"icmp_under_8", ip_turn(ipv4_packet(1, kPeer, kOwn, Bytes{8, 0, 0, 0})),
                    "invalid data"},
        FailureCase{"no_device", ip_turn(udp_to(kOwn, 9000)), "not tun device", false},
        FailureCase{"undecodable_punch_info",
                    overlay(0x02, 5, 1, 0xFF, kPeer, kOwn, Bytes{0x0A, 0x05, 1}), "PunchInfo "},
        FailureCase{"encrypted_without_key",
                    overlay(0x82, 3, 1, 0xFF, kPeer, kOwn, heartbeat_payload(1, 1)), "not key"}),
    [](const auto& p) { return std::string(p.param.name); });

// The counterpart of the 5-byte case among the errors: six bytes are enough for an address and a
// port, so the packet is accepted, yet it leads to no punch job.
TEST(PeerControl, AddrReplyOfSixBytesIsIgnored) {
  PeerFixture f;
  Bytes bytes = control(6, 0xFF, Bytes{203, 0, 113, 9, 0x9C, 0x40});
  EXPECT_TRUE(f.handle(bytes).ok());
  EXPECT_TRUE(f.punch.record->jobs.empty());
}

// PunchInfo {public_port 3: 5000, nat_type 5: 7, local_port 8: 6000, ipv6 9: 15 bytes,
// punch_model 15: 9, reply 6}
Wire odd_punch_info(bool reply) {
  Wire w;
  // Written field by field on the wire, so that values outside the enums, such as nat_type 7, can
  // be sent.
  w.fixed32(2, Ipv4Addr(198, 51, 100, 1).to_u32()).varint(3, 5000).varint(5, 7).varint(8, 6000);
  w.bytes(9, Bytes(15, 0x20)).varint(15, 9);
  // A false reply is simply absent, which a reader takes as false.
  if (reply) w.varint(6, 1);
  return w;
}

TEST(PeerPunchInfo, FallbacksOfTheMessageFields) {
  PunchInfo message;
  const Wire wire = odd_punch_info(false);
  ASSERT_TRUE(message.ParseFromArray(wire.out().data(), static_cast<int>(wire.out().size())));
  const nat::NatInfo info = nat_info_from_punch_info(message);
  // The wire holds no list of public ports, so the single public_port fills in; below, local_port
  // does the same for the UDP ports.
  EXPECT_EQ(info.public_ports, (std::vector<std::uint16_t>{5000}));
  // An unknown number must still give a usable value: nat_type 7 becomes Symmetric and punch_model
  // 9 becomes All.
  EXPECT_EQ(info.nat_type, nat::NatType::Symmetric);
  EXPECT_EQ(info.udp_ports, (std::vector<std::uint16_t>{6000}));
  EXPECT_EQ(info.punch_model, nat::PunchModel::All);
  EXPECT_FALSE(info.ipv6) << "only 16 bytes make an address";

  PunchInfo cone;
  // Field 13 appears twice and so forms a list of two public ports; no single port is sent this
  // time.
  const Wire w2 = Wire().varint(5, 1).varint(13, 70000).varint(13, 7).varint(12, 9).varint(15, 4);
  ASSERT_TRUE(cone.ParseFromArray(w2.out().data(), static_cast<int>(w2.out().size())));
  const nat::NatInfo cone_info = nat_info_from_punch_info(cone);
  EXPECT_EQ(cone_info.nat_type, nat::NatType::Cone);
  // Ports are cut to 16 bits, not refused: 70000 - 65536 = 4464.
  EXPECT_EQ(cone_info.public_ports, (std::vector<std::uint16_t>{70000 & 0xFFFF, 7}));
  EXPECT_EQ(cone_info.udp_ports, (std::vector<std::uint16_t>{9}));
  EXPECT_EQ(cone_info.punch_model, nat::PunchModel::IPv4Udp);
}

// The answer depends on the result of send: a refused job leaves the peer without our info, though
// handle still returns ok. The job itself must look the same in both runs.
TEST(PeerPunchInfo, AnsweredWithOursOnlyWhenAPunchThreadTookTheJob) {
  for (const bool accept : {false, true}) {
    PeerFixture f;
    f.punch.record->accept = accept;
    Bytes bytes = overlay(0x02, 5, 1, 0xFF, kPeer, kOwn, odd_punch_info(false));
    ASSERT_TRUE(f.handle(bytes).ok());
    ASSERT_EQ(f.punch.record->jobs.size(), 1u);
    const PunchJob& job = f.punch.record->jobs[0];
    EXPECT_TRUE(job.request);
    EXPECT_EQ(job.peer, kPeer);
    EXPECT_EQ(job.info.public_ports, (std::vector<std::uint16_t>{5000}));
    const auto answer = f.peer.recv(accept ? 2000 : 100);
    ASSERT_EQ(answer.has_value(), accept);
    if (!answer) continue;
    EXPECT_EQ((Bytes{answer->begin(), answer->begin() + 12}),
              (Bytes{0x02, 5, 1, 0xFF, 10, 26, 0, 2, 10, 26, 0, 9}));
    PunchInfo ours;
    ASSERT_TRUE(ours.ParseFromArray(answer->data() + 12, static_cast<int>(answer->size() - 12)));
    // The reply flag ends the exchange: whoever receives it queues a punch but does not answer
    // again, as the next test shows from the other side. Without it the two devices would keep
    // answering each other.
    EXPECT_TRUE(ours.reply());
    EXPECT_EQ(ours.local_ip(), kBehind.to_u32());
    // The fallback field for a reader that finds no udp_ports list; it holds the first UDP port.
    EXPECT_EQ(ours.local_port(), kOwnUdpPort);
    ASSERT_EQ(ours.udp_ports_size(), 1);
    EXPECT_EQ(ours.udp_ports(0), kOwnUdpPort);
    EXPECT_EQ(ours.tcp_port(), kOwnTcpPort);
    EXPECT_TRUE(ours.ipv6().empty());
  }
}

TEST(PeerPunchInfo, AReplyOnlyQueuesThePunch) {
  PeerFixture f;
  f.punch.record->accept = true;
  Bytes bytes = overlay(0x02, 5, 1, 0xFF, kPeer, kOwn, odd_punch_info(true));
  ASSERT_TRUE(f.handle(bytes).ok());
  ASSERT_EQ(f.punch.record->jobs.size(), 1u);
  // False, because this exchange was opened by us; the flag also takes part in choosing the punch
  // queue.
  EXPECT_FALSE(f.punch.record->jobs[0].request);
  EXPECT_FALSE(f.peer.recv(100));
}

TEST(PeerPunchInfo, RelayOnlyIgnoresOtherTurnSilently) {
  PeerFixture f(channel::UseChannelType::Relay);
  f.punch.record->accept = true;
  lyr::test::LogCapture logs;
  // Transport 2 would be logged as unsupported under another policy. Silence for both shows that
  // the relay-only check comes before the transport is looked at.
  for (const std::uint8_t transport : {std::uint8_t{1}, std::uint8_t{2}}) {
    Bytes bytes = overlay(0x02, 5, transport, 0xFF, kPeer, kOwn, odd_punch_info(false));
    ASSERT_TRUE(f.handle(bytes).ok());
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(f.punch.record->jobs.empty());
  EXPECT_FALSE(f.peer.recv(50));
}

TEST(PeerPunchInfo, UnknownRelayTransportIsLogged) {
  PeerFixture f;
  lyr::test::LogCapture logs;
  Bytes bytes = overlay(0x02, 5, 2, 0xFF, kPeer, kOwn, odd_punch_info(false));
  // An unsupported transport is no error to the caller; the warning, which names the number and
  // the source, is the only trace.
  ASSERT_TRUE(f.handle(bytes).ok());
  EXPECT_TRUE(
      logs.contains("warning lyr::handle::recv_data::client: 不支持的转发协议 2,source:10.26.0.9"));
}

// With a real peer cipher: the oracle seals what the peer sends and opens what we answer.
TEST(PeerCipher, EncryptedHeartbeatAndCompressedIpPacket) {
  const nlohmann::json model{{"model", "chacha20_poly1305"}, {"password", "group-pw"}};
  auto peer_cipher =
      cipher::Cipher::new_password(cipher::CipherModel::Chacha20Poly1305, "group-pw", std::nullopt);
  ASSERT_TRUE(peer_cipher.ok());
  PeerFixture f(channel::UseChannelType::All, {}, *peer_cipher);

  Bytes heartbeat = oracle_packet("encrypt", model, control(1, 0xFF, heartbeat_payload(1000, 7)));
  ASSERT_TRUE(f.handle(heartbeat).ok());
  const auto sealed = f.peer.recv();
  ASSERT_TRUE(sealed);
  // Compared after decryption, so the check covers the content of the answer and also that it was
  // sealed with the group's password.
  EXPECT_EQ(oracle_packet("decrypt", model, *sealed),
            overlay(0x02, 3, 2, 0xFF, kOwn, kPeer, heartbeat_payload(1000, 7)));

  // An IP packet compressed by the lz4 tool (legacy frame: magic, LE32 size, one raw block).
  Bytes big = ipv4_packet(17, kPeer, kOwn, udp_datagram(5353, 9000, Bytes(600, 'a')));
  lyr::test::TempDir dir;
  ASSERT_TRUE(lyr::test::write_file(dir.file("ip"), big));
  ASSERT_EQ(
      lyr::test::run_tool({"/usr/bin/lz4", "-l", "-q", "-f", dir.file("ip"), dir.file("ip.lz4")})
          .exit_code,
      0);
  // The legacy format is used because the raw block can be cut out of it simply: 4 bytes of magic
  // and 4 of block size come first, and an input this small makes a single block.
  const Bytes legacy = lyr::test::read_file(dir.file("ip.lz4"));
  ASSERT_GT(legacy.size(), 8u);
  Bytes payload(legacy.begin() + 8, legacy.end());
  // 600 equal bytes shrink well. Were the block not smaller, the test would show little about
  // decompression.
  ASSERT_LT(payload.size(), big.size());
  payload.insert(payload.end(), {1, 0, 0, 0});  // the LZ4 compression tail
  // 0x22 is 0x02 with the bit 0x20 added, which marks a compressed payload. Compression comes
  // first and encryption last, so the handler has to decrypt before it can read the tail and
  // unpack.
  Bytes compressed =
      oracle_packet("encrypt", model, overlay(0x22, 4, 4, 0x66, kPeer, kOwn, payload));
  ASSERT_TRUE(f.handle(compressed).ok());
  const auto written = f.tun_packets();
  ASSERT_EQ(written.size(), 1u);
  // The device must see the packet as it was before compression, with the tail removed as well.
  EXPECT_EQ(written[0], big);
}

}  // namespace
}  // namespace lyr::handle::recv_data::test
