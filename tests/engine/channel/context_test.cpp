// The channel context's send paths against plain loopback sockets and write queues nobody drains.

#include "channel/context.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "channel/held_wakes.hpp"
#include "channel/poller.hpp"
#include "channel/send_batch.hpp"
#include "tests/support/log_capture.hpp"
#include "udp_test_util.hpp"

namespace lyr::channel {
namespace {

using test::overlay_packet;
using test::recv_datagram;

const Ipv4Addr kPeer(172, 23, 0, 5);
const Ipv4Addr kOtherPeer(172, 23, 0, 6);

// Port 0 lets the kernel pick a free port, so cases do not collide; test::bound_addr reads the
// chosen one back.
SocketAddr loopback(std::uint16_t port = 0) {
  return SocketAddr(Ipv4Addr(127, 0, 0, 1), port);
}

// A failed bind is recorded as a test failure and leaves the list shorter than n, so a caller must
// not index it blindly after a failure.
std::vector<UniqueFd> loopback_sockets(std::size_t n) {
  std::vector<UniqueFd> sockets;
  for (std::size_t i = 0; i < n; ++i) {
    auto sock = bind_udp(loopback(), {});
    EXPECT_TRUE(sock.ok()) << sock.error().to_string();
    if (sock) sockets.push_back(std::move(sock).value());
  }
  return sockets;
}

// The socket count is passed twice, as the list and as the number of IPv4 sockets in it, so
// contexts made here have no IPv6 socket. The IPv6 cases below rely on that to make sends fail.
ChannelContext make_context(std::size_t v4_sockets, ContextConfig config = {}) {
  auto context = ChannelContext::new_(loopback_sockets(v4_sockets), v4_sockets, std::move(config));
  EXPECT_TRUE(context.ok()) << context.error().to_string();
  return std::move(context).value();
}

// A TCP write queue with no writer behind it: what a stalled connection looks like to senders.
struct StalledQueue {
  std::shared_ptr<PacketQueue> queue;
  // Optional so that a case can drop it: with the last sender gone, the queue reports its end to
  // the consumer once it is empty.
  std::optional<PacketSender> sender;

  StalledQueue() {
    auto made = PacketSender::new_();
    EXPECT_TRUE(made.ok());
    sender.emplace(std::move(made->first));
    queue = made->second;
  }
  // Leaves no free slot, so the next try_send without a drain in between is refused with
  // WouldBlock.
  void fill() {
    const std::vector<std::uint8_t> p = overlay_packet(kPeer);
    for (std::size_t i = 0; i < PacketSender::kCapacity; ++i) ASSERT_TRUE(sender->try_send(p));
  }
  // Pops until the queue is empty or ended. The closing Empty has a side effect the wake cases
  // use: it marks the consumer as waiting, so a later send has someone to wake.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> item;
    while (queue->try_pop(item) == PacketQueue::Pop::Item) out.push_back(item);
    return out;
  }
};

// The fd is just a number in the key here. The cases pass made-up values such as 5 or 9, because a
// TCP path is looked up by its key and no real connection has to exist.
RouteKey tcp_key(std::size_t fd, std::uint16_t port) {
  return RouteKey{ConnectProtocol::TCP, fd, loopback(port)};
}

// ---- PacketSender and its queue ----

TEST(PacketSender, HundredPacketsFitTheHundredFirstIsRefused) {
  StalledQueue q;
  for (std::size_t i = 0; i < PacketSender::kCapacity; ++i) {
    // The fill byte carries the packet's position, so the check after the drain can tell a
    // reordered or overwritten packet from the right one.
    ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer, 4, static_cast<std::uint8_t>(i))));
  }
  auto refused = q.sender->try_send(overlay_packet(kPeer));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(refused.error().message(), "通道已满，发生丢包");

  // The queue holds copies, in order; the refused one is not among them.
  const auto queued = q.drain();
  ASSERT_EQ(queued.size(), PacketSender::kCapacity);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i], overlay_packet(kPeer, 4, static_cast<std::uint8_t>(i))) << i;
  }
  // Slots are free again, including the one just swapped out.
  EXPECT_TRUE(q.sender->try_send(overlay_packet(kPeer, 1000)));
  // 12 header bytes and 1000 payload bytes make 1012. The slot held a much shorter packet before,
  // so this also shows that a slot takes on the new length.
  EXPECT_EQ(q.drain().front().size(), 1012u);
}

TEST(PacketSender, ClosedQueueRefusesWithConnectionRefused) {
  StalledQueue q;
  ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer)));
  q.queue->close();
  auto refused = q.sender->try_send(overlay_packet(kPeer));
  ASSERT_FALSE(refused.ok());
  // The kind differs from that of a full queue: WouldBlock means that a later try may succeed,
  // ConnectionRefused that the link is gone.
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().message(), "通道关闭，发生丢包");
}

TEST(PacketSender, ConsumerEndsOnlyAfterTheLastCopyIsGoneAndTheQueueIsDrained) {
  StalledQueue q;
  std::optional<PacketSender> copy(*q.sender);
  std::vector<std::uint8_t> item;
  // Popping from the empty queue registers the consumer as waiting, which is what makes the next
  // send signal the eventfd.
  EXPECT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Empty);
  ASSERT_TRUE(copy->try_send(overlay_packet(kPeer)));
  // The waiting consumer was woken through the eventfd.
  pollfd pfd{q.queue->event_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  // Clears the eventfd signal and takes no packet: the packet sent above is still popped below.
  q.queue->drain();

  q.sender.reset();
  copy.reset();
  // With both senders gone the queued packet is still handed out first. Ended comes after it, so a
  // writer that stops at Ended loses nothing that was accepted.
  EXPECT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Item);
  EXPECT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Ended);
}

// Asks with a zero timeout whether a wake is due and leaves the signal in place. A second call
// therefore answers true again until the queue's drain() clears it.
bool woken(const PacketQueue& queue) {
  pollfd pfd{queue.event_fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

// Inside a batch a waiting consumer is woken once, at the batch's end; a queue that fills up
// wakes it at once, since only the consumer can make room; the outer of two batches holds.
TEST(HeldWakes, WakeComesAtTheBatchEndOrWhenTheQueueIsFull) {
  enum class Then { EndBatch, Fill, EndInnerBatch };
  const struct {
    const char* name;
    Then then;
    // What is expected just before the outer batch ends; after its end a wake is expected in every
    // case.
    bool woken_before_end;
  } cases[] = {
      {"batch end", Then::EndBatch, false},
      {"queue full", Then::Fill, true},
      {"inner batch end", Then::EndInnerBatch, false},
  };
  for (const auto& c : cases) {
    StalledQueue q;
    std::vector<std::uint8_t> item;
    ASSERT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Empty) << c.name;  // waiting now
    {
      HeldWakes batch;
      ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer))) << c.name;
      ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer))) << c.name;
      EXPECT_FALSE(woken(*q.queue)) << c.name;
      switch (c.then) {
        case Then::EndBatch:
          break;
        case Then::Fill:
          // Two packets are in the queue already, so kCapacity - 2 more fit and the refusal after
          // them ends the loop.
          while (q.sender->try_send(overlay_packet(kPeer))) {
          }
          break;
        case Then::EndInnerBatch: {
          // Ends with the braces of this case, while the outer batch is still open. Its end must
          // not release the wake.
          HeldWakes inner;
          ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer))) << c.name;
        } break;
      }
      EXPECT_EQ(woken(*q.queue), c.woken_before_end) << c.name;
    }
    EXPECT_TRUE(woken(*q.queue)) << c.name;
    // The count depends on the case: two packets for the plain batch, three with the inner one, a
    // full queue for the fill.
    EXPECT_GE(q.drain().size(), 2u) << c.name;
  }
}

// A batch longer than the queue holds (the segments of one large TUN read over a TCP link) wakes
// the waiting consumer while there is room left, not once a packet has been refused: a consumer
// that drains whenever it is woken keeps every send of the batch.
TEST(HeldWakes, ALongBatchWakesTheConsumerBeforeTheQueueIsFull) {
  StalledQueue q;
  std::vector<std::uint8_t> item;
  ASSERT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Empty);  // waiting now
  std::size_t drained = 0;
  {
    HeldWakes batch;
    // Three times the capacity cannot fit at once. Without a wake during the batch nothing would
    // be drained, and the send with i equal to kCapacity would be the first one refused.
    for (std::size_t i = 0; i < 3 * PacketSender::kCapacity; ++i) {
      ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer))) << "send " << i << " refused";
      if (woken(*q.queue)) {
        // The signal has to be cleared, or woken() would answer true after every later send and
        // the loop would no longer show when the queue asks for a drain.
        q.queue->drain();
        drained += q.drain().size();  // and waits again
      }
    }
  }
  // The packets since the last early wake are still queued. Together with those drained in the
  // loop they must add up to every send, so nothing was lost or doubled.
  q.queue->drain();
  EXPECT_EQ(drained + q.drain().size(), 3 * PacketSender::kCapacity);
}

// Without a batch every send to a waiting consumer wakes it at once, as before; a batch that
// outlives the queue's other owners keeps it alive until the wake.
TEST(HeldWakes, WithoutABatchTheWakeIsImmediateAndAHeldQueueStaysAlive) {
  StalledQueue q;
  std::vector<std::uint8_t> item;
  ASSERT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Empty);
  ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer)));
  EXPECT_TRUE(woken(*q.queue));
  q.queue->drain();

  // Takes the packet from the first half, then runs into Empty so that the consumer waits again.
  // Without this the send inside the batch would have no wake to hold.
  ASSERT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Item);
  ASSERT_EQ(q.queue->try_pop(item), PacketQueue::Pop::Empty);
  const std::weak_ptr<PacketQueue> weak = q.queue;
  {
    HeldWakes batch;
    ASSERT_TRUE(q.sender->try_send(overlay_packet(kPeer)));
    // Once the sender and the queue pointer are dropped, the batch is the sole owner left. The
    // weak pointer shows that it keeps the queue until it ends and lets go of it then.
    q.sender.reset();
    q.queue.reset();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

// ---- construction ----

TEST(PacketLossRate, FractionToPartsPerMillion) {
  // One input and its expected rate: 0.25 times 1,000,000 gives 250,000. Values above 1 are cut to
  // 1,000,000, negative ones to 0. NaN needs care of its own, since it compares false with every
  // limit and converting it to an integer is undefined.
  struct Case {
    std::optional<double> fraction;
    std::uint32_t ppm;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {0.0, 0},
      {0.25, 250'000},
      {1.0, 1'000'000},
      {7.5, 1'000'000},
      {-0.5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 1'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packet_loss_rate_ppm(c.fraction), c.ppm) << (c.fraction ? *c.fraction : -1);
  }
}

TEST(ChannelContext, RefusesAContextWithoutIpv4MainSocket) {
  // Two ways to have no usable IPv4 layout: no sockets at all, and one socket where two are
  // announced. Both are refused with the same text, before a context exists.
  auto none = ChannelContext::new_({}, 0, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "not channel");
  auto too_many = ChannelContext::new_(loopback_sockets(1), 2, {});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(), "not channel");
}

TEST(ChannelContext, StartsConeWithoutServerLinkAndWithTheTableOfItsSockets) {
  ContextConfig config;
  config.use_channel_type = UseChannelType::P2p;
  config.first_latency = true;
  const ChannelContext context = make_context(3, config);
  EXPECT_TRUE(context->is_cone());
  EXPECT_FALSE(context->default_route_key());
  // One direct route is wanted per main socket, so three sockets give 3.
  EXPECT_EQ(context->route_table().wanted_direct_routes(), 3u);
  EXPECT_EQ(context->route_table().use_channel_type(), UseChannelType::P2p);
  EXPECT_TRUE(context->route_table().first_latency());

  auto ports = context->main_local_udp_port();
  ASSERT_TRUE(ports.ok());
  ASSERT_EQ(ports->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The reported ports follow the order of the main sockets, so position i in the list belongs
    // to socket i.
    EXPECT_EQ((*ports)[i], test::bound_addr(context->main_socket(i)).port());
  }
}

// ---- named paths ----

TEST(ChannelContext, SendByKeyUsesTheNamedSocketAndCountsUnderTheDestination) {
  ContextConfig config;
  config.up_meter = TrafficMeterMultiAddress::new_(10);
  const ChannelContext context = make_context(2, config);
  const UniqueFd peer = test::plain_udp(loopback());
  const SocketAddr peer_addr = test::bound_addr(peer.get());

  const auto packet = overlay_packet(kPeer, 20);
  // Index 1 names the second main socket. The sender's port seen by the peer proves that this
  // socket was used and not the first.
  ASSERT_TRUE(context->send_by_key(packet, RouteKey{ConnectProtocol::UDP, 1, peer_addr}));
  const auto got = recv_datagram(peer.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, packet);
  EXPECT_EQ(got->from.port(), test::bound_addr(context->main_socket(1)).port());
  // The meter is keyed by the overlay destination inside the packet, kPeer, and not by the
  // loopback address the datagram went to. The count covers header and payload: 12 + 20 = 32
  // bytes.
  ASSERT_TRUE(context->up_meter()->address(kPeer));
  EXPECT_EQ(context->up_meter()->address(kPeer)->total, packet.size());

  // No sub socket yet: index 2 is past the list.
  auto past = context->send_by_key(packet, RouteKey{ConnectProtocol::UDP, 2, peer_addr});
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::NotFound);
  // The total is still that of the one good send: a refused packet must not count as traffic.
  EXPECT_EQ(context->up_meter()->total(), packet.size());

  // A TCP key without connection.
  const RouteKey key = tcp_key(9, 4000);
  auto no_tcp = context->send_by_key(packet, key);
  ASSERT_FALSE(no_tcp.ok());
  EXPECT_EQ(no_tcp.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(no_tcp.error().message(), fmt::format("dest={}", key));
  EXPECT_EQ(no_tcp.error().message(),
            "dest=RouteKey { protocol: TCP, index: 9, addr: 127.0.0.1:4000 }");
}

TEST(ChannelContext, SendMainUdpPastTheSocketsIsOverflow) {
  const ChannelContext context = make_context(1);
  // With one socket, index 1 is the first one past the end. Here that gives Other with
  // \"overflow\", whereas send_by_key answers an index past its list with NotFound.
  auto sent = context->send_main_udp(1, overlay_packet(kPeer), loopback(9));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::Other);
  EXPECT_EQ(sent.error().message(), "overflow");
}

TEST(ChannelContext, SendDefaultFollowsTheServerLink) {
  const UniqueFd server = test::plain_udp(loopback());
  const SocketAddr server_addr = test::bound_addr(server.get());
  const auto packet = overlay_packet(Ipv4Addr(172, 23, 0, 1));

  // UDP link, IPv4 server: main socket 0.
  {
    const ChannelContext context = make_context(2);
    ASSERT_TRUE(context->send_default(packet, server_addr));
    const auto got = recv_datagram(server.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from.port(), test::bound_addr(context->main_socket(0)).port());
  }
  // UDP link, IPv6 server, no IPv6 socket.
  {
    const ChannelContext context = make_context(2);
    // The address family of the server picks the socket. These contexts hold IPv4 sockets only, so
    // there is none to send from.
    auto sent = context->send_default(packet, SocketAddr::v6(in6addr_loopback, 9));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), ErrorKind::Other);
    EXPECT_EQ(sent.error().message(), "overflow");
  }
  // TCP link: not-found "dest=" until the handshake answer names the path, then queued there;
  // a later answer replaces the path.
  {
    ContextConfig config;
    config.server_protocol = ConnectProtocol::TCP;
    ChannelContext context = make_context(1, config);
    auto early = context->send_default(packet, server_addr);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(early.error().message(), fmt::format("dest={}", server_addr));

    StalledQueue first;
    StalledQueue second;
    // Both connections are registered before the default path is set, so what moves the packet
    // from one queue to the other is the change of the default key alone.
    context->insert_tcp_sender(tcp_key(5, 1), *first.sender);
    context->insert_tcp_sender(tcp_key(6, 1), *second.sender);
    context->set_default_route_key(tcp_key(5, 1));
    ASSERT_TRUE(context->send_default(packet, server_addr));
    context->set_default_route_key(tcp_key(6, 1));
    ASSERT_TRUE(context->send_default(packet, server_addr));
    EXPECT_EQ(first.drain().size(), 1u);
    EXPECT_EQ(second.drain().size(), 1u);
    // Nothing may slip out over UDP on a TCP link, not even the early packet that was refused.
    EXPECT_FALSE(recv_datagram(server.get(), 100));
  }
}

// ---- peers by the route table ----

struct PeerFixture : ::testing::Test {
  void SetUp() override { server_addr = test::bound_addr(server.get()); }

  ChannelContext context_with(UseChannelType type, bool first_latency = false,
                              std::optional<double> loss = std::nullopt) {
    ContextConfig config;
    config.use_channel_type = type;
    config.first_latency = first_latency;
    config.packet_loss = loss;
    return make_context(1, config);
  }

  // Two measured direct TCP routes to kPeer: `first` (rt 10) is tried first, then `second`.
  static void two_tcp_routes(const ChannelContext& context, StalledQueue& first,
                             StalledQueue& second) {
    // Senders are registered before the routes that name them, so a route never points at a
    // connection the context does not know.
    context->insert_tcp_sender(tcp_key(7, 1), *first.sender);
    context->insert_tcp_sender(tcp_key(8, 1), *second.sender);
    ASSERT_TRUE(context->route_table().add_route(kPeer, Route::from_key(tcp_key(7, 1), 1, 10)));
    ASSERT_TRUE(context->route_table().add_route(kPeer, Route::from_key(tcp_key(8, 1), 1, 20)));
  }

  const UniqueFd server = test::plain_udp(loopback());
  SocketAddr server_addr;
  const std::vector<std::uint8_t> packet = overlay_packet(kPeer, 8);
};

TEST_F(PeerFixture, UnknownPeerRelaysUnderAllAndStaysSilentUnderP2p) {
  test::LogCapture logs;
  {
    const ChannelContext context = context_with(UseChannelType::All);
    // The last argument says whether the relay may be used. It gives permission and no more: under
    // P2p the same call with true sends nothing.
    ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, true));
    const auto got = recv_datagram(server.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, packet);
    // Relay not allowed: the packet is dropped, and that is success.
    ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, false));
  }
  {
    const ChannelContext context = context_with(UseChannelType::P2p);
    ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, true));
  }
  // The relay got one datagram, read above. Silence now covers both later sends: the one without
  // permission to relay and the one under P2p.
  EXPECT_FALSE(recv_datagram(server.get(), 200));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PeerFixture, LossKnobAtOneDropsEverythingAtZeroNothing) {
  {
    const ChannelContext context = context_with(UseChannelType::All, false, 1.0);
    EXPECT_EQ(context->packet_loss_rate(), 1'000'000u);
    // A packet dropped by the loss setting still counts as sent. The caller sees success, so it
    // does not try again.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, true));
    EXPECT_FALSE(recv_datagram(server.get(), 200));
  }
  {
    const ChannelContext context = context_with(UseChannelType::All, false, 0.0);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, true));
      // Reading after every send ties a lost datagram to its number and keeps the socket's receive
      // buffer from filling up.
      ASSERT_TRUE(recv_datagram(server.get())) << i;
    }
  }
}

TEST_F(PeerFixture, WouldBlockMovesToTheNextRoute) {
  const ChannelContext context = context_with(UseChannelType::All);
  StalledQueue full;
  StalledQueue open;
  // The route tried first gets the full queue. Were it the second one, the packet would go through
  // at the first try and the move to the next route would not be exercised.
  full.fill();
  two_tcp_routes(context, full, open);

  // Capturing starts after the setup, so the empty log speaks for the send alone: a full queue is
  // not worth a warning as long as another route takes the packet.
  test::LogCapture logs;
  ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, true));
  EXPECT_EQ(open.drain(), std::vector<std::vector<std::uint8_t>>{packet});
  EXPECT_FALSE(recv_datagram(server.get(), 100));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PeerFixture, RouteFailuresWarnOnceAndRelay) {
  struct Case {
    const char* name;
    bool close_queue;  // else: full
    std::string error;
  };
  const Case cases[] = {
      {"every route would block", false, "通道已满，发生丢包"},
      {"connection gone", true, "通道关闭，发生丢包"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelContext context = context_with(UseChannelType::All);
    StalledQueue a;
    StalledQueue b;
    // Both routes have to fail. With one working queue left the packet would find its way and
    // there would be neither a warning nor a relay.
    for (StalledQueue* q : {&a, &b}) {
      if (c.close_queue) {
        q->queue->close();
      } else {
        q->fill();
      }
    }
    two_tcp_routes(context, a, b);

    test::LogCapture logs;
    ASSERT_TRUE(context->send_ipv4_by_id(packet, kPeer, server_addr, true));
    ASSERT_TRUE(recv_datagram(server.get()));
    const auto lines = logs.lines();
    // One line for the packet, although two routes lead to the peer; it names the peer and the
    // error. The send itself still succeeds, because the relay took the packet.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning lyr::channel::context: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("{}:", kPeer)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
  }
}

// ---- held first tries (SendBatch) ----

// What a run of peer sends came to: the datagrams each side got, the log, the failures.
struct SendOutcome {
  std::vector<std::vector<std::uint8_t>> at_peer;
  std::vector<std::vector<std::uint8_t>> at_server;
  std::vector<std::string> log;
  std::vector<std::string> failures;
  bool operator==(const SendOutcome&) const = default;
};

// Reads until nothing has arrived for 200 ms, so a call takes at least that long even when the
// socket is empty.
std::vector<std::vector<std::uint8_t>> all_datagrams(int fd) {
  std::vector<std::vector<std::uint8_t>> out;
  while (auto d = recv_datagram(fd, 200)) out.push_back(std::move(d->bytes));
  return out;
}

// The same sends inside a batch and outside it come to the same: the held datagrams leave when
// the batch ends, each as the first try of its packet would have, failures and relays included.
TEST_F(PeerFixture, HeldFirstTriesComeToWhatTheTriesWouldHave) {
  const UniqueFd peer = test::plain_udp(loopback());
  const SocketAddr peer_addr = test::bound_addr(peer.get());
  // An IPv6 address on the IPv4 socket: every send on this route fails.
  const SocketAddr unreachable = SocketAddr::v6(in6addr_loopback, 9);
  const auto sized = [](std::size_t payload, std::uint8_t fill) {
    return overlay_packet(kPeer, payload, fill);
  };
  struct Case {
    const char* name;
    std::optional<SocketAddr> route;  // a UDP route to kPeer over main socket 0, or none
    ConnectProtocol server_link;
    // The sizes are payload lengths: 988 gives a datagram of 1000 bytes with its 12-byte header.
    // Runs of equal size, a shorter one in between and growing sizes are mixed, so that joining
    // datagrams wrongly would show in their lengths or order.
    std::vector<std::vector<std::uint8_t>> packets;
  } cases[] = {
      {"one size, a shorter one, then one more",
       peer_addr,
       ConnectProtocol::UDP,
       {sized(988, 1), sized(988, 2), sized(988, 3), sized(988, 4), sized(300, 5), sized(988, 6)}},
      {"sizes up and down",
       peer_addr,
       ConnectProtocol::UDP,
       {sized(100, 1), sized(900, 2), sized(900, 3), sized(50, 4)}},
      {"the route fails: warn and relay",
       unreachable,
       ConnectProtocol::UDP,
       {sized(500, 1), sized(500, 2), sized(500, 3)}},
      {"the route fails and the relay too",
       unreachable,
       ConnectProtocol::TCP,
       {sized(500, 1), sized(500, 2)}},
      {"no route: relayed at once", std::nullopt, ConnectProtocol::UDP, {sized(500, 1)}},
  };
  for (const Case& c : cases) {
    // Does one run in a context of its own. The peer and relay sockets are shared between the runs
    // and emptied at the end of each one, so the second run starts with nothing left over from the
    // first.
    const auto run = [&](bool batched) {
      ContextConfig config;
      // With a TCP link and no default path set, the relay has nowhere to send to. This is how the
      // case where the relay fails too gets its failures.
      config.server_protocol = c.server_link;
      const ChannelContext context = make_context(1, config);
      if (c.route) {
        EXPECT_TRUE(context->route_table().add_route(
            kPeer, Route::from_key(RouteKey{ConnectProtocol::UDP, 0, *c.route}, 1, 10)));
      }
      SendOutcome out;
      {
        test::LogCapture logs;
        std::optional<SendBatch> batch;
        if (batched) {
          // Inside a batch a send returns before its datagram has left, so a later failure cannot
          // be its return value and comes through this callback. Both ways feed the same list,
          // which makes the two runs comparable.
          batch.emplace([&](const Error& e) { out.failures.push_back(e.to_string()); });
        }
        for (const auto& p : c.packets) {
          auto sent = context->send_ipv4_by_id(p, kPeer, server_addr, true);
          if (!sent) out.failures.push_back(sent.error().to_string());
        }
        if (batched && c.route == peer_addr) {
          // Waits 50 ms for a datagram that must not come yet. Where the route works, the peer
          // sees nothing before the batch ends.
          EXPECT_FALSE(recv_datagram(peer.get(), 50)) << c.name << ": held until the end";
        }
        // Ends the batch before the log is read. The held datagrams leave at this point, and with
        // them come the warnings, relays and failures that the outcome has to include.
        batch.reset();
        out.log = logs.lines();
      }
      out.at_peer = all_datagrams(peer.get());
      out.at_server = all_datagrams(server.get());
      return out;
    };
    const SendOutcome alone = run(false);
    const SendOutcome held = run(true);
    EXPECT_EQ(held, alone) << c.name;
    if (c.route == peer_addr) {
      // Equal outcomes could both be wrong, so the working route is also checked against the
      // packets themselves, complete and in order.
      EXPECT_EQ(held.at_peer, c.packets) << c.name;
    }
  }
}

// A datagram sent on its own while others are held waits for them: none overtakes another.
TEST_F(PeerFixture, ADatagramSentOnItsOwnGoesAfterTheHeldOnes) {
  const UniqueFd peer = test::plain_udp(loopback());
  const RouteKey key{ConnectProtocol::UDP, 0, test::bound_addr(peer.get())};
  const ChannelContext context = make_context(1);
  ASSERT_TRUE(context->route_table().add_route(kPeer, Route::from_key(key, 1, 10)));
  const auto first = overlay_packet(kPeer, 100, 1);
  const auto second = overlay_packet(kPeer, 100, 2);
  {
    SendBatch batch;
    ASSERT_TRUE(context->send_ipv4_by_id(first, kPeer, server_addr, true));
    // Goes out of the same socket to the same address, but by key and not as a peer's first try.
    // Sent at once it would arrive ahead of the held packet.
    ASSERT_TRUE(context->send_by_key(second, key));
  }
  EXPECT_EQ(all_datagrams(peer.get()), (std::vector<std::vector<std::uint8_t>>{first, second}));
}

TEST_F(PeerFixture, UnmeasuredRouteIsSkippedUnlessFirstLatency) {
  // The peer's only route has rt 9999: without first_latency it does not count, so the packet
  // goes to the relay; with it, the route is used.
  for (const bool first_latency : {false, true}) {
    SCOPED_TRACE(first_latency);
    const ChannelContext context = context_with(UseChannelType::All, first_latency);
    const UniqueFd peer = test::plain_udp(loopback());
    const RouteKey key{ConnectProtocol::UDP, 0, test::bound_addr(peer.get())};
    ASSERT_TRUE(
        context->route_table().add_route_if_absent(kOtherPeer, Route::from_key(key, 1, 9999)));
    ASSERT_TRUE(context->send_ipv4_by_id(packet, kOtherPeer, server_addr, true));
    // Exactly one side gets the packet: the peer when the flag is set, the relay when it is not.
    // The two checks together rule out a packet sent twice or dropped.
    EXPECT_EQ(static_cast<bool>(recv_datagram(peer.get(), 200)), first_latency);
    EXPECT_EQ(static_cast<bool>(recv_datagram(server.get(), 200)), !first_latency);
  }
}

// ---- every socket at once, and the symmetric layout ----

struct HandOver {
  HandOver() {
    auto made = Poller::new_();
    EXPECT_TRUE(made.ok());
    poller.emplace(std::move(made).value());
    auto waker = Waker::new_(*poller);
    EXPECT_TRUE(waker.ok());
    sender.emplace(queue, AcceptNotify::new_(*waker));
  }
  bool woken() {
    std::vector<PollEvent> events;
    events.reserve(4);
    // A zero timeout is enough, since the wake is written by the call under test before this is
    // asked.
    return poller->wait(events, 0).ok() && events.size() == 1 && events[0].token == 0;
  }

  std::shared_ptr<HandOverQueue> queue =
      std::make_shared<HandOverQueue>(AcceptSocketSender::kCapacity);
  std::optional<Poller> poller;
  std::optional<AcceptSocketSender> sender;
};

TEST(ChannelContextSwitch, SymmetricOpensEightyFourOnceConeClosesThem) {
  ChannelContext context = make_context(1);
  HandOver hand_over;

  // False asks for the symmetric layout, true for cone. The change opens 84 sub sockets, queues
  // duplicates for the listener, marks the hand-over as pending and wakes.
  ASSERT_TRUE(context->switch_(false, *hand_over.sender));
  EXPECT_FALSE(context->is_cone());
  EXPECT_EQ(context->sub_socket_count(), 84u);
  EXPECT_TRUE(hand_over.woken());
  EXPECT_EQ(hand_over.sender->notify()->state(), AcceptNotifyInner::kPending);
  auto set = hand_over.queue->try_recv();
  // Two levels of optional: the outer one says whether a message was in the queue, the inner one
  // whether it carries sockets. The switch back to cone sends a message without any.
  ASSERT_TRUE(set && *set);
  ASSERT_EQ((*set)->size(), 84u);
  // The listener gets duplicates: the same sockets under other descriptors.
  std::vector<SocketAddr> sub_addrs;
  for (const UniqueFd& dup : **set) sub_addrs.push_back(test::bound_addr(dup.get()));
  std::set<std::uint16_t> ports;
  for (const SocketAddr& a : sub_addrs) ports.insert(a.port());
  // As many different ports as descriptors, so the set holds 84 separate sockets and not several
  // duplicates of one.
  EXPECT_EQ(ports.size(), 84u);

  // Asking for the layout already in use does nothing: no new sockets and no second message to the
  // listener.
  ASSERT_TRUE(context->switch_(false, *hand_over.sender));
  EXPECT_FALSE(hand_over.queue->try_recv());
  EXPECT_EQ(context->sub_socket_count(), 84u);

  // A sub socket sends under index main length + j.
  const UniqueFd peer = test::plain_udp(loopback());
  const SocketAddr peer_addr = test::bound_addr(peer.get());
  // One main socket comes first, so sub socket j has index 1 + j. The last of the 84 is j = 83,
  // index 84.
  ASSERT_TRUE(context->send_by_key(overlay_packet(kPeer),
                                   RouteKey{ConnectProtocol::UDP, 1 + 83, peer_addr}));
  const auto got = recv_datagram(peer.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from.port(), sub_addrs[83].port());

  // A socket stays open while any descriptor refers to it. Unless these duplicates are released,
  // the ports would still be taken after the context has closed its own, and the check below would
  // fail.
  set.reset();  // the listener's duplicates
  ASSERT_TRUE(context->switch_(true, *hand_over.sender));
  EXPECT_TRUE(context->is_cone());
  auto cone = hand_over.queue->try_recv();
  ASSERT_TRUE(cone);
  EXPECT_FALSE(*cone);
  for (const SocketAddr& a : sub_addrs)
    EXPECT_TRUE(test::no_udp_socket_of_ours_on(a)) << a.to_string();

  // Past the list now.
  auto past =
      context->send_by_key(overlay_packet(kPeer), RouteKey{ConnectProtocol::UDP, 1, peer_addr});
  // With the sub sockets gone, index 1 is just behind the single main socket and is refused,
  // although it was valid a moment ago.
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::NotFound);

  ASSERT_TRUE(context->switch_(true, *hand_over.sender));
  EXPECT_FALSE(hand_over.queue->try_recv());
}

TEST(ChannelContextSwitch, RefusedHandOverClosesItsSocketsAndKeepsTheLayout) {
  ChannelContext context = make_context(1);
  HandOver hand_over;
  // Messages without sockets take up a slot like any other, so the queue can be filled without
  // opening a single socket.
  for (std::size_t i = 0; i < AcceptSocketSender::kCapacity; ++i) {
    ASSERT_TRUE(hand_over.sender->try_add_socket(std::nullopt));
  }
  // Full: would-block, and the 84 sockets are closed again.
  auto full = context->switch_(false, *hand_over.sender);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::WouldBlock);
  // The layout must change only once the listener has been told. Otherwise the context would send
  // from sockets whose answers nobody reads.
  EXPECT_TRUE(context->is_cone());

  auto sock = bind_udp(loopback(), {});
  ASSERT_TRUE(sock.ok());
  const SocketAddr addr = test::bound_addr(sock->get());
  std::vector<UniqueFd> set;
  set.push_back(std::move(sock).value());
  // The same refusal with a socket whose address is known, which the 84 made inside switch_ do not
  // offer. The set is moved in, so the refused call has to close it.
  ASSERT_FALSE(hand_over.sender->try_add_socket(std::move(set)).ok());
  EXPECT_TRUE(test::no_udp_socket_of_ours_on(addr));

  // Listener gone.
  hand_over.queue->close();
  auto gone = context->switch_(false, *hand_over.sender);
  ASSERT_FALSE(gone.ok());
  // A closed queue gives another kind than a full one: WouldBlock may pass once the listener
  // catches up, Io will not.
  EXPECT_EQ(gone.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(context->is_cone());
}

TEST(ChannelContextSwitch, SendAllGoesOutOfEveryIpv4MainThenEverySubSocket) {
  ChannelContext context = make_context(3);
  HandOver hand_over;
  const UniqueFd peer = test::plain_udp(loopback());
  const SocketAddr peer_addr = test::bound_addr(peer.get());
  const auto packet = overlay_packet(kPeer);

  // Sends one copy out of each main socket. The copies are read back below in socket order.
  context->try_send_all_main(packet, peer_addr);
  auto main_ports = context->main_local_udp_port();
  ASSERT_TRUE(main_ports.ok());
  for (std::size_t i = 0; i < 3; ++i) {
    const auto got = recv_datagram(peer.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from.port(), (*main_ports)[i]);
  }

  ASSERT_TRUE(context->switch_(false, *hand_over.sender));
  context->try_send_all(packet, peer_addr);
  std::set<std::uint16_t> senders;
  // The count is 3 main and 84 sub sockets. The ports go into a set, so 87 different ones mean
  // that every socket sent exactly once.
  for (std::size_t i = 0; i < 3 + 84; ++i) {
    const auto got = recv_datagram(peer.get());
    ASSERT_TRUE(got) << i;
    senders.insert(got->from.port());
  }
  EXPECT_EQ(senders.size(), 87u);
}

TEST(ChannelContextSwitch, SendAllWarnsPerFailingSocketAndGoesOn) {
  ChannelContext context = make_context(2);
  test::LogCapture logs;
  // An IPv6 destination cannot be reached from IPv4 sockets.
  const SocketAddr v6 = SocketAddr::v6(in6addr_loopback, 9);
  context->try_send_all_main(overlay_packet(kPeer), v6);
  const auto lines = logs.lines();
  // Two sockets, two warnings: the failure of the first one did not end the round. The call
  // returns nothing, so the log is where such a failure shows.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines)
    EXPECT_NE(line.find(fmt::format(",add={}", v6)), std::string::npos) << line;
}

// ---- WireGuard through the server ----

// Marks the packet as encrypted and counts the calls; the real ciphers are tested elsewhere.
struct MarkingCipher {
  int calls = 0;
  template <class B>
  Status encrypt_ipv4(NetPacket<B>& packet) {
    ++calls;
    packet.set_encrypt_flag(true);
    return {};
  }
};

TEST(SendToWg, SetsTransportAndGatewayEncryptsAndSendsToTheServer) {
  const ChannelContext context = make_context(1);
  const UniqueFd server = test::plain_udp(loopback());
  const SocketAddr server_addr = test::bound_addr(server.get());
  MarkingCipher cipher;

  auto bytes = overlay_packet(kPeer, 30);
  // An encrypted packet needs spare room behind its payload, so the buffer is made longer by
  // kSpareLen before new_encrypt takes it.
  bytes.resize(bytes.size() + protocol::kSpareLen);
  auto packet = OwnedPacket::new_encrypt(bytes);
  ASSERT_TRUE(packet.ok());
  ASSERT_TRUE(send_to_wg(context, *packet, cipher, server_addr));
  EXPECT_EQ(cipher.calls, 1);
  const auto got = recv_datagram(server.get());
  ASSERT_TRUE(got);
  // 12 header bytes and 30 payload bytes. This cipher adds nothing, and the unused spare room must
  // not be sent along.
  ASSERT_EQ(got->bytes.size(), 42u);
  EXPECT_EQ(got->bytes[0], 0x80 | 0x40 | 0x02);
  EXPECT_EQ(got->bytes[2], protocol::ip_turn::WireGuardIpv4);
}

TEST(SendToWg, BroadcastCopiesIntoAFreshHeaderAndChecksTheLength) {
  const ChannelContext context = make_context(1);
  const UniqueFd server = test::plain_udp(loopback());
  const SocketAddr server_addr = test::bound_addr(server.get());
  MarkingCipher cipher;

  // Header-only packet with other header bytes set: only addresses and payload are copied.
  std::vector<std::uint8_t> header_only(12, 0xEE);
  // The source address lies at offset 4 and the destination at offset 8. With the 12-byte header,
  // that leaves no payload at all, the shortest input accepted.
  Ipv4Addr(172, 23, 0, 9).write_to(header_only.data() + 4);
  Ipv4Addr(172, 23, 255, 255).write_to(header_only.data() + 8);
  ASSERT_TRUE(send_to_wg_broadcast(context, std::span<const std::uint8_t>(header_only), cipher,
                                   server_addr));
  auto got = recv_datagram(server.get());
  ASSERT_TRUE(got);
  const std::vector<std::uint8_t> expected{0x42 | 0x80, 4, 5,   0x66, 172, 23,
                                           0,           9, 172, 23,   255, 255};
  EXPECT_EQ(got->bytes, expected);

  // From a packet view, with payload.
  auto with_payload = overlay_packet(kPeer, 100);
  auto view = SpanPacket::new_(std::span<std::uint8_t>(with_payload));
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(send_to_wg_broadcast(context, *view, cipher, server_addr));
  got = recv_datagram(server.get());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->bytes.size(), with_payload.size());
  // From offset 4 on, addresses and payload must be unchanged. The first four bytes are left out
  // because they belong to the fresh header.
  EXPECT_TRUE(std::equal(with_payload.begin() + 4, with_payload.end(), got->bytes.begin() + 4));

  struct Bad {
    std::size_t len;
    const char* message;
  };
  // 11 is one byte short of a header and 0 is the empty input; 65537 is one more than 65536 and is
  // refused as too long.
  for (const Bad bad : {Bad{11, "data_len too short"}, Bad{0, "data_len too short"},
                        Bad{65537, "length overflow"}}) {
    const std::vector<std::uint8_t> bytes(bad.len, 0);
    auto sent =
        send_to_wg_broadcast(context, std::span<const std::uint8_t>(bytes), cipher, server_addr);
    ASSERT_FALSE(sent.ok()) << bad.len;
    EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(sent.error().message(), bad.message);
  }
  // Two good sends, two calls: the length is checked before the cipher runs. The silent relay
  // socket then shows that none of the refused inputs was sent.
  EXPECT_EQ(cipher.calls, 2);
  EXPECT_FALSE(recv_datagram(server.get(), 100));
}

}  // namespace
}  // namespace lyr::channel
