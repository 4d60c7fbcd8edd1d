/*
 * Drives the poller and its waker with real sockets and a second thread. Descriptors are
 * registered under numeric tokens, and a wait fills the caller's vector with events carrying those
 * tokens. The waker holds a reserved token on the same poller, so a wake ends a blocking wait, and
 * that wait also drains it. Socket readiness instead repeats on each wait while the condition
 * lasts and the socket stays registered.
 */
#include "channel/poller.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "socket_test_util.hpp"
#include "util/socket.hpp"

namespace lyr::channel {
namespace {

// Bounds every wait a test expects to return early, so a fault fails instead of hanging.
constexpr int kBoundMs = 10000;

// Keeps the order in which the events were reported, so a test expecting several sorts them first.
std::vector<std::uint64_t> tokens(const std::vector<PollEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.token);
  return out;
}

struct PollerWithWaker : ::testing::Test {
  void SetUp() override {
    auto p = Poller::new_();
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // Held by pointer so that a test can destroy the poller while the waker lives on.
    poller = std::make_unique<Poller>(std::move(p).value());
    auto w = Waker::new_(*poller);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    waker = std::move(w).value();
    events.reserve(16);
  }

  std::unique_ptr<Poller> poller;
  std::shared_ptr<Waker> waker;
  std::vector<PollEvent> events;
};

TEST_F(PollerWithWaker, WakeFromAnotherThreadEndsBlockingWaitAndIsDrained) {
  // The thread holds its own reference to the waker. The wake may land before or during the wait;
  // either way the wait must return it.
  std::thread other([w = waker] { ASSERT_TRUE(w->wake().ok()); });
  ASSERT_TRUE(poller->wait(events, kBoundMs).ok());
  other.join();
  EXPECT_EQ(tokens(events), std::vector<std::uint64_t>{Waker::kToken});

  // A zero timeout polls without blocking. No event here shows that the previous wait consumed the
  // wake, as the test never calls drain itself.
  ASSERT_TRUE(poller->wait(events, 0).ok());
  EXPECT_TRUE(events.empty());
}

TEST_F(PollerWithWaker, SeveralWakesGiveOneEvent) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(waker->wake().ok());
  ASSERT_TRUE(poller->wait(events, kBoundMs).ok());
  EXPECT_EQ(tokens(events), std::vector<std::uint64_t>{Waker::kToken});
  ASSERT_TRUE(poller->wait(events, 0).ok());
  EXPECT_TRUE(events.empty());
}

TEST_F(PollerWithWaker, DatagramGivesItsSocketsToken) {
  // Port 0 lets the kernel pick a free port, so the test depends on no fixed number.
  auto a = bind_udp(*SocketAddr::parse("127.0.0.1:0"), {});
  auto b = bind_udp(*SocketAddr::parse("127.0.0.1:0"), {});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(poller->add(a->get(), 3).ok());
  ASSERT_TRUE(poller->add(b->get(), 9).ok());

  const SocketAddr to = *test::local_addr(b->get());
  ASSERT_EQ(::sendto(a->get(), "x", 1, 0, to.as_sockaddr(), to.len()), 1);
  ASSERT_TRUE(poller->wait(events, kBoundMs).ok());
  ASSERT_EQ(tokens(events), std::vector<std::uint64_t>{9});
  EXPECT_TRUE(events[0].readable);
  EXPECT_FALSE(events[0].writable || events[0].hangup || events[0].error);

  // Level-triggered: unread data keeps reporting until the socket is removed.
  ASSERT_TRUE(poller->wait(events, 0).ok());
  EXPECT_EQ(tokens(events), std::vector<std::uint64_t>{9});
  ASSERT_TRUE(poller->remove(b->get()).ok());
  ASSERT_TRUE(poller->wait(events, 0).ok());
  EXPECT_TRUE(events.empty());
  // Removing a descriptor that is no longer registered is an error, not a silent success.
  EXPECT_FALSE(poller->remove(b->get()).ok());
}

// Hang-up and error come with a readability registration, so a reader learns its peer is gone.
TEST_F(PollerWithWaker, PeerGoneReportsHangupAndRefusalReportsError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd reader(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(poller->add(reader.get(), 4).ok());

  // A closed loopback port: the connect is refused.
  auto spare = bind_udp(*SocketAddr::parse("127.0.0.1:0"), {});
  // This UDP socket only supplies a port number. UDP and TCP ports are separate, so holding it
  // puts no TCP listener there.
  ASSERT_TRUE(spare.ok());
  const SocketAddr closed = *test::local_addr(spare->get());
  auto tcp = create_tcp0(true, 0, {});
  ASSERT_TRUE(tcp.ok());
  // Nonzero covers both an immediate refusal and a connect still in progress; the outcome is then
  // read from the poller.
  ASSERT_NE(::connect(tcp->get(), closed.as_sockaddr(), closed.len()), 0);
  ASSERT_TRUE(poller->add(tcp->get(), 5).ok());

  std::vector<PollEvent> seen;
  // Each round replaces the previous result, so both events must arrive in one wait. That works
  // because the hang-up keeps being reported until the refusal joins it. Fifty rounds of 200 ms
  // cap the waiting at about 10 s.
  for (int round = 0; round < 50 && seen.size() < 2; ++round) {
    ASSERT_TRUE(poller->wait(events, 200).ok());
    seen = events;
  }
  std::sort(seen.begin(), seen.end(),
            [](const PollEvent& a, const PollEvent& b) { return a.token < b.token; });
  ASSERT_EQ(tokens(seen), (std::vector<std::uint64_t>{4, 5})) << seen.size();
  // The closed stream peer reads as end of file plus hang-up without an error, while the refused
  // connect carries the error flag too.
  EXPECT_TRUE(seen[0].readable && seen[0].hangup) << seen[0].to_string();
  EXPECT_FALSE(seen[0].error) << seen[0].to_string();
  EXPECT_TRUE(seen[1].hangup && seen[1].error) << seen[1].to_string();
}

TEST_F(PollerWithWaker, WaitReturnsAtMostTheReservedCapacity) {
  auto a = bind_udp(*SocketAddr::parse("127.0.0.1:0"), {});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(poller->add(a->get(), 1).ok());
  const SocketAddr to = *test::local_addr(a->get());
  ASSERT_EQ(::sendto(a->get(), "x", 1, 0, to.as_sockaddr(), to.len()), 1);
  // Now two descriptors are ready, the socket and the waker, so the limit on one wait can show.
  ASSERT_TRUE(waker->wake().ok());

  std::vector<PollEvent> one;  // no capacity: still room for one event
  ASSERT_TRUE(poller->wait(one, kBoundMs).ok());
  EXPECT_EQ(one.size(), 1u);
  events.reserve(2);
  ASSERT_TRUE(poller->wait(events, kBoundMs).ok());
  EXPECT_LE(events.size(), events.capacity());
  // One event if the first wait took and drained the wake; two if it took the datagram, which is
  // still unread.
  EXPECT_GE(events.size(), 1u);
}

TEST_F(PollerWithWaker, RejectsTokenZeroAndASecondWaker) {
  auto a = bind_udp(*SocketAddr::parse("127.0.0.1:0"), {});
  ASSERT_TRUE(a.ok());
  // The waker's token is refused for other descriptors, since their events could not be told apart
  // from a wake.
  const Status add = poller->add(a->get(), Waker::kToken);
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(Waker::new_(*poller).ok());
}

TEST_F(PollerWithWaker, DescriptorsAreCloseOnExec) {
  EXPECT_TRUE(test::is_cloexec(poller->fd()));
  EXPECT_TRUE(test::is_cloexec(waker->fd()));
  EXPECT_TRUE(test::is_nonblocking(waker->fd()));
}

TEST_F(PollerWithWaker, WakerOutlivesItsPoller) {
  // Waking and draining must work on the waker's own descriptor, without the poller it was
  // registered with.
  poller.reset();
  EXPECT_TRUE(waker->wake().ok());
  EXPECT_TRUE(waker->drain().ok());
}

}  // namespace
}  // namespace lyr::channel
