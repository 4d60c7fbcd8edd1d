// Every packet a punch job fires, recorded instead of sent: most targets are public addresses
// that no test may reach. The loopback test of Punch covers the real wire.

#include "channel/punch_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace lyr::channel {
namespace {

using namespace std::chrono_literals;
using nat::NatType;
using nat::PunchModel;

struct Event {
  enum Kind { Udp, All, Tcp, Pause } kind;
  std::size_t socket = 0;
  SocketAddr addr;
  std::chrono::milliseconds pause{0};
};

struct RecordingWire {
  std::size_t v4_sockets = 2;
  std::size_t main_sockets = 2;
  bool cone = true;
  std::set<Ipv4Addr> punched;  // peers with enough direct routes
  std::vector<SocketAddr> own_endpoints;
  std::size_t fail_send_at = SIZE_MAX;  // the n-th send_main_udp (0-based) fails
  std::size_t sends = 0;
  std::vector<Event> events;

  bool no_need_punch(Ipv4Addr ip) const { return punched.count(ip) != 0; }
  std::size_t ipv4_socket_count() const { return v4_sockets; }
  std::size_t main_socket_count() const { return main_sockets; }
  bool is_cone() const { return cone; }
  bool is_local_address(bool, const SocketAddr& addr) const {
    return std::find(own_endpoints.begin(), own_endpoints.end(), addr) != own_endpoints.end();
  }
  Status send_main_udp(std::size_t index, std::span<const std::uint8_t>, const SocketAddr& addr) {
    if (sends++ == fail_send_at) return Error("network unreachable", ErrorKind::Io);
    events.push_back({Event::Udp, index, addr, {}});
    return ok();
  }
  void try_send_all(std::span<const std::uint8_t>, const SocketAddr& addr) {
    events.push_back({Event::All, 0, addr, {}});
  }
  void connect_tcp_punch(std::span<const std::uint8_t>, const SocketAddr& addr) {
    events.push_back({Event::Tcp, 0, addr, {}});
  }
  std::size_t stop_at_pause = SIZE_MAX;  // the n-th pause (0-based) says stop
  bool pause(std::chrono::milliseconds ms) {
    events.push_back({Event::Pause, 0, {}, ms});
    return of(Event::Pause).size() <= stop_at_pause;
  }

  std::vector<Event> of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> texts(Event::Kind kind) const {
    std::vector<std::string> out;
    for (const auto& e : of(kind))
      out.push_back(std::to_string(e.socket) + ">" + e.addr.to_string());
    return out;
  }
};
static_assert(PunchWire<RecordingWire>);

const Ipv4Addr kPeer(172, 23, 0, 9);
const Ipv4Addr kOwnNetwork(172, 23, 0, 0);
const Ipv4Addr kOwnMask(255, 255, 0, 0);
// Crafted peer addresses: data only, never sent to.
const Ipv4Addr kPub1(1, 2, 4, 9);
const Ipv4Addr kPub2(1, 2, 4, 10);
const std::vector<std::uint8_t> kPacket(12, 0x02);

nat::NatInfo peer_info(NatType type = NatType::Cone) {
  nat::NatInfo info;
  info.nat_type = type;
  return info;
}

nat::Ipv6Octets ipv6(std::uint8_t last) {
  return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}

class PunchRunTest : public ::testing::Test {
 protected:
  PunchRunTest() : rng_(7) {
    std::mt19937_64 list_rng(11);
    state_.port_list =
        std::make_shared<const std::vector<std::uint16_t>>(shuffled_port_list(list_rng));
  }
  Status run(nat::NatInfo info, bool tcp = true, std::uint64_t count = 0) {
    return run_punch(wire_, state_, rng_, kOwnNetwork, kOwnMask, kPacket, kPeer, std::move(info),
                     tcp, count);
  }

  RecordingWire wire_;
  PunchState state_;
  std::mt19937_64 rng_;
};

TEST_F(PunchRunTest, PeerWithEnoughDirectRoutesGetsNothing) {
  test::LogCapture logs;
  wire_.punched.insert(kPeer);
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {kPub1};
  info.udp_ports = {7000};
  info.tcp_port = 7000;
  ASSERT_TRUE(run(info).ok());
  EXPECT_TRUE(wire_.events.empty());
  EXPECT_TRUE(logs.contains("已打洞成功,无需打洞:172.23.0.9"));
}

// Private, documentation and overlay addresses are no targets; what is left is the LAN address.
TEST_F(PunchRunTest, UnusablePublicAddressesAreDropped) {
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {Ipv4Addr(10, 0, 0, 5), Ipv4Addr(203, 0, 113, 9), Ipv4Addr(172, 23, 1, 1)};
  info.public_ports = {5000};
  info.udp_ports = {7000};
  info.local_ipv4 = Ipv4Addr(198, 18, 0, 7);
  info.tcp_port = 7100;
  ASSERT_TRUE(run(info).ok());
  EXPECT_EQ(wire_.texts(Event::Tcp), (std::vector<std::string>{"0>198.18.0.7:7100"}));
  EXPECT_EQ(wire_.texts(Event::Udp),
            (std::vector<std::string>{"0>198.18.0.7:7000", "1>198.18.0.7:7000"}));
}

TEST_F(PunchRunTest, ModelsChooseTcpAndDatagrams) {
  struct Case {
    PunchModel own;
    PunchModel theirs;
    bool tcp;
    std::size_t tcp_connects;
    bool datagrams;
  };
  // The peer offers IPv6 and IPv4 TCP (1 + local + one public) and datagrams.
  const Case cases[] = {
      {PunchModel::All, PunchModel::All, true, 3, true},
      {PunchModel::All, PunchModel::All, false, 0, true},
      {PunchModel::IPv4Udp, PunchModel::All, true, 0, true},   // own UDP-only: no TCP
      {PunchModel::All, PunchModel::IPv6Tcp, true, 1, false},  // IPv6 TCP only, no datagram
      {PunchModel::IPv4Tcp, PunchModel::All, true, 2, false},
      {PunchModel::IPv6, PunchModel::IPv4, true, 0, false},  // nothing in common
  };
  for (const Case& c : cases) {
    wire_.events.clear();
    wire_.main_sockets = 4;
    state_.punch_model = c.own;
    auto info = peer_info();
    info.punch_model = c.theirs;
    info.public_ips = {kPub1};
    info.public_ports = {5000};
    info.udp_ports = {7000};
    info.local_ipv4 = Ipv4Addr(198, 18, 0, 7);
    info.ipv6 = ipv6(1);
    info.tcp_port = 7100;
    ASSERT_TRUE(run(info, c.tcp).ok());
    EXPECT_EQ(wire_.of(Event::Tcp).size(), c.tcp_connects)
        << static_cast<int>(c.own) << "/" << static_cast<int>(c.theirs);
    EXPECT_EQ(wire_.of(Event::Udp).empty(), !c.datagrams)
        << static_cast<int>(c.own) << "/" << static_cast<int>(c.theirs);
  }
}

TEST_F(PunchRunTest, TcpTargetsInOrderSkippingOwnAndEmptyEndpoints) {
  wire_.own_endpoints = {SocketAddr(Ipv4Addr(198, 18, 0, 7), 7100)};
  auto info = peer_info(NatType::Cone);
  info.public_ips = {kPub1, kPub2};
  info.local_ipv4 = Ipv4Addr(198, 18, 0, 7);  // our own TCP endpoint: skipped
  info.ipv6 = ipv6(1);
  info.tcp_port = 7100;
  info.public_tcp_port = 40100;
  ASSERT_TRUE(run(info).ok());
  EXPECT_EQ(wire_.texts(Event::Tcp),
            (std::vector<std::string>{"0>[2001:db8::1]:7100", "0>1.2.4.9:7100", "0>1.2.4.10:7100",
                                      "0>1.2.4.9:40100", "0>1.2.4.10:40100"}));

  // A symmetric peer's public TCP port says nothing about the next mapping; port 0 is no target.
  wire_.events.clear();
  info.nat_type = NatType::Symmetric;
  info.tcp_port = 0;
  info.public_ports = {};
  info.public_port_range = 500;
  ASSERT_TRUE(run(info).ok());
  EXPECT_TRUE(wire_.of(Event::Tcp).empty());
}

TEST_F(PunchRunTest, Ipv6AndLanDatagramsPairSocketsWithThePeersPorts) {
  test::LogCapture logs;
  wire_.v4_sockets = 2;
  wire_.main_sockets = 4;
  wire_.own_endpoints = {SocketAddr(Ipv4Addr(198, 18, 0, 7), 7001)};
  auto info = peer_info();
  info.udp_ports = {7000, 7001, 7002};
  info.ipv6 = ipv6(1);
  info.local_ipv4 = Ipv4Addr(198, 18, 0, 7);
  ASSERT_TRUE(run(info, false).ok());
  EXPECT_EQ(wire_.texts(Event::Udp),
            (std::vector<std::string>{"2>[2001:db8::1]:7002", "3>[2001:db8::1]:7000",
                                      "0>198.18.0.7:7000"}));
  EXPECT_TRUE(wire_.of(Event::Pause).empty()) << "no pause on the LAN";
  EXPECT_TRUE(logs.contains("发送到ipv6地址:[2001:db8::1]:7002,rs=Ok(()) 172.23.0.9"));
}

TEST_F(PunchRunTest, PublicAddressesAtThePeersLocalPorts) {
  auto info = peer_info();
  info.public_ips = {kPub1};
  info.udp_ports = {7000, 7001};
  ASSERT_TRUE(run(info, false).ok());
  EXPECT_EQ(wire_.texts(Event::Udp),
            (std::vector<std::string>{"0>1.2.4.9:7000", "0>1.2.4.9:7001", "1>1.2.4.9:7000",
                                      "1>1.2.4.9:7001"}));
  ASSERT_EQ(wire_.of(Event::Pause).size(), 4u);
  EXPECT_EQ(wire_.of(Event::Pause).front().pause, 3ms);
}

TEST_F(PunchRunTest, ConePeerFromOwnConeSocketsToItsKnownPorts) {
  auto info = peer_info(NatType::Cone);
  info.public_ips = {kPub1, kPub2};
  info.public_ports = {5000, 0};
  ASSERT_TRUE(run(info, false).ok());
  EXPECT_EQ(wire_.texts(Event::Udp),
            (std::vector<std::string>{"0>1.2.4.9:5000", "0>1.2.4.10:5000"}));
  EXPECT_EQ(wire_.of(Event::Pause).front().pause, 2ms);

  wire_.events.clear();
  info.public_ports = {5000, 5001, 5002};  // more ports than own sockets: two are used
  ASSERT_TRUE(run(info, false).ok());
  EXPECT_EQ(wire_.texts(Event::Udp),
            (std::vector<std::string>{"0>1.2.4.9:5000", "0>1.2.4.10:5000", "1>1.2.4.9:5001",
                                      "1>1.2.4.10:5001"}));
}

TEST_F(PunchRunTest, ConePeerFromOwnSymmetricLayoutUsesEverySocket) {
  wire_.cone = false;
  auto info = peer_info(NatType::Cone);
  info.public_ips = {kPub1, kPub2};
  info.public_ports = {5000, 5001};
  ASSERT_TRUE(run(info, false).ok());
  EXPECT_TRUE(wire_.of(Event::Udp).empty());
  EXPECT_EQ(wire_.texts(Event::All),
            (std::vector<std::string>{"0>1.2.4.9:5000", "0>1.2.4.10:5000"}));
}

TEST_F(PunchRunTest, ConeSendErrorEndsTheJob) {
  wire_.fail_send_at = 0;
  auto info = peer_info(NatType::Cone);
  info.public_ips = {kPub1, kPub2};
  info.public_ports = {5000};
  const Status s = run(info, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "network unreachable");
  EXPECT_TRUE(wire_.events.empty());
}

// The symmetric guesses: the window datagrams come first, then the walk over the shared list.
struct SymmetricSplit {
  std::vector<Event> window;
  std::vector<Event> walk;
};
SymmetricSplit split(const std::vector<Event>& udp, std::size_t window_len) {
  return {std::vector<Event>(udp.begin(), udp.begin() + static_cast<long>(window_len)),
          std::vector<Event>(udp.begin() + static_cast<long>(window_len), udp.end())};
}

TEST_F(PunchRunTest, SymmetricWindowAroundTheFirstPort) {
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {kPub1};
  info.public_ports = {40000};
  info.public_port_range = 10;
  ASSERT_TRUE(run(info, false).ok());
  const auto parts = split(wire_.of(Event::Udp), 21);
  std::set<std::uint16_t> window_ports;
  for (const auto& e : parts.window) {
    EXPECT_EQ(e.socket, 0u);
    window_ports.insert(e.addr.port());
  }
  EXPECT_EQ(window_ports.size(), 21u);
  EXPECT_EQ(*window_ports.begin(), 39990);
  EXPECT_EQ(*window_ports.rbegin(), 40010);
  // The walk starts at the head of the list: its first datagram is list[0].
  ASSERT_FALSE(parts.walk.empty());
  EXPECT_EQ(parts.walk.front().addr.port(), (*state_.port_list)[0]);
  EXPECT_EQ(state_.port_index.at(kPeer), parts.walk.size()) << "one address: V − 1 ports";
  EXPECT_GE(parts.walk.size(), 599u);
  EXPECT_LE(parts.walk.size(), 798u);
}

TEST_F(PunchRunTest, SymmetricWideWindowGuessesAtMostFiftyNine) {
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {kPub1};
  info.public_ports = {30};
  info.public_port_range = 100;
  ASSERT_TRUE(run(info, false).ok());
  const auto udp = wire_.of(Event::Udp);
  const std::size_t walk = state_.port_index.at(kPeer);
  ASSERT_EQ(udp.size(), 59 + walk);
  std::set<std::uint16_t> window_ports;
  for (std::size_t i = 0; i < 59; ++i) window_ports.insert(udp[i].addr.port());
  EXPECT_EQ(window_ports.size(), 59u);
  EXPECT_LE(*window_ports.rbegin(), 130);

  // A spread of 200: no window, the walk alone.
  wire_.events.clear();
  state_.port_index.clear();
  info.public_port_range = 200;
  ASSERT_TRUE(run(info, false).ok());
  EXPECT_EQ(wire_.of(Event::Udp).size(), state_.port_index.at(kPeer));
  EXPECT_EQ(wire_.of(Event::Udp).front().addr.port(), (*state_.port_list)[0]);
}

TEST_F(PunchRunTest, SymmetricWalkContinuesAndWrapsPerPeer) {
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {kPub1};
  info.public_port_range = 500;
  ASSERT_TRUE(run(info, false, 20).ok());  // count 20: V = ⌊2V ÷ 20⌋, 60 … 79
  const std::size_t first = state_.port_index.at(kPeer);
  EXPECT_GE(first, 59u);
  EXPECT_LE(first, 78u);

  // The next job continues where this one stopped.
  wire_.events.clear();
  ASSERT_TRUE(run(info, false, 20).ok());
  EXPECT_EQ(wire_.of(Event::Udp).front().addr.port(), (*state_.port_list)[first]);

  // Near the end the walk stops at the last port and the next job starts over.
  wire_.events.clear();
  state_.port_index[kPeer] = 65500;
  ASSERT_TRUE(run(info, false, 0).ok());
  const auto udp = wire_.of(Event::Udp);
  ASSERT_EQ(udp.size(), 35u);
  EXPECT_EQ(udp.back().addr.port(), state_.port_list->back());
  EXPECT_EQ(state_.port_index.at(kPeer), 0u);
}

TEST_F(PunchRunTest, SymmetricWalkWithTwoAddressesStopsMidPort) {
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {kPub1, kPub2};
  info.public_port_range = 500;
  ASSERT_TRUE(run(info, false).ok());
  const std::size_t sent = wire_.of(Event::Udp).size();  // V − 1
  EXPECT_EQ(state_.port_index.at(kPeer), sent / 2) << "a port guessed for one address only "
                                                      "is guessed again next time";
}

TEST_F(PunchRunTest, SymmetricSendErrorKeepsThePosition) {
  state_.port_index[kPeer] = 1234;
  wire_.fail_send_at = 10;
  auto info = peer_info(NatType::Symmetric);
  info.public_ips = {kPub1};
  info.public_port_range = 500;
  ASSERT_FALSE(run(info, false).ok());
  EXPECT_EQ(state_.port_index.at(kPeer), 1234u);
  EXPECT_EQ(wire_.of(Event::Udp).size(), 10u);
}

TEST(PunchSymmetric, SendsAtMostMaxMinusOne) {
  RecordingWire wire;
  const std::vector<std::uint16_t> ports = {1001, 1002, 1003};
  const std::vector<Ipv4Addr> ips = {kPub1, kPub2};
  struct Case {
    std::uint32_t max;
    std::size_t sent;
    std::size_t reached;
  };
  const Case cases[] = {
      {4, 3, 1},                          // (1001,a) (1001,b) (1002,a), stops at port 1002
      {7, 6, 3},                          // all six pairs exactly
      {100, 6, 3}, {1, 0, 0}, {0, 0, 0},  // no limit would wrap: nothing is sent
  };
  for (const Case& c : cases) {
    wire.events.clear();
    const auto reached = punch_symmetric(wire, ports, kPacket, ips, c.max);
    ASSERT_TRUE(reached.ok());
    EXPECT_EQ(*reached, c.reached) << c.max;
    EXPECT_EQ(wire.of(Event::Udp).size(), c.sent) << c.max;
  }
  wire.events.clear();
  EXPECT_EQ(*punch_symmetric(wire, {}, kPacket, ips, 60), 0u);
  EXPECT_EQ(*punch_symmetric(wire, ports, kPacket, {}, 60), 3u) << "no address: the length";
  EXPECT_TRUE(wire.events.empty());
}

// A peer's description is its own word: repeated entries count once and each list is cut to
// what a real device shows, so a large PunchInfo cannot make a large job.
TEST_F(PunchRunTest, PeerListsAreDedupedAndCapped) {
  auto info = peer_info(NatType::Cone);
  for (int i = 0; i < 100; ++i) info.public_ips.push_back(kPub1);
  for (std::uint8_t i = 0; i < 50; ++i) info.public_ips.push_back(Ipv4Addr(1, 2, 5, i));
  for (std::uint16_t p = 1; p <= 100; ++p) {
    info.udp_ports.push_back(p);
    info.udp_ports.push_back(p);
    info.public_ports.push_back(static_cast<std::uint16_t>(5000 + p));
  }
  ASSERT_TRUE(run(info).ok());

  std::set<Ipv4Addr> ips;
  std::set<std::uint16_t> ports;
  std::set<std::string> targets;
  for (const auto& e : wire_.of(Event::Udp)) {
    ips.insert(*e.addr.ipv4());
    if (e.addr.port() < 5000) ports.insert(e.addr.port());
    targets.insert(std::to_string(e.socket) + ">" + e.addr.to_string());
  }
  EXPECT_EQ(ips.size(), kMaxPeerAddresses);
  EXPECT_EQ(ips.count(kPub1), 1u) << "the first address is kept";
  EXPECT_EQ(ports.size(), kMaxPeerPorts);
  EXPECT_EQ(*ports.rbegin(), kMaxPeerPorts) << "the first ports are kept, in order";
  // Two sockets: every (local port, address) pair once from each, then each known port once.
  const std::size_t want = 2 * kMaxPeerPorts * kMaxPeerAddresses + 2 * kMaxPeerAddresses;
  EXPECT_EQ(wire_.of(Event::Udp).size(), want);
  EXPECT_EQ(targets.size(), want) << "no datagram goes twice to one target";
}

// Whatever the peer's lists and our socket count, one job sends at most kMaxJobDatagrams.
TEST_F(PunchRunTest, OneJobSendsAtMostItsBudget) {
  test::LogCapture logs;
  wire_.v4_sockets = wire_.main_sockets = 4;
  auto info = peer_info(NatType::Symmetric);
  for (std::uint8_t i = 0; i < 8; ++i) info.public_ips.push_back(Ipv4Addr(1, 2, 5, i));
  for (std::uint16_t p = 1; p <= 16; ++p) info.udp_ports.push_back(p);
  info.public_ports = {40000};
  info.public_port_range = 10;
  ASSERT_TRUE(run(info).ok());
  EXPECT_EQ(wire_.of(Event::Udp).size(), kMaxJobDatagrams);
  EXPECT_TRUE(logs.contains("punch job to 172.23.0.9 ended at its limit of 1000 datagrams"));
  // 512 to the local ports, 59 window guesses, then 429 walk guesses: the 54th port of the walk
  // was tried at 5 of the 8 addresses, so the next job starts with it again.
  EXPECT_EQ(state_.port_index[kPeer], 53u);
}

// A pause that says stop ends the job there: no datagram after it, and the walk position keeps
// what was covered.
TEST_F(PunchRunTest, StopAtAPauseEndsTheJob) {
  struct Case {
    const char* what;
    NatType type;
    std::size_t stop_at;
    std::size_t sent;
  } cases[] = {
      {"among the public addresses", NatType::Cone, 2, 3},
      {"in the symmetric walk", NatType::Symmetric, 10, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    wire_ = RecordingWire{};
    state_.port_index.clear();
    wire_.stop_at_pause = c.stop_at;
    auto info = peer_info(c.type);
    info.public_ips = {kPub1};
    info.udp_ports = {7000, 7001};
    info.public_ports = {5000, 5001};
    info.public_port_range = 500;  // no window: straight into the walk
    ASSERT_TRUE(run(info).ok());
    EXPECT_EQ(wire_.of(Event::Udp).size(), c.sent);
    EXPECT_EQ(wire_.events.back().kind, Event::Pause) << "nothing after the pause";
    EXPECT_TRUE(logs.contains("punch job to 172.23.0.9 stopped"));
  }
  // 4 public-address datagrams, then 7 walk guesses: the next job goes on after those.
  EXPECT_EQ(state_.port_index[kPeer], 7u);
}

}  // namespace
}  // namespace lyr::channel
