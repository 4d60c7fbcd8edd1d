// NatTest: the re-test gate, the own-endpoint checks, address checks (send_data / recv_data) and
// re-tests storing their result.

#include <gtest/gtest.h>
#include <poll.h>

#include <latch>
#include <set>
#include <thread>

#include "coturn_server.hpp"
#include "fake_stun_server.hpp"
#include "nat/nat_test.hpp"
#include "nat_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::nat {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeStunServer;
using test::sa;
using test::v4;
using test::v4s;
using test::v6;
namespace s = test::stun;

using Clock = UpdateGate::Clock;

// The tester most tests start from. Its two UDP ports give the picture two public port slots, so
// indexes 0 and 1 can learn a port and higher ones cannot. Tests below rely on these addresses and
// ports, so changing them here means changing the expected values there.
NatTest make_tester(std::vector<std::string> servers) {
  return NatTest::new_(std::move(servers), v4("192.168.1.2"), v6("2001:db8::5"), {40000, 40001},
                       40000, true, PunchModel::All);
}

// The times are passed in, so the rule is tested without sleeping. A successful claim becomes the
// new starting point: after the one at 10 s + 1 ns, 15 s is too early and 21 s is late enough. A
// refused claim moves nothing; otherwise the refusal at 10 s would also block the claim one
// nanosecond later.
TEST(UpdateGate, TenSecondRule) {
  const Clock::time_point t0 = Clock::now();
  UpdateGate gate(t0 - 100s);
  EXPECT_TRUE(gate.try_claim(t0));
  EXPECT_FALSE(gate.try_claim(t0 + 1s));
  EXPECT_FALSE(gate.try_claim(t0 + 10s));  // exactly 10 s is too early
  EXPECT_TRUE(gate.try_claim(t0 + 10s + 1ns));
  EXPECT_FALSE(gate.try_claim(t0 + 15s));
  EXPECT_TRUE(gate.try_claim(t0 + 21s));
}

// Many callers at once: exactly one claim succeeds, for the gate alone and through NatTest.
TEST(UpdateGate, OneWinnerAmongConcurrentCallers) {
  constexpr int kThreads = 8;
  // A race may not show in a single try, so it is run twenty times, each round with a new gate and
  // a new tester.
  for (int round = 0; round < 20; ++round) {
    const Clock::time_point now = Clock::now();
    // The last claim lies 11 s back, past the limit, so one claim is due and the threads compete
    // for it.
    UpdateGate gate(now - 11s);
    NatTest tester = make_tester({});
    std::atomic<int> gate_wins{0};
    std::atomic<int> tester_wins{0};
    // Holds every thread until all eight have arrived, so that the claims overlap and do not run
    // one after another as the threads start.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread owns a copy of the tester, made while the original is still untouched. That
      // only one copy wins shows that copies share one gate. The rest is captured by reference.
      threads.emplace_back([&, copy = tester]() mutable {
        start.arrive_and_wait();
        if (gate.try_claim(now)) ++gate_wins;
        if (copy.can_update()) ++tester_wins;
      });
    }
    // The threads use locals of this round by reference, so they must all end before the counters
    // are read and the round's scope closes.
    for (auto& t : threads) t.join();
    EXPECT_EQ(gate_wins.load(), 1);
    EXPECT_EQ(tester_wins.load(), 1);
    // The claim won by a copy counts for the original as well.
    EXPECT_FALSE(tester.can_update());
  }
}

TEST(NatTestNew, InitialPicture) {
  const NatTest tester = make_tester({"127.0.0.1:3478"});
  const NatInfo info = tester.nat_info();
  EXPECT_TRUE(info.public_ips.empty());
  // One slot per UDP port, at 0 until a port is learned.
  EXPECT_EQ(info.public_ports, (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(info.public_port_range, 0);
  EXPECT_EQ(info.nat_type, NatType::Cone);
  EXPECT_EQ(info.local_ipv4, v4("192.168.1.2"));
  EXPECT_EQ(info.ipv6, v6("2001:db8::5"));
  EXPECT_EQ(info.udp_ports, (std::vector<std::uint16_t>{40000, 40001}));
  EXPECT_EQ(info.tcp_port, 40000);
  EXPECT_EQ(info.public_tcp_port, 0);
  EXPECT_TRUE(tester.update_local_ipv4());
}

// The copy is taken before the changes and must still see them, so what is shared is the live
// picture and not a snapshot.
TEST(NatTestNew, CopiesSharePicture) {
  NatTest a = make_tester({});
  const NatTest b = a;
  EXPECT_TRUE(a.update_addr(1, v4("1.2.3.4"), 5000));
  a.update_tcp_port(6000);
  EXPECT_EQ(b.nat_info().public_ports, (std::vector<std::uint16_t>{0, 5000}));
  EXPECT_EQ(b.nat_info().public_ips, v4s({"1.2.3.4"}));
  EXPECT_EQ(b.nat_info().public_tcp_port, 6000);
  // The same port and address a second time are no news, so the call reports no change.
  EXPECT_FALSE(a.update_addr(1, v4("1.2.3.4"), 5000));
}

// The flag tcp chooses which of the tester's ports count: TCP port 40000 only, or either of the
// UDP ports 40000 and 40001.
struct LocalCase {
  bool tcp;
  const char* addr;
  bool local;
};

class NatTestLocal : public ::testing::TestWithParam<LocalCase> {};

TEST_P(NatTestLocal, OwnEndpoints) {
  const auto& c = GetParam();
  const NatTest tester = make_tester({});
  const SocketAddr addr = sa(c.addr);
  EXPECT_EQ(tester.is_local_address(c.tcp, addr), c.local) << c.addr;
  // For an IPv4 endpoint the protocol's own method must agree with is_local_address. IPv6 rows,
  // including the IPv4-mapped one, are covered by the check above alone.
  if (auto ip = addr.ipv4()) {
    EXPECT_EQ(c.tcp ? tester.is_local_tcp(*ip, addr.port()) : tester.is_local_udp(*ip, addr.port()),
              c.local);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NatTestLocal,
    ::testing::Values(
        LocalCase{true, "192.168.1.2:40000", true}, LocalCase{true, "192.168.1.2:40001", false},
        LocalCase{false, "192.168.1.2:40001", true}, LocalCase{false, "192.168.1.2:40000", true},
        LocalCase{false, "192.168.1.2:40002", false}, LocalCase{false, "192.168.1.3:40001", false},
        LocalCase{true, "[2001:db8::5]:40000", true}, LocalCase{false, "[2001:db8::5]:40001", true},
        LocalCase{false, "[2001:db8::6]:40001", false},
        LocalCase{true, "[2001:db8::5]:40001", false},
        // An IPv4-mapped address is compared with the IPv6 address only.
        LocalCase{false, "[::ffff:192.168.1.2]:40001", false}));

TEST(NatTestLocal, NoLocalAddressMatchesNothing) {
  const NatTest tester =
      NatTest::new_({}, std::nullopt, std::nullopt, {40000}, 40000, true, PunchModel::All);
  EXPECT_FALSE(tester.is_local_udp(v4("0.0.0.0"), 40000));
  EXPECT_FALSE(tester.is_local_address(true, sa("[::]:40000")));
  // A loopback local address is no plausible outgoing address and is not kept either.
  const NatTest lo =
      NatTest::new_({}, v4("127.0.0.1"), std::nullopt, {40000}, 40000, true, PunchModel::All);
  EXPECT_FALSE(lo.is_local_udp(v4("127.0.0.1"), 40000));
}

TEST(NatTestSendData, LiteralServer) {
  NatTest tester = make_tester({"127.0.0.1:3478"});
  auto sent = tester.send_data();
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  EXPECT_EQ(sent->second, sa("127.0.0.1:3478"));
  const StunRequest& r = sent->first;
  // A STUN binding request: type 0001, length 8, the magic cookie 2112A442, then the first four
  // bytes of the transaction id. Those four are constant and mark the request as one of ours; an
  // answer echoes them and recv_data looks for them.
  EXPECT_EQ(test::to_hex(Bytes(r.begin(), r.begin() + 12)), "00 01 00 08 21 12 A4 42 6C 79 72 31");
  // A length of 8 after the 20-byte header makes 28 bytes, so index 27 is the last byte of the
  // request.
  EXPECT_EQ(r[27], 0);
}

// The ports only tell the servers apart; the test sends nothing to them. The loop ends as soon as
// all three have been seen. With even draws, missing one of them 200 times in a row is practically
// impossible, so a failure means a server is not being picked.
TEST(NatTestSendData, PicksEveryServerAtRandom) {
  NatTest tester = make_tester({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"});
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 200 && seen.size() < 3; ++i) {
    auto sent = tester.send_data();
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    seen.insert(sent->second.port());
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(NatTestSendData, Failures) {
  NatTest none = make_tester({});
  auto empty = none.send_data();
  ASSERT_FALSE(empty.ok());
  // With no servers there is nothing to choose from, which callers can tell by the error kind.
  EXPECT_EQ(empty.error().kind(), ErrorKind::NotFound);

  // An IPv6-only server is no use to the IPv4 main sockets the checks leave from.
  NatTest v6_only = make_tester({"[::1]:3478"});
  auto no_v4 = v6_only.send_data();
  ASSERT_FALSE(no_v4.ok());
  EXPECT_EQ(no_v4.error().message(), "stun error \"[::1]:3478\"");

  NatTest no_port = make_tester({"127.0.0.1"});
  auto bad = no_port.send_data();
  ASSERT_FALSE(bad.ok());
  // The message names the server as configured, in quotes; to_string adds the cause after it.
  EXPECT_EQ(bad.error().message(), "stun error \"127.0.0.1\"");
  EXPECT_EQ(bad.error().to_string(), "stun error \"127.0.0.1\": invalid socket address");
}

// recv_data on crafted datagrams from a configured literal server: no socket needed.
struct RecvCase {
  const char* name;
  // The raw bytes as they would arrive on a socket, so malformed input can be tried too.
  Bytes datagram;
  const char* source;
  std::size_t index;
  // Whether recv_data claims the datagram, which is not the same as believing it: a row can expect
  // true here and still have nothing learned.
  bool consumed;
  std::vector<std::uint16_t> ports_after;
  std::vector<Ipv4Addr> ips_after;
};

class NatTestRecvData : public ::testing::TestWithParam<RecvCase> {};

// A literal address, so the source can be matched without any lookup having taken place.
const char* const kServer = "127.0.0.1:3478";
// Two slots at 0, matching the two UDP ports in make_tester; as an expected value it means that no
// port was learned.
const std::vector<std::uint16_t> kNoPorts{0, 0};
// A transaction id that carries the marker, as an answer to one of our own requests would; 42 just
// fills the rest.
const s::Tid kMarked = s::tid(kTransactionIdMarker, 42);

// The well-formed answer to one of our checks. Rows change one thing about it or its source, so a
// refusal can be traced to that.
Bytes marked_answer(s::V4 ip, std::uint16_t port) {
  return s::message(kMarked, {s::attr(s::kXorMapped, s::xor4(ip, port))});
}

TEST_P(NatTestRecvData, OnlyAnswersToOurChecksFromOurServersCount) {
  const auto& c = GetParam();
  NatTest tester = make_tester({kServer});
  test::LogCapture logs;
  EXPECT_EQ(tester.recv_data(c.index, sa(c.source), c.datagram), c.consumed);
  const NatInfo info = tester.nat_info();
  EXPECT_EQ(info.public_ports, c.ports_after);
  EXPECT_EQ(info.public_ips, c.ips_after);
  // Learning either a port or an address counts as a change, and the log line must appear exactly
  // in those rows.
  const bool changed = c.ports_after != kNoPorts || !c.ips_after.empty();
  EXPECT_EQ(logs.contains("info lyr::nat: 回应地址1.2.3.4:40000,来源stun 127.0.0.1:3478"), changed);
}

// The first two bytes decide who owns a datagram: 01 01 is consumed even when garbage follows,
// while a lone 01 or a request's 00 01 is left to others. Content is judged afterwards. Index 7
// has no port slot but still yields the address. A private mapped address leaves the port alone
// too, although update_addr by itself would store it, so recv_data has to reject it before that
// call.
INSTANTIATE_TEST_SUITE_P(
    Cases, NatTestRecvData,
    ::testing::Values(
        RecvCase{"global_answer",
                 marked_answer({1, 2, 3, 4}, 40000),
                 kServer,
                 1,
                 true,
                 {0, 40000},
                 v4s({"1.2.3.4"})},
        RecvCase{"mapped_ipv6_source",
                 marked_answer({1, 2, 3, 4}, 40000),
                 "[::ffff:127.0.0.1]:3478",
                 0,
                 true,
                 {40000, 0},
                 v4s({"1.2.3.4"})},
        RecvCase{"sub_socket_index", marked_answer({1, 2, 3, 4}, 40000), kServer, 7, true, kNoPorts,
                 v4s({"1.2.3.4"})},
        RecvCase{"overlay_packet", {0x02, 0x01, 0x01, 0x01}, kServer, 0, false, kNoPorts, {}},
        RecvCase{"one_byte", {0x01}, kServer, 0, false, kNoPorts, {}},
        RecvCase{"binding_request", test::hex("0001 0008"), kServer, 0, false, kNoPorts, {}},
        RecvCase{"starts_0101_but_garbage", {0x01, 0x01, 0xFF}, kServer, 0, true, kNoPorts, {}},
        RecvCase{"truncated_answer",
                 test::hex("0101 000C 2112A442 6C797231"),
                 kServer,
                 0,
                 true,
                 kNoPorts,
                 {}},
        RecvCase{"not_a_configured_server",
                 marked_answer({1, 2, 3, 4}, 40000),
                 "127.0.0.1:3479",
                 0,
                 true,
                 kNoPorts,
                 {}},
        RecvCase{
            "ipv6_source", marked_answer({1, 2, 3, 4}, 40000), "[::1]:3478", 0, true, kNoPorts, {}},
        RecvCase{"without_marker",
                 s::message(s::tid(0, 42), {s::attr(s::kXorMapped, s::xor4({1, 2, 3, 4}, 40000))}),
                 kServer,
                 0,
                 true,
                 kNoPorts,
                 {}},
        RecvCase{"private_mapped_changes_nothing",
                 marked_answer({10, 0, 0, 1}, 40000),
                 kServer,
                 0,
                 true,
                 kNoPorts,
                 {}},
        RecvCase{"ipv6_mapped",
                 s::message(kMarked, {s::attr(s::kMapped, s::addr6(test::v6("2001::1"), 40000))}),
                 kServer,
                 0,
                 true,
                 kNoPorts,
                 {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Sends an address check from a fresh loopback socket (standing in for main socket `index`) and
// offers the answer to recv_data. False when nothing came back within 2 s.
bool address_check(NatTest& tester, std::size_t index) {
  auto sent = tester.send_data();
  if (!sent.ok()) {
    // ASSERT macros return void and cannot be used in a function returning bool, so the failure is
    // recorded by hand and the caller stops on false.
    ADD_FAILURE() << sent.error().to_string();
    return false;
  }
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the system choose a free port.
  const SocketAddr bind_to = sa("127.0.0.1:0");
  EXPECT_EQ(::bind(fd.get(), bind_to.as_sockaddr(), bind_to.len()), 0);
  const auto& [request, server] = *sent;
  EXPECT_EQ(
      ::sendto(fd.get(), request.data(), request.size(), 0, server.as_sockaddr(), server.len()),
      static_cast<ssize_t>(request.size()));
  pollfd p{fd.get(), POLLIN, 0};
  // A timeout gives 0 and an error gives -1; both count as no answer.
  if (::poll(&p, 1, 2000) != 1) return false;
  Bytes buf(2048);
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0) return false;
  // Cut down to the bytes received, or the parser would see the datagram followed by zeros up to
  // 2048 bytes.
  buf.resize(static_cast<std::size_t>(n));
  const auto source = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
  // The expectation covers consumption only. Returning true means that an answer came, not that it
  // changed the picture; callers check that themselves.
  EXPECT_TRUE(tester.recv_data(index, *source, buf));
  return true;
}

// An answer echoing the request's transaction id, as a real server does.
FakeStunServer::Handler echo_mapped(s::V4 ip, std::uint16_t port) {
  // The mapped address and port are captured by value, since the handler runs later on the
  // server's thread, when this function has long returned. Echoing the id carries the marker back,
  // without which recv_data ignores the answer.
  return [=](const Bytes& request, std::size_t) -> std::optional<Bytes> {
    return s::message(s::tid_of(request), {s::attr(s::kXorMapped, s::xor4(ip, port))});
  };
}

// A real server reports the loopback address it sees, which gives the whole round trip a run but
// can teach nothing.
TEST(NatTestAddressCheck, CoturnLoopbackAnswerIsConsumedButNotGlobal) {
  test::CoturnServer coturn;
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  NatTest tester = make_tester({coturn.text()});
  ASSERT_TRUE(address_check(tester, 1));
  // 127.0.0.1 is no global address: the picture stays as it was.
  EXPECT_EQ(tester.nat_info().public_ports, kNoPorts);
  EXPECT_TRUE(tester.nat_info().public_ips.empty());
}

TEST(NatTestAddressCheck, GlobalAnswerTeachesPortAndAddress) {
  FakeStunServer server(echo_mapped({1, 2, 3, 4}, 40000));
  ASSERT_TRUE(server.ok());
  NatTest tester = make_tester({server.text()});
  test::LogCapture logs;
  ASSERT_TRUE(address_check(tester, 1));
  EXPECT_EQ(tester.nat_info().public_ports, (std::vector<std::uint16_t>{0, 40000}));
  EXPECT_EQ(tester.nat_info().public_ips, v4s({"1.2.3.4"}));
  EXPECT_TRUE(logs.contains("info lyr::nat: 回应地址1.2.3.4:40000,来源stun " + server.text()));
  // The single request is the one address_check sent; neither creating the tester nor recv_data
  // contacts the server.
  EXPECT_EQ(server.request_count(), 1u);
}

// A server named by host name: the receive path never looks it up, so its answers count only
// once send_data or a re-test has resolved it (off the receive thread).
TEST(NatTestAddressCheck, NamedServerIsKnownOnlyAfterALookupElsewhere) {
  FakeStunServer server(echo_mapped({1, 2, 3, 4}, 40000));
  ASSERT_TRUE(server.ok());
  const std::string named = "localhost:" + std::to_string(server.port());
  // Handed straight to recv_data, with the server's address as source, so the tester has had no
  // reason to resolve the name.
  const Bytes answer = marked_answer({1, 2, 3, 4}, 40000);
  const SocketAddr source = sa(server.text().c_str());

  NatTest fresh = make_tester({named});
  // Consumed because of how it begins, but ignored because the source matches no known server yet.
  EXPECT_TRUE(fresh.recv_data(0, source, answer));
  EXPECT_TRUE(fresh.nat_info().public_ips.empty());
  // send_data resolves localhost on the way, so the answer now comes from a known server and fills
  // slot 0.
  ASSERT_TRUE(address_check(fresh, 0));
  EXPECT_EQ(fresh.nat_info().public_ports, (std::vector<std::uint16_t>{40000, 0}));

  NatTest retested = make_tester({named});
  // Taken before the re-test, so it can know the resolved address only through state shared
  // between copies.
  const NatTest copy = retested;  // the receive path holds a copy
  EXPECT_TRUE(retested.re_test(std::nullopt, std::nullopt, {}).ok());
  NatTest receiver = copy;
  EXPECT_TRUE(receiver.recv_data(1, source, answer));
  // Slot 0 is still 0: the re-test resolved the name and stored its result without filling the
  // port slots, and only the datagram received at index 1 did.
  EXPECT_EQ(receiver.nat_info().public_ports, (std::vector<std::uint16_t>{0, 40000}));
}

TEST(NatTestReTest, StoresResultAndKeepsLearnedPorts) {
  // The two servers report different addresses, with ports 10 apart, which gives each part of the
  // result a value that can be recognised.
  FakeStunServer a(test::always({1, 2, 3, 4}, 40000));
  FakeStunServer b(test::always({5, 6, 7, 8}, 40010));
  ASSERT_TRUE(a.ok() && b.ok());
  NatTest tester = make_tester({a.text(), b.text()});
  tester.update_addr(0, v4("100.64.0.1"), 5000);
  tester.update_tcp_port(6000);

  auto first = tester.re_test(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->public_ips, v4s({"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(first->nat_type, NatType::Symmetric);
  // The distance between the mapped ports: 40010 - 40000 = 10.
  EXPECT_EQ(first->public_port_range, 10);
  EXPECT_EQ(first->local_ipv4, v4("192.168.1.2"));  // absent: the old one stays
  EXPECT_EQ(first->ipv6, std::nullopt);             // absent: cleared
  EXPECT_EQ(first->public_ports, (std::vector<std::uint16_t>{5000, 0}));
  EXPECT_EQ(first->public_tcp_port, 6000);
  // What is returned must equal what was stored, so callers may use either.
  EXPECT_EQ(*first, tester.nat_info());

  // With both local addresses given, both are replaced, including the IPv6 address that the first
  // run cleared.
  auto second = tester.re_test(v4("10.0.0.9"), v6("2001:db8::77"), {});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(second->local_ipv4, v4("10.0.0.9"));
  EXPECT_EQ(second->ipv6, v6("2001:db8::77"));
}

TEST(NatTestReTest, AgainstCoturnStoresLoopbackUnfiltered) {
  test::CoturnServer coturn;
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  NatTest tester = make_tester({coturn.text()});
  auto info = tester.re_test(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->public_ips, v4s({"127.0.0.1"}));
  EXPECT_EQ(info->nat_type, NatType::Cone);
  EXPECT_EQ(info->public_port_range, 0);
}

TEST(NatTestReTest, NoPublicAddressLeavesPictureUnchanged) {
  // Answers without a mapped address fail every exchange at once.
  FakeStunServer empty([](const Bytes& request, std::size_t) -> std::optional<Bytes> {
    return s::message(s::tid_of(request), {});
  });
  ASSERT_TRUE(empty.ok());
  NatTest tester = make_tester({empty.text()});
  const NatInfo before = tester.nat_info();
  // A new local address goes in on purpose. The comparison below then shows that a failed re-test
  // stores nothing at all, not even the values that did not depend on the servers.
  auto result = tester.re_test(v4("10.0.0.9"), std::nullopt, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "public_ips.is_empty");
  EXPECT_EQ(tester.nat_info(), before);
}

TEST(NatTestReTest, SixServersFiveChosenAtRandom) {
  std::vector<std::unique_ptr<FakeStunServer>> servers;
  std::vector<std::string> texts;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // The server can be neither copied nor moved, so the vector holds pointers.
    servers.push_back(std::make_unique<FakeStunServer>(test::always({1, 2, 3, 4}, 40000)));
    ASSERT_TRUE(servers.back()->ok());
    texts.push_back(servers.back()->text());
  }
  NatTest tester = make_tester(texts);
  std::set<std::size_t> left_out;
  for (int run = 0; run < 12; ++run) {
    std::vector<std::size_t> before;
    // The servers count requests over the whole test, so each run is measured as the difference
    // from these starting values.
    for (const auto& s : servers) before.push_back(s->request_count());
    // A new capture per run, so that the truncate line is counted for this run alone.
    test::LogCapture logs;
    ASSERT_TRUE(tester.re_test(std::nullopt, std::nullopt, {}).ok());
    std::size_t used = 0;
    std::string kept_list;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const std::size_t got = servers[i]->request_count() - before[i];
      // No requests means the server was left out of this run. The indexes are gathered over all
      // runs to show that the choice varies.
      if (got == 0) left_out.insert(i);
      if (got != 0) {
        ++used;
        EXPECT_EQ(got, 2u) << "one exchange per pass";
      }
    }
    EXPECT_EQ(used, 5u);
    std::size_t truncate_lines = 0;
    for (const auto& line : logs.lines()) {
      if (line.rfind("info lyr::nat: stun_server truncate [\"127.0.0.1:", 0) == 0) {
        ++truncate_lines;
        // Each server is printed in a pair of quotes, so ten quotes mean five servers.
        EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 10) << line;
      }
    }
    EXPECT_EQ(truncate_lines, 1u);
  }
  // Twelve runs that all leave out the same server would be a 1 in 60 million chance.
  EXPECT_GE(left_out.size(), 2u);
}

}  // namespace
}  // namespace lyr::nat
