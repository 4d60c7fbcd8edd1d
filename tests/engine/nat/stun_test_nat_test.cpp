// The full NAT test against coturn on loopback and against crafted responders for what coturn
// cannot show: changed addresses, differing mapped ports, silence.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "coturn_server.hpp"
#include "fake_stun_server.hpp"
#include "nat/stun_test.hpp"
#include "nat_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::nat {
namespace {

using test::Bytes;
using test::FakeStunServer;
using test::sa;
using test::v4s;
namespace s = test::stun;

// A blocking datagram socket with a 500 ms read time-out, connected to `to` unless none.
UniqueFd exchange_socket(const std::optional<SocketAddr>& to) {
  // The socket is IPv4 only, so `to` must be an IPv4 address for the connect below to succeed.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const timeval timeout{0, 500'000};
  // EXPECT is used because ASSERT returns without a value and so cannot appear in a function that
  // returns the descriptor.
  EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  // Connecting fixes the peer, so later sends need no address. Without it a send fails, which
  // SendErrorReturnsAtOnce relies on.
  if (to) {
    EXPECT_EQ(::connect(fd.get(), to->as_sockaddr(), to->len()), 0);
  }
  return fd;
}

// The address the system gave the socket. Connecting a UDP socket picks the concrete source
// address and port, so call this after the connect. The result is dereferenced unchecked, so the
// descriptor must be a valid internet socket.
SocketAddr local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Counts whole-line matches only, so level, module and even trailing spaces in the expected text
// matter.
std::size_t count_lines(const test::LogCapture& logs, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l == line ? 1u : 0u;
  return n;
}

// The transaction id of a request as (high, low).
std::pair<std::uint32_t, std::uint64_t> tid_parts(const Bytes& r) {
  // Reads bytes 8..19 as three big-endian 32-bit words; the request must hold at least 20 bytes.
  // The words are kept in 64 bits so that the middle one can be shifted up by 32 when the low half
  // is put together.
  std::uint64_t v[3] = {};
  for (std::size_t part = 0; part < 3; ++part) {
    for (std::size_t i = 0; i < 4; ++i) v[part] = (v[part] << 8) | r[8 + 4 * part + i];
  }
  return {static_cast<std::uint32_t>(v[0]), (v[1] << 32) | v[2]};
}

// Nothing translates addresses on loopback, so the server must see exactly the address and port
// the socket has locally.
TEST(TestNat, CoturnMapsTheSocketsOwnAddress) {
  test::CoturnServer coturn;
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  const UniqueFd fd = exchange_socket(sa(coturn.text().c_str()));
  auto exchange = test_nat_(fd.get(), coturn.text(), true, true, TransactionId{0, 123});
  ASSERT_TRUE(exchange.ok()) << exchange.error().to_string();
  EXPECT_EQ(exchange->mapped, local_of(fd.get()));
  EXPECT_EQ(exchange->changed, std::nullopt);
}

TEST(TestNat, SecondTryAfterSilence) {
  FakeStunServer late([](const Bytes& request, std::size_t seen) -> std::optional<Bytes> {
    // `seen` is 0 for the first request, which stays unanswered until the 500 ms read time-out
    // ends the first try; the second request gets the answer.
    if (seen == 0) return std::nullopt;
    return s::answer(request, {1, 2, 3, 4}, 40000);
  });
  ASSERT_TRUE(late.ok());
  const UniqueFd fd = exchange_socket(sa(late.text().c_str()));
  test::LogCapture logs;
  auto exchange = test_nat_(fd.get(), late.text(), false, false, TransactionId{0, 1});
  ASSERT_TRUE(exchange.ok()) << exchange.error().to_string();
  EXPECT_EQ(exchange->mapped, sa("1.2.3.4:40000"));
  EXPECT_EQ(late.request_count(), 2u);
  // This is the system's text for EAGAIN, which a read returns when SO_RCVTIMEO expires. One line
  // means that only the first try timed out.
  EXPECT_EQ(count_lines(logs, "warning lyr::nat::stun: stun " + late.text() +
                                  " error recv: Resource temporarily unavailable"),
            1u);
}

TEST(TestNat, TwoAnswersWithoutMappedAddressFail) {
  FakeStunServer empty([](const Bytes& request, std::size_t) -> std::optional<Bytes> {
    // The message is well formed but names only a changed address, so it decodes and still gives
    // no mapped address. That uses up a try just as silence does.
    return s::message(s::tid_of(request), {s::attr(s::kChanged, s::addr4({9, 9, 9, 9}, 1))});
  });
  ASSERT_TRUE(empty.ok());
  const UniqueFd fd = exchange_socket(sa(empty.text().c_str()));
  auto exchange = test_nat_(fd.get(), empty.text(), true, true, TransactionId{0, 1});
  ASSERT_FALSE(exchange.ok());
  EXPECT_EQ(exchange.error().to_string(), "stun response err");
  EXPECT_EQ(exchange.error().kind(), ErrorKind::Other);
  EXPECT_EQ(empty.request_count(), 2u);
}

// The socket has no peer, so the send itself fails and no read time-out is waited for.
TEST(TestNat, SendErrorReturnsAtOnce) {
  const UniqueFd unconnected = exchange_socket(std::nullopt);
  auto exchange = test_nat_(unconnected.get(), "nowhere", true, true, TransactionId{0, 1});
  ASSERT_FALSE(exchange.ok());
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(exchange.error().message().rfind("send: ", 0), 0u) << exchange.error().to_string();
}

TEST(StunTestNat, CoturnOnLoopback) {
  test::CoturnServer coturn;
  ASSERT_TRUE(coturn.ok()) << coturn.error();
  test::LogCapture logs;
  const StunTestResult result = stun_test_nat({coturn.text()}, {});
  // The Binding answers map to the socket's loopback address; the test reports it unfiltered.
  EXPECT_EQ(result.public_ips, v4s({"127.0.0.1"}));
  EXPECT_EQ(result.nat_type, NatType::Cone);
  EXPECT_EQ(result.port_range, 0);
  std::size_t info_lines = 0;
  // The prefix stops before the port, which the system picks and the test cannot know.
  const std::string prefix =
      "info lyr::nat::stun: stun " + coturn.text() + " mapped_addr {127.0.0.1:";
  for (const auto& line : logs.lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    ++info_lines;
    EXPECT_TRUE(line.ends_with("}  changed_addr None")) << line;
  }
  EXPECT_EQ(info_lines, 2u) << "one per pass";
}

// How two servers answer, and the verdict expected from both together. `range` is the expected gap
// between mapped ports.
struct PairCase {
  const char* name;
  FakeStunServer::Handler a;
  FakeStunServer::Handler b;
  std::vector<Ipv4Addr> ips;
  NatType type;
  std::uint16_t range;
};

class StunTestNatPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(StunTestNatPair, TypeAndRange) {
  const auto& c = GetParam();
  FakeStunServer a(c.a);
  FakeStunServer b(c.b);
  ASSERT_TRUE(a.ok() && b.ok());
  const StunTestResult result = stun_test_nat({a.text(), b.text()}, {});
  EXPECT_EQ(result.public_ips, c.ips);
  EXPECT_EQ(result.nat_type, c.type);
  EXPECT_EQ(result.port_range, c.range);
  // One exchange per server and pass: no changed address, no second exchange.
  EXPECT_EQ(a.request_count(), 2u);
  EXPECT_EQ(b.request_count(), 2u);
}

// Answers with a valid IPv6 mapped address, which decodes but must not count towards the addresses
// or the NAT type.
FakeStunServer::Handler ipv6_mapped() {
  return [](const Bytes& request, std::size_t) -> std::optional<Bytes> {
    return s::message(s::tid_of(request),
                      {s::attr(s::kMapped, s::addr6(test::v6("2001:db8::1"), 40000))});
  };
}

// Each server is asked once per pass, so ports_in_turn gives its first port in pass one and its
// second in pass two. In cone_then_symmetric the gaps are 0 and then 20, and the later symmetric
// finding stands. In larger_range_kept they are 30 and then 10, and 30 is kept. Two different
// addresses on one port are symmetric with a range of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunTestNatPair,
    ::testing::Values(
        PairCase{"same_mapped_address", test::always({1, 2, 3, 4}, 40000),
                 test::always({1, 2, 3, 4}, 40000), v4s({"1.2.3.4"}), NatType::Cone, 0},
        PairCase{"ports_40000_and_40010", test::always({1, 2, 3, 4}, 40000),
                 test::always({1, 2, 3, 4}, 40010), v4s({"1.2.3.4"}), NatType::Symmetric, 10},
        PairCase{"cone_then_symmetric", test::always({1, 2, 3, 4}, 40000),
                 test::ports_in_turn({1, 2, 3, 4}, {40000, 40020}), v4s({"1.2.3.4"}),
                 NatType::Symmetric, 20},
        PairCase{"larger_range_kept", test::always({1, 2, 3, 4}, 40000),
                 test::ports_in_turn({1, 2, 3, 4}, {40030, 40010}), v4s({"1.2.3.4"}),
                 NatType::Symmetric, 30},
        PairCase{"two_addresses_one_port", test::always({1, 2, 3, 4}, 40000),
                 test::always({5, 6, 7, 8}, 40000), v4s({"1.2.3.4", "5.6.7.8"}), NatType::Symmetric,
                 0},
        PairCase{"ipv6_mapped_ignored", ipv6_mapped(), test::always({1, 2, 3, 4}, 40000),
                 v4s({"1.2.3.4"}), NatType::Cone, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A server naming a changed address: the second exchange goes there without change flags and
// with the transaction id one above the first.
TEST(StunTestNat, ChangedAddressGetsSecondExchange) {
  // This server starts first because its port has to be known when the other server's answers are
  // built.
  FakeStunServer changed(test::always({1, 2, 3, 4}, 40007));
  ASSERT_TRUE(changed.ok());
  FakeStunServer first(test::always({1, 2, 3, 4}, 40000, {127, 0, 0, 1}, changed.port()));
  ASSERT_TRUE(first.ok());
  test::LogCapture logs;
  const StunTestResult result = stun_test_nat({first.text()}, {});
  EXPECT_EQ(result.public_ips, v4s({"1.2.3.4"}));
  EXPECT_EQ(result.nat_type, NatType::Symmetric);
  // 40007 - 40000: the two exchanges with one named server are enough to see differing ports.
  EXPECT_EQ(result.port_range, 7);

  const auto to_first = first.requests();
  const auto to_changed = changed.requests();
  ASSERT_EQ(to_first.size(), 2u);
  ASSERT_EQ(to_changed.size(), 2u);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    // 20 header bytes and the 8-byte change attribute. The size is asserted first because the
    // checks below index up to byte 27.
    ASSERT_EQ(to_first[pass].size(), 28u);
    ASSERT_EQ(to_changed[pass].size(), 28u);
    // Byte 27 is the last byte of the flags: 0x60 asks for a change of both address and port, 0x00
    // for neither.
    EXPECT_EQ(to_first[pass][27], 0x60);
    EXPECT_EQ(to_changed[pass][27], 0x00);
    const auto [high, low] = tid_parts(to_first[pass]);
    EXPECT_EQ(high, 0u);
    // The first id has high part 0 and some low value; the second must be the next id, for example
    // low 41 and then 42.
    EXPECT_EQ(tid_parts(to_changed[pass]), std::make_pair(std::uint32_t{0}, low + 1));
  }
  // Both exchanges of a pass share one line, with the mapped addresses listed together, so two
  // passes give two equal lines.
  EXPECT_EQ(count_lines(logs, "info lyr::nat::stun: stun " + first.text() +
                                  " mapped_addr {1.2.3.4:40000, 1.2.3.4:40007}  changed_addr "
                                  "Some(" +
                                  changed.text() + ")"),
            2u);
}

// A changed address the IPv4 socket cannot connect to costs only the second exchange.
TEST(StunTestNat, UnreachableChangedAddressKeepsFirstMapped) {
  FakeStunServer server([](const Bytes& request, std::size_t) -> std::optional<Bytes> {
    return s::message(s::tid_of(request), {s::attr(s::kMapped, s::addr4({1, 2, 3, 4}, 40000)),
                                           s::attr(s::kChanged, s::addr6(test::v6("::1"), 3479))});
  });
  ASSERT_TRUE(server.ok());
  test::LogCapture logs;
  const StunTestResult result = stun_test_nat({server.text()}, {});
  EXPECT_EQ(result.public_ips, v4s({"1.2.3.4"}));
  // Only one mapped address is left to compare, so nothing points to a symmetric NAT.
  EXPECT_EQ(result.nat_type, NatType::Cone);
  // One request per pass: the failed second exchange does not make the first one run again.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(count_lines(logs, "info lyr::nat::stun: stun " + server.text() +
                                  " mapped_addr {1.2.3.4:40000}  changed_addr Some([::1]:3479)"),
            2u);
}

// Neither server yields an address, and the result is then an empty list, Cone and range 0, so
// Cone alone does not prove that a server answered.
TEST(StunTestNat, FailingServersAreSkipped) {
  FakeStunServer silent([](const Bytes&, std::size_t) -> std::optional<Bytes> { return {}; });
  ASSERT_TRUE(silent.ok());
  test::LogCapture logs;
  // The first entry has no port and fails to parse as a socket address, once per pass.
  const StunTestResult result = stun_test_nat({"127.0.0.1", silent.text()}, {});
  EXPECT_TRUE(result.public_ips.empty());
  EXPECT_EQ(result.nat_type, NatType::Cone);
  EXPECT_EQ(result.port_range, 0);
  // Two passes with two tries each. Each try logs its own time-out, giving 4 lines, while the
  // final error is logged once per pass, giving 2.
  EXPECT_EQ(silent.request_count(), 4u);
  EXPECT_EQ(count_lines(logs,
                        "warning lyr::nat::stun: stun 127.0.0.1 error invalid socket "
                        "address "),
            2u);
  EXPECT_EQ(count_lines(logs, "warning lyr::nat::stun: stun " + silent.text() +
                                  " error recv: Resource temporarily unavailable"),
            4u);
  EXPECT_EQ(count_lines(logs, "warning lyr::nat::stun: stun " + silent.text() +
                                  " error stun response err "),
            2u);
}

}  // namespace
}  // namespace lyr::nat
