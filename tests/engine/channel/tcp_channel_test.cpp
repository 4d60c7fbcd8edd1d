// The TCP channel against peers that are not our code: a few lines of Python sockets per peer, in
// the client role (connecting to our listener) and the server role (answering our connects), all
// on loopback. A recording handler sees what the readers deliver.

#include "channel/tcp_channel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <future>
#include <thread>

#include "channel/init_context.hpp"
#include "tcp_channel_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "udp_test_util.hpp"

namespace lyr::channel {
namespace {

TEST_F(TcpChannel, FramesFlowBothWaysUnderTheConnectionsKey) {
  test::PythonPeer peer(
      kPeerScript, client_args(listener_port_,
                               {"send:" + frame_hex(12, 12), "counted:65536", "frame", "frame"}));
  ASSERT_TRUE(peer.ok());
  const std::uint16_t local = port_of_line(peer.line(), "local");
  ASSERT_NE(local, 0);

  ASSERT_TRUE(handler_.recorder->wait_for(2));
  const auto received = handler_.recorder->all();
  EXPECT_EQ(received[0].bytes, counting(12));
  EXPECT_EQ(received[1].bytes, counting(65536));
  const RouteKey key = keys(1).front();
  EXPECT_EQ(key.protocol, ConnectProtocol::TCP);
  EXPECT_EQ(key.addr, accepted_addr(local));
  for (const auto& r : received) {
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.extend_len, 65536u);
  }

  // Our frames, as the peer reads them.
  ASSERT_TRUE((*context_)->send_tcp(counting(100), key));
  ASSERT_TRUE((*context_)->send_by_key(counting(12), key));
  EXPECT_EQ(peer.line(), "frame 00000064 " + hex(counting(100)));
  EXPECT_EQ(peer.line(), "frame 0000000c " + hex(counting(12)));
}

TEST_F(TcpChannel, BurstsAndSplitFramesArriveWholeAndInOrderBothWays) {
  // Forty frames in one write (one read takes many), three full-size frames back to back, then
  // one frame cut inside its header and inside its body across writes.
  std::string burst;
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t n = 12 + i * 37;
    burst += frame_hex(n, n);
    expected.push_back(counting(n));
  }
  for (int i = 0; i < 3; ++i) expected.push_back(counting(65536));
  const std::string split = frame_hex(300, 300);
  expected.push_back(counting(300));
  std::vector<std::string> commands = {"send:" + burst,
                                       "counted:65536",
                                       "counted:65536",
                                       "counted:65536",
                                       "send:" + split.substr(0, 4),
                                       "sleep:0.2",
                                       "send:" + split.substr(4, 200),
                                       "sleep:0.2",
                                       "send:" + split.substr(204)};
  // Then read back what we send in a burst.
  for (int i = 0; i < 150; ++i) commands.push_back("frame");
  test::PythonPeer peer(kPeerScript, client_args(listener_port_, commands));
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(port_of_line(peer.line(), "local"), 0);

  ASSERT_TRUE(handler_.recorder->wait_for(expected.size()));
  const auto received = handler_.recorder->all();
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].bytes, expected[i]) << "frame " << i;
    EXPECT_EQ(received[i].extend_len, 65536u);
  }

  // 150 packets queued faster than the writer drains them (it writes several per call; the
  // queue holds 100, so some may be refused): those accepted arrive whole and in order.
  const RouteKey key = keys(1).front();
  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < 150; ++i) {
    std::vector<std::uint8_t> packet = counting(12 + i * 3);
    packet[0] = static_cast<std::uint8_t>(i);
    if ((*context_)->send_tcp(packet, key)) accepted.push_back(i);
  }
  ASSERT_GE(accepted.size(), PacketSender::kCapacity);
  for (const std::size_t i : accepted) {
    std::vector<std::uint8_t> packet = counting(12 + i * 3);
    packet[0] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(peer.line(), fmt::format("frame {} {}", frame_hex(packet.size(), 0), hex(packet)));
  }
}

TEST_F(TcpChannel, BadFramesEndTheConnectionAfterWhatCameBefore) {
  struct Case {
    const char* name;
    std::string bad;
    const char* error;
  };
  const Case cases[] = {
      {"length 11", frame_hex(11, 11), "tcp数据长度无效"},
      {"length 65537", frame_hex(65537, 100), "tcp数据长度无效"},
      {"length 0", frame_hex(0, 0), "tcp数据长度无效"},
      {"first byte 1", frame_hex(12, 12, 1), "tcp数据流错误"},
  };
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::PythonPeer peer(kPeerScript, client_args(listener_port_, {"send:" + frame_hex(12, 12),
                                                                    "send:" + c.bad, "eof"}));
    ASSERT_TRUE(peer.ok());
    const std::uint16_t local = port_of_line(peer.line(), "local");
    // The reader ends, the entry goes, the writer shuts its half down: the peer sees the end.
    EXPECT_EQ(peer.line(), "eof");
    ASSERT_TRUE(handler_.recorder->wait_for(++delivered));
    EXPECT_EQ(handler_.recorder->size(), delivered);
    const SocketAddr remote = accepted_addr(local);
    ASSERT_TRUE(
        test::eventually([&] { return logs.contains(fmt::format("{} {}", c.error, remote)); }));
    EXPECT_TRUE(logs.contains(fmt::format("warning lyr::channel::tcp_channel: tcp_read ")));
    EXPECT_TRUE(logs.contains(fmt::format("-{}", remote)));
    keys(0);
  }
}

TEST_F(TcpChannel, PeerClosingMidFrameRemovesTheEntry) {
  test::LogCapture logs;
  test::PythonPeer peer(
      kPeerScript,
      client_args(listener_port_, {"sleep:0.5", "send:" + frame_hex(100, 50), "close"}));
  ASSERT_TRUE(peer.ok());
  const std::uint16_t local = port_of_line(peer.line(), "local");
  const RouteKey key = keys(1).front();
  EXPECT_EQ(peer.line(), "closed");
  keys(0);
  ASSERT_TRUE(test::eventually([&] { return logs.contains("early eof"); }));
  EXPECT_TRUE(logs.contains(fmt::format("-{}", accepted_addr(local))));

  auto sent = (*context_)->send_tcp(counting(20), key);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(sent.error().message(), fmt::format("dest={}", key));
  EXPECT_EQ(handler_.recorder->size(), 0u);
}

TEST_F(TcpChannel, AStalledWriterRefusesOnceItsQueueOfAHundredIsFull) {
  // The peer reads nothing and offers a small window; our writer soon blocks on the socket.
  test::PythonPeer peer(kPeerScript, client_args(listener_port_, {"rcvbuf:4096", "sleep:30"}));
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(port_of_line(peer.line(), "local"), 0);
  const RouteKey key = keys(1).front();

  const std::vector<std::uint8_t> big(65536, 0x5a);
  std::size_t accepted = 0;
  std::optional<Error> refused;
  for (int i = 0; i < 10000 && !refused; ++i) {
    auto sent = (*context_)->send_tcp(big, key);
    if (sent) {
      ++accepted;
    } else {
      refused = std::move(sent).error();
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(refused->message(), "通道已满，发生丢包");
  // A hundred wait in the queue; the writer holds what it took before it stalled.
  EXPECT_GE(accepted, PacketSender::kCapacity);
}

// The writer does not wait for the reader: a packet queued while the reader is still busy with
// what it read (here: a handler that waits) goes out meanwhile.
class TcpChannelReplyingHandler : public TcpChannel {
 protected:
  // The handler is set before the channel starts: its threads only ever read it.
  void SetUp() override {
    *handler_.then = [this, seen = seen_](const test::Received& received,
                                          const ChannelContext& context) {
      ASSERT_TRUE(context->send_tcp(counting(20), received.key));
      // Bounded: a writer held back by this reader would never let the reply out.
      if (seen.wait_for(10s) != std::future_status::ready) waited_out_ = true;
    };
    TcpChannel::SetUp();
  }
  std::promise<void> reply_seen_;
  std::shared_future<void> seen_ = reply_seen_.get_future().share();
  std::atomic<bool> waited_out_{false};
};

TEST_F(TcpChannelReplyingHandler, AWriteGoesOutWhileTheReaderIsStillHandling) {
  test::PythonPeer peer(kPeerScript,
                        client_args(listener_port_, {"send:" + frame_hex(12, 12), "frame"}));
  ASSERT_TRUE(peer.ok());
  ASSERT_NE(port_of_line(peer.line(), "local"), 0);
  EXPECT_EQ(peer.line(), "frame 00000014 " + hex(counting(20)));
  reply_seen_.set_value();
  ASSERT_TRUE(handler_.recorder->wait_for(1));
  stop();
  EXPECT_FALSE(waited_out_);
}

TEST_F(TcpChannel, TwoConnectionsFromOneAddressGetTwoKeys) {
  test::PythonPeer first(kPeerScript, client_args(listener_port_, {"eof"}));
  test::PythonPeer second(kPeerScript, client_args(listener_port_, {"eof"}));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NE(port_of_line(first.line(), "local"), 0);
  ASSERT_NE(port_of_line(second.line(), "local"), 0);
  const auto both = keys(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].index, both[1].index);
  EXPECT_EQ(both[0].addr.ip_string(), both[1].addr.ip_string());
}

TEST_F(TcpChannel, ConnectsSendTheFirstPacketThenBehaveLikeAcceptedOnes) {
  struct Case {
    const char* name;
    bool punch;
  };
  for (const Case c : {Case{"server link", false}, Case{"punch", true}}) {
    SCOPED_TRACE(c.name);
    test::PythonPeer server(kPeerScript,
                            {"listen", "frame", "send:" + frame_hex(20, 20), "frame", "eof"});
    ASSERT_TRUE(server.ok());
    const std::uint16_t port = port_of_line(server.line(), "port");
    ASSERT_NE(port, 0);
    const SocketAddr addr(Ipv4Addr(127, 0, 0, 1), port);
    const std::size_t before = handler_.recorder->size();
    if (c.punch) {
      connect_->try_connect_tcp_punch(counting(30), addr);
    } else {
      connect_->try_connect_tcp(counting(30), addr);
    }
    // Ordinary connects leave from the listener's own port, punch connects from any other.
    const std::uint16_t from = port_of_line(server.line(), "peer");
    ASSERT_NE(from, 0);
    EXPECT_EQ(from == listener_port_, !c.punch);
    EXPECT_EQ(server.line(), "frame 0000001e " + hex(counting(30)));

    ASSERT_TRUE(handler_.recorder->wait_for(before + 1));
    const test::Received answer = handler_.recorder->all().back();
    EXPECT_EQ(answer.bytes, counting(20));
    EXPECT_EQ(answer.key.protocol, ConnectProtocol::TCP);
    EXPECT_EQ(answer.key.addr, addr);
    EXPECT_TRUE((*context_)->has_tcp_sender(answer.key));

    // The server link path: the handshake answer names it, sends then go there.
    (*context_)->set_default_route_key(answer.key);
    ASSERT_TRUE((*context_)->send_default(counting(12), addr));
    EXPECT_EQ(server.line(), "frame 0000000c " + hex(counting(12)));
    // Forgetting the connection ends its writer, which shuts its half down.
    (*context_)->remove_tcp_sender(answer.key);
    EXPECT_EQ(server.line(), "eof");
  }
}

TEST_F(TcpChannel, AConnectNobodyAnswersEndsAfterThreeSecondsWithOneWarning) {
  // A loopback listener with a full backlog drops further SYNs, so a connect stays unanswered.
  UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddr any_port(Ipv4Addr(127, 0, 0, 1), 0);
  ASSERT_EQ(::bind(full.get(), any_port.as_sockaddr(), any_port.len()), 0);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  const SocketAddr addr = test::bound_addr(full.get());
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fillers.back().get(), addr.as_sockaddr(), addr.len());
  }

  test::LogCapture logs;
  const std::string warning = fmt::format("连接失败,链接终止:{},", addr);
  const auto start = std::chrono::steady_clock::now();
  connect_->try_connect_tcp(counting(12), addr);
  ASSERT_TRUE(test::eventually([&] { return logs.contains(warning); }, 15s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 2900ms);
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find(warning) != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains("deadline has elapsed"));
  EXPECT_TRUE((*context_)->tcp_sender_keys().empty());
}

TEST_F(TcpChannel, AfterTheStopSignalNoConnectionStaysOpen) {
  test::PythonPeer client(kPeerScript, client_args(listener_port_, {"eof"}));
  test::PythonPeer server(kPeerScript, {"listen", "frame", "eof"});
  ASSERT_TRUE(client.ok() && server.ok());
  ASSERT_NE(port_of_line(client.line(), "local"), 0);
  const std::uint16_t port = port_of_line(server.line(), "port");
  connect_->try_connect_tcp(counting(12), SocketAddr(Ipv4Addr(127, 0, 0, 1), port));
  ASSERT_NE(port_of_line(server.line(), "peer"), 0);
  ASSERT_TRUE(server.line());  // the first frame
  const auto both = keys(2);

  stop();
  EXPECT_EQ(client.line(), "eof");
  EXPECT_EQ(server.line(), "eof");
  // The map keeps its entries, but their writers are gone.
  for (const RouteKey& key : both) {
    auto sent = (*context_)->send_tcp(counting(12), key);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), ErrorKind::ConnectionRefused);
    EXPECT_EQ(sent.error().message(), "通道关闭，发生丢包");
  }
}

TEST_F(TcpChannel, AnOverlongPacketEndsTheWriter) {
  test::LogCapture logs;
  test::PythonPeer peer(kPeerScript, client_args(listener_port_, {"frame", "sleep:20"}));
  ASSERT_TRUE(peer.ok());
  const std::uint16_t local = port_of_line(peer.line(), "local");
  const RouteKey key = keys(1).front();
  ASSERT_TRUE((*context_)->send_tcp(std::vector<std::uint8_t>(kMaxWriteFrame + 1), key));
  EXPECT_EQ(peer.line(), "eof");
  EXPECT_TRUE(test::eventually([&] {
    return logs.contains(fmt::format("info lyr::channel::tcp_channel: 发送失败,tcp链接终止:{},",
                                     accepted_addr(local))) &&
           logs.contains("超过了tcp的最大长度传输");
  }));
  // The reader lives on, so the entry stays; its writer is gone.
  auto sent = (*context_)->send_tcp(counting(12), key);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::ConnectionRefused);
  EXPECT_EQ(sent.error().message(), "通道关闭，发生丢包");
}

// ---- the stop manager's thread, and the connect queue ----

TEST(TcpChannelThread, StopsTheEngineWhenTheStopManagerStops) {
  auto made = init_context({0}, {});
  ASSERT_TRUE(made.ok());
  const std::uint16_t port = test::bound_addr(made->second.get()).port();
  std::promise<void> hook;
  const StopManager stop = StopManager::new_([&] { hook.set_value(); });
  test::LogCapture logs;
  auto started =
      start_tcp_channel(stop, std::move(made->second), port, test::RecordingHandler{}, made->first);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  test::PythonPeer client(kPeerScript, client_args(port, {"eof"}));
  ASSERT_NE(port_of_line(client.line(), "local"), 0);
  // Accepted and registered (a connection still in the backlog would be reset instead).
  ASSERT_TRUE(test::eventually([&] { return made->first->tcp_sender_keys().size() == 1; }));

  stop.stop();
  started->first.join();
  EXPECT_EQ(client.line(), "eof");
  EXPECT_EQ(hook.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(stop.worker_count(), 0u);
  EXPECT_TRUE(logs.contains("stop tcpChannel"));

  // Nobody serves the connect queue any more.
  started->second.try_connect_tcp(counting(12), SocketAddr(Ipv4Addr(127, 0, 0, 1), 9));
  EXPECT_TRUE(logs.contains("warning lyr::channel::sender: try_connect_tcp failed 127.0.0.1:9"));
}

TEST(ConnectUtil, TheSeventeenthWaitingRequestIsDropped) {
  auto made = ConnectUtil::new_();
  ASSERT_TRUE(made.ok());
  const ConnectUtil util = made->first;
  test::LogCapture logs;
  const SocketAddr addr(Ipv4Addr(127, 0, 0, 1), 9);
  for (std::size_t i = 0; i < ConnectUtil::kCapacity; ++i) {
    util.try_connect_tcp_punch(counting(12), addr);
  }
  EXPECT_TRUE(logs.lines().empty());
  util.try_connect_tcp(counting(12), addr);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "warning lyr::channel::sender: try_connect_tcp failed 127.0.0.1:9"});

  TcpConnectRequest request;
  ASSERT_EQ(made->second->try_pop(request), ConnectQueue::Pop::Item);
  EXPECT_EQ(request.local_port, std::optional<std::uint16_t>(0));
  EXPECT_EQ(request.addr, addr);
  EXPECT_EQ(request.first_packet, counting(12));
}

// ---- framing ----

TEST(TcpFrame, HeaderLimits) {
  const SocketAddr remote(Ipv4Addr(127, 0, 0, 1), 5000);
  struct Case {
    FrameHeader header;
    std::optional<std::size_t> len;
    const char* error;
  };
  const Case cases[] = {
      {{0, 0, 0, 12}, 12, nullptr},
      {{0, 1, 0, 0}, 65536, nullptr},
      {{0, 0, 0, 11}, std::nullopt, "tcp数据长度无效 127.0.0.1:5000"},
      {{0, 1, 0, 1}, std::nullopt, "tcp数据长度无效 127.0.0.1:5000"},
      {{1, 0, 0, 12}, std::nullopt, "tcp数据流错误 127.0.0.1:5000"},
  };
  for (const Case& c : cases) {
    auto len = decode_frame_header(c.header, remote);
    if (c.len) {
      ASSERT_TRUE(len.ok());
      EXPECT_EQ(*len, *c.len);
    } else {
      ASSERT_FALSE(len.ok());
      EXPECT_EQ(len.error().message(), c.error);
    }
  }
  EXPECT_EQ(*encode_frame_header(0xFFFFFF), (FrameHeader{0, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*encode_frame_header(0x012345), (FrameHeader{0, 0x01, 0x23, 0x45}));
  auto over = encode_frame_header(0x1000000);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "超过了tcp的最大长度传输");
}

}  // namespace
}  // namespace lyr::channel
