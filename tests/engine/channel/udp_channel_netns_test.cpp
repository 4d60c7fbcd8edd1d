// The UDP listeners inside a namespace of the test's own: plain sockets send to the engine's
// sockets on the namespace's loopback, a recording handler sees what the listeners deliver.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel/datagram_io.hpp"
#include "channel/init_context.hpp"
#include "channel/send_batch.hpp"
#include "channel/udp_channel.hpp"
#include "netns_fixture.hpp"
#include "recording_handler.hpp"
#include "tests/support/log_capture.hpp"
#include "udp_test_util.hpp"

namespace lyr::channel {
namespace {

using test::overlay_packet;

// An overlay address, not a socket address: it goes into packet headers and serves as the route
// table key. Sockets here use loopback addresses, so nothing in the namespace has to own
// 172.23.0.5.
const Ipv4Addr kPeer(172, 23, 0, 5);
// Port 0 lets the kernel pick a free port at bind. Tests read the real one back with bound_addr
// before sending to it.
const SocketAddr kLoopback4(Ipv4Addr(127, 0, 0, 1), 0);

SocketAddr loopback_of(const SocketAddr& bound) {
  return bound.is_ipv4() ? SocketAddr(Ipv4Addr(127, 0, 0, 1), bound.port())
                         : SocketAddr::v6(in6addr_loopback, bound.port());
}

// Counts matching lines, not matches: the comparison adds 0 or 1 per line, so a line holding the
// needle twice still counts once.
std::size_t count_lines(const test::LogCapture& logs, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(needle) != std::string::npos;
  return n;
}

using UdpChannelNetns = test::NetnsFixture<>;

// A sub listener run by hand: its poller, notifier and queue, and the thread of its loop.
struct SubListener {
  // Builds the parts in the order they depend on each other: the waker needs the poller, the
  // notifier needs the waker, the sender needs the queue and the notifier. Nothing runs until
  // start(), so a test can queue hand-overs or a stop first and see how the loop treats what it
  // finds on its first wake.
  explicit SubListener(const ChannelContext& context) {
    auto poller = Poller::new_();
    EXPECT_TRUE(poller.ok());
    auto waker = Waker::new_(*poller);
    EXPECT_TRUE(waker.ok());
    notify.emplace(AcceptNotify::new_(*waker));
    sender.emplace(queue, *notify);
    // std::function accepts only copyable callables, so the poller sits behind a shared_ptr rather
    // than in the capture itself. The call moves the poller out, so `loop` is good for one run.
    loop = [this, p = std::make_shared<Poller>(std::move(poller).value()), context]() mutable {
      return sub_udp_listen0(std::move(*p), handler, context, *notify, queue);
    };
  }
  // Call at most once: the loop has given its poller away after the first run, and the promise
  // takes a single value.
  void start() {
    thread = std::thread([this] { result.set_value(loop()); });
  }
  // The loop's result once it returned within the limit.
  std::optional<Status> ended(std::chrono::seconds limit = std::chrono::seconds(10)) {
    // A promise hands out its future once, so ended() may be called once per listener. On a
    // timeout it returns nothing and leaves the thread joinable, and the destructor then stops and
    // joins it.
    auto f = result.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    thread.join();
    return f.get();
  }
  // Covers a test that returns early from a failed assertion while the loop still runs. Destroying
  // a joinable std::thread would terminate the process, and the loop uses this object's handler,
  // notifier and queue, so it has to finish before the members go.
  ~SubListener() {
    if (thread.joinable()) {
      (void)(*notify)->stop();
      thread.join();
    }
  }

  test::RecordingHandler handler;
  std::shared_ptr<HandOverQueue> queue =
      std::make_shared<HandOverQueue>(AcceptSocketSender::kCapacity);
  std::optional<AcceptNotify> notify;
  std::optional<AcceptSocketSender> sender;
  std::function<Status()> loop;
  std::promise<Status> result;
  std::thread thread;
};

// Appends the addresses in the same order as the sockets, so addrs[k] still names the k-th socket
// after the set itself has been moved into a listener. `addrs` is not cleared first.
std::vector<UniqueFd> loopback_set(std::size_t n, std::vector<SocketAddr>& addrs) {
  std::vector<UniqueFd> set;
  for (std::size_t i = 0; i < n; ++i) {
    auto sock = bind_udp(kLoopback4, {});
    EXPECT_TRUE(sock.ok());
    addrs.push_back(test::bound_addr(sock->get()));
    set.push_back(std::move(sock).value());
  }
  return set;
}

// The ports list has two entries and the context holds four main sockets: indexes 0 and 1 are
// IPv4, 2 and 3 are IPv6, which the check on the sender's address below relies on.
TEST_F(UdpChannelNetns, MainListenerDeliversEverySocketsDatagramsUntilTheStopManagerStops) {
  inside([&] {
    auto made = init_context({0, 0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const ChannelContext context = made->first;
    ASSERT_EQ(context->main_socket_count(), 4u);

    // The stop hook writes this by reference, so it is declared before the manager and outlives
    // it.
    std::atomic<bool> hook_ran{false};
    const StopManager stop = StopManager::new_([&] { hook_ran = true; });
    test::RecordingHandler handler;
    test::LogCapture logs;
    auto thread = start_main_udp_listen(stop, handler, context);
    ASSERT_TRUE(thread.ok()) << thread.error().to_string();

    const UniqueFd peer4 = test::plain_udp(kLoopback4);
    const UniqueFd peer6 = test::plain_udp(SocketAddr::v6(in6addr_loopback, 0));
    // Two datagrams per socket: one readiness event serves a burst.
    for (std::size_t i = 0; i < 4; ++i) {
      // The payload's first byte carries i * 2 + seq, so a received packet tells which socket it
      // was sent to. The second datagram for socket 2 has 2 * 2 + 1 = 5 at byte 12, right after
      // the 12-byte header, and 5 / 2 gives 2 again.
      const SocketAddr to = loopback_of(test::bound_addr(context->main_socket(i)));
      const int from = to.is_ipv4() ? peer4.get() : peer6.get();
      for (std::uint8_t seq = 0; seq < 2; ++seq) {
        ASSERT_TRUE(test::send_datagram(
            from, overlay_packet(kPeer, 4, static_cast<std::uint8_t>(i * 2 + seq)), to));
      }
    }
    ASSERT_TRUE(handler.recorder->wait_for(8));
    for (const test::Received& r : handler.recorder->all()) {
      const std::size_t i = r.bytes[12] / 2;
      EXPECT_EQ(r.key.protocol, ConnectProtocol::UDP);
      EXPECT_EQ(r.key.index, i);
      EXPECT_EQ(r.key.addr, test::bound_addr(i < 2 ? peer4.get() : peer6.get()));
      EXPECT_EQ(r.extend_len, 65536u);
    }

    stop.stop();
    // The join comes before the checks, so the worker count and the log line are read after the
    // listener thread has finished.
    thread->join();
    EXPECT_EQ(stop.worker_count(), 0u);
    EXPECT_TRUE(hook_ran);
    EXPECT_TRUE(logs.contains("stop main_udp"));
  });
}

// A burst larger than one receive batch, sizes from empty payload to the largest IPv4 datagram:
// every datagram arrives once, in order, whole, from its sender, whatever batch it fell into.
TEST_F(UdpChannelNetns, BurstsAcrossReceiveBatchesArriveWholeAndInOrder) {
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const ChannelContext context = made->first;
    const StopManager stop = StopManager::new_([] {});
    test::RecordingHandler handler;
    const UniqueFd peer = test::plain_udp(kLoopback4);
    // Queued before the listener starts, so the first reads find full batches waiting.
    const std::vector<std::size_t> payloads = {
        0, 1, 1400, 65507 - 12, 7, 512, 3, 1200, 9, 64, 100, 2000, 5, 6, 8, 10, 11, 13, 30000, 14};
    const SocketAddr to = loopback_of(test::bound_addr(context->main_socket(0)));
    // The index seeds the payload pattern, so swapped datagrams would differ in content as well as
    // length. A payload of 0 leaves the bare 12-byte header. The largest is 65507 - 12 plus the
    // header, 65507 bytes in all, which is 65535 minus 20 bytes of IPv4 header and 8 of UDP
    // header.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_TRUE(test::send_datagram(
          peer.get(), overlay_packet(kPeer, payloads[i], static_cast<std::uint8_t>(i)), to));
    }
    auto thread = start_main_udp_listen(stop, handler, context);
    ASSERT_TRUE(thread.ok()) << thread.error().to_string();
    ASSERT_TRUE(handler.recorder->wait_for(payloads.size()));
    const auto all = handler.recorder->all();
    ASSERT_EQ(all.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(all[i].bytes, overlay_packet(kPeer, payloads[i], static_cast<std::uint8_t>(i)))
          << "datagram " << i;
      EXPECT_EQ(all[i].key.addr, test::bound_addr(peer.get()));
    }
    stop.stop();
    thread->join();
  });
}

// A recording handler that also sees the batches: "begin", one byte per datagram, "end".
struct BatchRecordingHandler {
  // The list and its mutex sit behind shared pointers, so copies of the handler append to the same
  // list and the test can read it from its own copy.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  test::RecordingHandler inner;

  void begin_batch() { add("begin"); }
  void end_batch() { add("end"); }
  void handle(std::span<std::uint8_t> packet, std::span<std::uint8_t> extend, const RouteKey& key,
              const ChannelContext& context) {
    // Added before the inner handler runs. Once the inner recorder has counted n datagrams, the
    // list therefore holds at least n "packet" entries, though the closing "end" may still be on
    // its way.
    add("packet");
    inner.handle(packet, extend, key, context);
  }
  void add(std::string e) {
    std::lock_guard lock(*mutex);
    events->push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller can walk it while the listener keeps adding.
  std::vector<std::string> all() const {
    std::lock_guard lock(*mutex);
    return *events;
  }
};

// The system joins datagrams of one sender that arrive together into one message (UDP GRO) and
// cuts one large send into datagrams (UDP GSO): both sides of it on the loopback.
TEST_F(UdpChannelNetns, SegmentedSendsArriveJoinedAndCutBackIntoTheDatagrams) {
  inside([&] {
    const UniqueFd receiver_fd = test::plain_udp(kLoopback4);
    const UniqueFd sender_fd = test::plain_udp(kLoopback4);
    // Joining is switched on before anything is sent, since it affects how arriving datagrams are
    // queued. An error fails the test, while a plain false means the kernel lacks the feature and
    // the test is skipped.
    auto joined = enable_receive_joining(receiver_fd.get());
    ASSERT_TRUE(joined) << joined.error().to_string();
    if (!*joined) GTEST_SKIP() << "this kernel does not join received datagrams";
    std::vector<std::uint8_t> all;
    // Six datagrams of 12 + 988 = 1000 bytes and a last one of 12 + 288 = 300, laid end to end as
    // 6300 bytes. Segmentation allows only the last piece to be shorter than the segment size.
    for (std::uint8_t i = 0; i < 7; ++i) {
      const auto d = overlay_packet(kPeer, i < 6 ? 988 : 288, i);
      all.insert(all.end(), d.begin(), d.end());
    }
    const SocketAddr to = test::bound_addr(receiver_fd.get());
    auto sent = send_segmented(sender_fd.get(), all, 1000, to);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(*sent, all.size());

    DatagramReceiver receiver(4);
    pollfd pfd{receiver_fd.get(), POLLIN, 0};
    // The receive call below does not wait for data, so poll does the waiting, for up to five
    // seconds.
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    auto n = receiver.receive(receiver_fd.get(), 4);
    ASSERT_TRUE(n) << n.error().to_string();
    ASSERT_EQ(*n, 1u) << "one message";
    // The segment size is what allows the joined 6300 bytes to be split again: six steps of 1000,
    // then the remaining 300.
    EXPECT_EQ(receiver.segment_size(0), 1000u);
    EXPECT_EQ(receiver.sender(0), test::bound_addr(sender_fd.get()));
    std::vector<std::vector<std::uint8_t>> datagrams;
    receiver.for_each_datagram(
        0, [&](std::span<std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
    ASSERT_EQ(datagrams.size(), 7u);
    for (std::uint8_t i = 0; i < 7; ++i) {
      EXPECT_EQ(datagrams[i], overlay_packet(kPeer, i < 6 ? 988 : 288, i)) << int{i};
    }
    // Nothing may be left over: a datagram that had stayed outside the joined message would turn
    // up here instead of WouldBlock.
    auto empty = receiver.receive(receiver_fd.get(), 4);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::WouldBlock);
  });
}

// Where the system refuses to cut (here: segments larger than the path's MTU), the held
// datagrams leave one by one, each whole, in order.
TEST_F(UdpChannelNetns, HeldDatagramsTheSystemWillNotCutLeaveOneByOne) {
  // Loopback's default MTU is far larger, so 2000-byte segments would fit and the refusal would
  // never happen. The command names the namespace itself, so it runs outside inside().
  ASSERT_EQ(ns_->ip({"link", "set", "lo", "mtu", "1500"}), 0);
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const ChannelContext context = made->first;
    const UniqueFd peer = test::plain_udp(kLoopback4);
    const RouteKey key{ConnectProtocol::UDP, 0, test::bound_addr(peer.get())};
    // This route is what brings the packets to `peer`. The `server` address passed to each send is
    // a different one, so a packet sent there would be missing from the reads below.
    ASSERT_TRUE(context->route_table().add_route(kPeer, Route::from_key(key, 1, 10)));
    const SocketAddr server(Ipv4Addr(127, 0, 0, 1), 9);
    std::vector<std::vector<std::uint8_t>> packets;
    {
      // The batch lives in its own block, so whatever it still holds has to leave before the reads
      // start. An error reported while sending fails the test through the callback. `packets` is
      // declared outside to keep the expected bytes for comparison.
      SendBatch batch([](const Error& e) { ADD_FAILURE() << e.to_string(); });
      for (std::uint8_t i = 0; i < 3; ++i) {
        // 12 + 1988 = 2000 bytes, more than the 1500 - 20 - 8 = 1472 that fit in one IPv4 datagram
        // at this MTU without fragmentation.
        packets.push_back(overlay_packet(kPeer, 1988, i));
        ASSERT_TRUE(context->send_ipv4_by_id(packets.back(), kPeer, server, true));
      }
      // The same segment size within the MTU is cut by the system, to the same effect.
      for (std::uint8_t i = 3; i < 6; ++i) {
        // 12 + 1188 = 1200 bytes, which is below 1472.
        packets.push_back(overlay_packet(kPeer, 1188, i));
        ASSERT_TRUE(context->send_ipv4_by_id(packets.back(), kPeer, server, true));
      }
    }
    for (const auto& p : packets) {
      const auto got = test::recv_datagram(peer.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, p);
    }
    // A seventh datagram would mean that one was sent twice, for instance once in a segmented send
    // and again on its own.
    EXPECT_FALSE(test::recv_datagram(peer.get(), 100));
  });
}

// The listener hands every datagram of a joined message over on its own, from its sender, and
// opens a batch around what one receive call brought.
TEST_F(UdpChannelNetns, TheListenerHandsJoinedDatagramsOverOneByOneInABatch) {
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const ChannelContext context = made->first;
    const StopManager stop = StopManager::new_([] {});
    BatchRecordingHandler handler;
    auto thread = start_main_udp_listen(stop, handler, context);
    ASSERT_TRUE(thread.ok()) << thread.error().to_string();

    const UniqueFd peer = test::plain_udp(kLoopback4);
    std::vector<std::uint8_t> all;
    for (std::uint8_t i = 0; i < 5; ++i) {
      const auto d = overlay_packet(kPeer, 1388, i);
      all.insert(all.end(), d.begin(), d.end());
    }
    const SocketAddr to = loopback_of(test::bound_addr(context->main_socket(0)));
    // Five packets of 12 + 1388 = 1400 bytes go out in one send of 7000 bytes. The segment size
    // has to equal the packet size, or the cuts would fall inside packets.
    ASSERT_TRUE(send_segmented(peer.get(), all, 1400, to));
    ASSERT_TRUE(handler.inner.recorder->wait_for(5));
    const auto received = handler.inner.recorder->all();
    for (std::uint8_t i = 0; i < 5; ++i) {
      EXPECT_EQ(received[i].bytes, overlay_packet(kPeer, 1388, i)) << int{i};
      EXPECT_EQ(received[i].key.addr, test::bound_addr(peer.get()));
    }
    stop.stop();
    // The recorder's count is reached inside the last handle call, before its batch is closed.
    // Only after the join is the final "end" sure to be in the list.
    thread->join();
    // Every datagram inside a batch, every batch closed.
    int open = 0;
    // `open` is the number of batches open at this point. "begin", "packet", "end" takes it 0, 1,
    // 1, 0; a packet outside a batch, a nested begin or a stray end each breaks one of the checks.
    for (const auto& e : handler.all()) {
      if (e == "begin") ++open;
      if (e == "end") --open;
      if (e == "packet") {
        EXPECT_EQ(open, 1);
      }
      EXPECT_GE(open, 0);
      EXPECT_LE(open, 1);
    }
    EXPECT_EQ(open, 0);
  });
}

// A handler (or the host callback behind it) that throws costs one datagram: the listener logs
// it, goes on with the next one, and the engine keeps running.
TEST_F(UdpChannelNetns, AThrowingHandlerCostsOneDatagram) {
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    const ChannelContext context = made->first;
    const StopManager stop = StopManager::new_([] {});
    test::RecordingHandler handler;
    // Arms one throw, which the first datagram uses up. The recorder's first entry is then the one
    // with seed 1, and the later datagram with seed 2 becomes its second.
    handler.throws->store(1);
    test::LogCapture logs;
    auto thread = start_main_udp_listen(stop, handler, context);
    ASSERT_TRUE(thread.ok()) << thread.error().to_string();
    const UniqueFd peer = test::plain_udp(kLoopback4);
    const SocketAddr to = loopback_of(test::bound_addr(context->main_socket(0)));
    for (std::uint8_t seq = 0; seq < 2; ++seq) {
      ASSERT_TRUE(test::send_datagram(peer.get(), overlay_packet(kPeer, 4, seq), to));
    }
    ASSERT_TRUE(handler.recorder->wait_for(1));
    EXPECT_EQ(handler.recorder->all().front().bytes, overlay_packet(kPeer, 4, 1));
    EXPECT_TRUE(logs.contains(fmt::format("[mainUdp]-{}-handler failed: handler threw on purpose",
                                          test::bound_addr(peer.get()))));
    EXPECT_EQ(stop.worker_count(), 1u) << "the listener is still there";
    ASSERT_TRUE(test::send_datagram(peer.get(), overlay_packet(kPeer, 4, 2), to));
    ASSERT_TRUE(handler.recorder->wait_for(2));
    stop.stop();
    thread->join();
  });
}

TEST_F(UdpChannelNetns, AWakeEndsTheMainListenerAtOnceWithDatagramsPending) {
  inside([&] {
    auto made = init_context({0, 0}, {});
    ASSERT_TRUE(made.ok());
    const ChannelContext context = made->first;
    const UniqueFd peer = test::plain_udp(kLoopback4);
    // Fills the IPv4 main sockets before the listener exists, so its first poll finds both the
    // wake and readable sockets.
    for (std::size_t i = 0; i < context->ipv4_socket_count(); ++i) {
      const SocketAddr to = loopback_of(test::bound_addr(context->main_socket(i)));
      for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(test::send_datagram(peer.get(), overlay_packet(kPeer), to));
    }
    auto poller = Poller::new_();
    ASSERT_TRUE(poller.ok());
    auto waker = Waker::new_(*poller);
    ASSERT_TRUE(waker.ok());
    ASSERT_TRUE((*waker)->wake());

    test::RecordingHandler handler;
    // Runs on the test's own thread, with no listener thread to join: the wake stored above is
    // what makes the call return.
    ASSERT_TRUE(main_udp_listen0(std::move(poller).value(), handler, context));
    EXPECT_EQ(handler.recorder->size(), 0u);
    // Nothing was read: the datagrams still wait on the context's sockets.
    EXPECT_TRUE(test::recv_datagram(context->main_socket(0), 0));
  });
}

TEST_F(UdpChannelNetns, ASocketThatKeepsFailingNeitherSpinsNorStarvesTheOthers) {
  inside([&] {
    // Main socket 0 is a listening TCP socket with a connection waiting: always readable, and
    // every receive fails (ENOTCONN). Socket 1 is an ordinary UDP socket.
    UniqueFd broken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(broken.get(), kLoopback4.as_sockaddr(), kLoopback4.len()), 0);
    ASSERT_EQ(::listen(broken.get(), 4), 0);
    const SocketAddr broken_addr = test::bound_addr(broken.get());
    const UniqueFd pending(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listen backlog without an accept. As nobody
    // accepts it, the listening socket stays readable for the whole test.
    ASSERT_EQ(::connect(pending.get(), broken_addr.as_sockaddr(), broken_addr.len()), 0);
    auto good = bind_udp(kLoopback4, {});
    ASSERT_TRUE(good.ok());
    const SocketAddr good_addr = test::bound_addr(good->get());
    std::vector<UniqueFd> sockets;
    // The order sets the indexes: the broken socket becomes 0 and the good one 1, which the checks
    // on the key and the log line below depend on.
    sockets.push_back(std::move(broken));
    sockets.push_back(std::move(good).value());
    auto context = ChannelContext::new_(std::move(sockets), 2, {});
    ASSERT_TRUE(context.ok());

    auto poller = Poller::new_();
    ASSERT_TRUE(poller.ok());
    auto waker = Waker::new_(*poller);
    ASSERT_TRUE(waker.ok());
    test::RecordingHandler handler;
    test::LogCapture logs;
    std::promise<Status> result;
    // The lambda is not mutable, so a poller captured directly would be const and could not be
    // moved from. Through the shared_ptr it can.
    std::thread listener([&, p = std::make_shared<Poller>(std::move(poller).value())] {
      result.set_value(main_udp_listen0(std::move(*p), handler, *context));
    });

    const UniqueFd peer = test::plain_udp(kLoopback4);
    // Waits for each datagram before sending the next, so the good socket has to be served in five
    // separate rounds while the broken one is readable all along.
    for (int n = 0; n < 5; ++n) {
      ASSERT_TRUE(test::send_datagram(peer.get(), overlay_packet(kPeer), good_addr));
      ASSERT_TRUE(handler.recorder->wait_for(static_cast<std::size_t>(n) + 1)) << n;
    }
    for (const auto& r : handler.recorder->all()) EXPECT_EQ(r.key.index, 1u);

    ASSERT_TRUE((*waker)->wake());
    auto ended = result.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    listener.join();
    EXPECT_TRUE(ended.get().ok());
    // Socket 0 fails for as long as the listener runs, yet its error may appear in the log just
    // once.
    EXPECT_EQ(count_lines(logs, "main_udp_listen_0="), 1u);
  });
}

TEST_F(UdpChannelNetns, HandOverOf84ThenConeRegistersEveryPositionAndThenNone) {
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok());
    ChannelContext context = made->first;
    const std::size_t main_count = context->main_socket_count();

    const StopManager stop = StopManager::new_([] {});
    test::RecordingHandler handler;
    test::LogCapture logs;
    auto started = start_sub_udp_listen(stop, handler, context);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto& [thread, sender] = *started;

    // The listener takes over the sockets on its own thread, so the test waits for its log line,
    // which reports the switch to symmetric mode with 84 listening ports.
    ASSERT_TRUE(context->switch_(false, sender));
    ASSERT_TRUE(test::eventually([&] { return logs.contains("切换成对称模式 监听端口数：84"); }));

    // The sub sockets' ports, in order: send-all leaves from the main sockets, then each sub.
    const UniqueFd peer = test::plain_udp(kLoopback4);
    const SocketAddr peer_addr = test::bound_addr(peer.get());
    context->try_send_all(overlay_packet(kPeer), peer_addr);
    std::vector<SocketAddr> subs;
    // Each arriving datagram reveals one socket's port through its sender address. The first ones
    // come from the IPv4 main sockets and are read but not kept, so subs[k] is the address of the
    // k-th sub socket.
    for (std::size_t i = 0; i < context->ipv4_socket_count() + 84; ++i) {
      auto got = test::recv_datagram(peer.get());
      ASSERT_TRUE(got) << i;
      if (i >= context->ipv4_socket_count()) subs.push_back(got->from);
    }
    for (std::size_t k = 0; k < subs.size(); ++k) {
      ASSERT_TRUE(test::send_datagram(
          peer.get(), overlay_packet(kPeer, 4, static_cast<std::uint8_t>(k)), subs[k]));
    }
    ASSERT_TRUE(handler.recorder->wait_for(84));
    for (const test::Received& r : handler.recorder->all()) {
      // Byte 12 holds k, the position the datagram was sent to. Sub sockets are numbered after the
      // main ones: with two main sockets, position 5 has index 7.
      EXPECT_EQ(r.key.index, main_count + r.bytes[12]);
      EXPECT_EQ(r.key.addr, peer_addr);
    }

    ASSERT_TRUE(context->switch_(true, sender));
    ASSERT_TRUE(test::eventually([&] { return logs.contains("切换成锥形模式"); }));
    // Originals and duplicates are all closed: every port can be bound again.
    ASSERT_TRUE(test::eventually([&] {
      // Binds the wildcard address, which fails while a socket still holds that port. The check is
      // repeated because the listener closes its sockets on its own thread.
      for (const SocketAddr& a : subs) {
        if (!test::udp_port_free(SocketAddr(Ipv4Addr::unspecified(), a.port()))) return false;
      }
      return true;
    }));

    stop.stop();
    thread.join();
    EXPECT_EQ(stop.worker_count(), 0u);
    EXPECT_TRUE(logs.contains("stop sub_udp_listen"));
  });
}

TEST_F(UdpChannelNetns, TwoHandOversQueuedBeforeTheWakeAreAppliedInOrder) {
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok());
    const ChannelContext context = made->first;
    SubListener listener(context);
    std::vector<SocketAddr> first;
    std::vector<SocketAddr> second;
    // The listener has not started, so both sets wait in the queue when its loop first wakes. It
    // has to drain the queue on that wake rather than take one message per wake.
    ASSERT_TRUE(listener.sender->try_add_socket(loopback_set(2, first)));
    ASSERT_TRUE(listener.sender->try_add_socket(loopback_set(3, second)));

    test::LogCapture logs;
    listener.start();
    ASSERT_TRUE(test::eventually([&] { return logs.contains("监听端口数：3"); }));
    std::vector<std::string> switches;
    for (const auto& line : logs.lines()) {
      if (line.find("切换成对称模式") != std::string::npos) switches.push_back(line);
    }
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_NE(switches[0].find("监听端口数：2"), std::string::npos);
    EXPECT_NE(switches[1].find("监听端口数：3"), std::string::npos);
    // Checked without waiting: by the time the switch to the second set is logged, the first set's
    // sockets must be closed.
    for (const SocketAddr& a : first) EXPECT_TRUE(test::udp_port_free(a)) << a.to_string();

    const UniqueFd peer = test::plain_udp(kLoopback4);
    for (std::size_t k = 0; k < second.size(); ++k) {
      ASSERT_TRUE(test::send_datagram(
          peer.get(), overlay_packet(kPeer, 4, static_cast<std::uint8_t>(k)), second[k]));
    }
    ASSERT_TRUE(listener.handler.recorder->wait_for(3));
    for (const test::Received& r : listener.handler.recorder->all()) {
      EXPECT_EQ(r.key.index, context->main_socket_count() + r.bytes[12]);
    }

    ASSERT_TRUE((*listener.notify)->stop());
    const auto ended = listener.ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ok());
    for (const SocketAddr& a : second) EXPECT_TRUE(test::udp_port_free(a)) << a.to_string();
  });
}

TEST_F(UdpChannelNetns, AStopStoredOverAPendingHandOverEndsTheListenerOnThatWake) {
  inside([&] {
    auto made = init_context({0}, {});
    ASSERT_TRUE(made.ok());
    SubListener listener(made->first);
    std::vector<SocketAddr> set;
    ASSERT_TRUE(listener.sender->try_add_socket(loopback_set(2, set)));
    ASSERT_TRUE((*listener.notify)->stop());
    // The stop replaces the state left by the hand-over, so the loop's first look at the notifier
    // finds the stop although a set is still queued.
    EXPECT_EQ((*listener.notify)->state(), AcceptNotifyInner::kStop);

    test::LogCapture logs;
    listener.start();
    const auto ended = listener.ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ok());
    EXPECT_FALSE(logs.contains("切换成对称模式"));
    // The message was never applied; the queue closed with the listener and dropped its sockets.
    for (const SocketAddr& a : set) EXPECT_TRUE(test::udp_port_free(a)) << a.to_string();
    std::vector<SocketAddr> late;
    // The set is moved into the call, so a refused hand-over must also close its sockets. The port
    // being free again shows that the descriptor did not leak.
    auto refused = listener.sender->try_add_socket(loopback_set(1, late));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(test::udp_port_free(late[0]));
  });
}

}  // namespace
}  // namespace lyr::channel
