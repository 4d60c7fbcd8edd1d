// The relay forwarder: one hop off the TTL, then the first route to the destination, unless the
// hops run out, the route leads back to the sender or the packet is the server's.

#include <gtest/gtest.h>

#include "handle/recv_data/turn_packet_handler.hpp"
#include "recv_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::handle::recv_data::test {
namespace {

const Ipv4Addr kFrom(10, 26, 0, 5);
const Ipv4Addr kTo(10, 26, 0, 9);

// Inside this namespace the enum hides channel::Route, so the real route type has to be written
// with its qualifier.
enum class Route { None, Direct, ThreeHops, BackToSender };
enum class Outcome { Sent, NoRoute, SameAddress, Silent };

// ttl is the whole fourth header byte, and the hops left are its low four bits: in last_hop 0x61
// becomes 0x60, which leaves none even for a direct route.
struct TurnCase {
  const char* name;
  std::uint8_t byte0;
  std::uint8_t ttl;
  Route route;
  Outcome outcome;
  std::uint8_t ttl_after;
};

class TurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnTest, ForwardsOrDrops) {
  const TurnCase& c = GetParam();
  LoopbackContext context;
  UdpEndpoint sender;
  UdpEndpoint target;
  const auto via = [&](const SocketAddr& addr, std::uint8_t metric) {
    return channel::Route{channel::ConnectProtocol::UDP, 0, addr, metric, 20};
  };
  switch (c.route) {
    case Route::None:
      break;
    case Route::Direct:
      ASSERT_TRUE(context.routes().add_route(kTo, via(target.addr(), 1)));
      break;
    case Route::ThreeHops:
      ASSERT_TRUE(context.routes().add_route(kTo, via(target.addr(), 3)));
      break;
    case Route::BackToSender:
      ASSERT_TRUE(context.routes().add_route(kTo, via(sender.addr(), 1)));
      break;
  }
  Bytes bytes = overlay(c.byte0, 4, 4, c.ttl, kFrom, kTo, Bytes{1, 2, 3, 4});
  // The handler works on a view of bytes and writes the new TTL there, so the untouched packet has
  // to be copied first.
  const Bytes original = bytes;
  auto packet = *SpanPacket::new_(std::span<std::uint8_t>(bytes));

  lyr::test::LogCapture logs;
  // A dropped packet still gives an ok status; what became of it shows only in the sockets and the
  // log.
  const Status handled =
      TurnPacketHandler{}.handle(packet, LoopbackContext::key_from(sender.addr()), *context);
  ASSERT_TRUE(handled.ok()) << handled.error().to_string();
  // The TTL is lowered before the decision to drop, so this check holds for each outcome, the
  // silent one included.
  EXPECT_EQ(bytes[3], c.ttl_after);

  const auto received = target.recv(c.outcome == Outcome::Sent ? 2000 : 100);
  if (c.outcome == Outcome::Sent) {
    ASSERT_TRUE(received);
    Bytes expected = original;
    expected[3] = c.ttl_after;
    EXPECT_EQ(*received, expected) << "only the TTL changes";
  } else {
    EXPECT_FALSE(received);
  }
  // In back_to_sender the stored route points at this very socket, so a reflected packet would
  // arrive here.
  EXPECT_FALSE(sender.recv(50)) << "never back to the sender";

  // The header in the log shows the TTL after this hop.
  Bytes head(bytes.begin(), bytes.begin() + 12);
  // fmt prints the bytes as decimal numbers, so a TTL byte of 0x65 appears as 101.
  const std::string head_list = fmt::format("{}", fmt::join(head, ", "));
  const auto lines = logs.lines();
  switch (c.outcome) {
    case Outcome::Sent:
    case Outcome::Silent:
      // The text after << is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
      break;
    case Outcome::NoRoute:
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("info lyr::handle::recv_data::turn: 没有路由 RouteKey", 0), 0u)
          << lines[0];
      EXPECT_NE(lines[0].find("[" + head_list + "]"), std::string::npos) << lines[0];
      break;
    case Outcome::SameAddress:
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("warning lyr::handle::recv_data::turn: 来源和目标相同 ", 0), 0u)
          << lines[0];
      break;
  }
}

// A route fits when the hops left are at least its metric. With metric 3, 0x64 leaves 3 and is
// sent, while 0x63 leaves 2 and counts as no route. In the first byte, 0x40 marks a gateway packet
// and 0x80 an encrypted one, which is forwarded without being opened.
INSTANTIATE_TEST_SUITE_P(
    Relay, TurnTest,
    ::testing::Values(
        TurnCase{"last_hop", 0x02, 0x61, Route::Direct, Outcome::NoRoute, 0x60},
        TurnCase{"direct_route", 0x02, 0x66, Route::Direct, Outcome::Sent, 0x65},
        TurnCase{"three_hops_fit", 0x02, 0x64, Route::ThreeHops, Outcome::Sent, 0x63},
        TurnCase{"three_hops_too_many", 0x02, 0x63, Route::ThreeHops, Outcome::NoRoute, 0x62},
        TurnCase{"no_route", 0x02, 0x66, Route::None, Outcome::NoRoute, 0x65},
        TurnCase{"back_to_sender", 0x02, 0x66, Route::BackToSender, Outcome::SameAddress, 0x65},
        TurnCase{"gateway_packet", 0x42, 0x66, Route::Direct, Outcome::Silent, 0x65},
        TurnCase{"encrypted_as_is", 0x82, 0x66, Route::Direct, Outcome::Sent, 0x65}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Turn, FailedSendIsReportedWithContext) {
  LoopbackContext context;
  UdpEndpoint sender;
  // A TCP path with no connection behind it: the send fails.
  const channel::Route tcp{channel::ConnectProtocol::TCP, 77, SocketAddr(Ipv4Addr(127, 0, 0, 1), 9),
                           1, 20};
  ASSERT_TRUE(context.routes().add_route(kTo, tcp));
  Bytes bytes = overlay(0x02, 4, 4, 0x66, kFrom, kTo, Bytes{1, 2, 3, 4});
  auto packet = *SpanPacket::new_(std::span<std::uint8_t>(bytes));
  const Status handled =
      TurnPacketHandler{}.handle(packet, LoopbackContext::key_from(sender.addr()), *context);
  // The lookup succeeds, since 0x66 leaves 5 hops against metric 1, so this error comes from the
  // send and not from routing.
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().message(), "转发失败");
  EXPECT_EQ(handled.error().chain().size(), 2u);
}

}  // namespace
}  // namespace lyr::handle::recv_data::test
