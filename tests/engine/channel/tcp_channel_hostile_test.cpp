// The TCP listener against connections that never become a link: anyone who reaches the
// listener can open them, so those without a valid frame are bounded in number and in time,
// while the server link and peers that speak go on. And a handler that throws costs one frame.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tcp_channel_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/open_descriptors.hpp"

namespace lyr::channel {
namespace {

std::size_t open_descriptors() {
  return test::open_descriptors().size();
}

// A client that connects and says nothing.
UniqueFd idle_client(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddr to(Ipv4Addr(127, 0, 0, 1), port);
  if (::connect(fd.get(), to.as_sockaddr(), to.len()) != 0) fd.reset();
  return fd;
}

// True when the other side has closed the connection (end of stream or reset) within the wait.
bool closed_by_peer(int fd, int wait_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, wait_ms) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class TcpChannelLimits : public TcpChannel {
 protected:
  static constexpr std::size_t kMaxPending = 16;
  static constexpr std::chrono::milliseconds kTimeout{2000};

  void SetUp() override {
    limits_ = TcpLimits{kMaxPending, kTimeout};
    TcpChannel::SetUp();
  }

  // Whether the connection from this local port shows in the connection map within 5 s.
  bool accepted(std::uint16_t port) const {
    const SocketAddr remote = accepted_addr(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const RouteKey& key : (*context_)->tcp_sender_keys()) {
        if (key.addr == remote) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
};

// Several hundred idle connections: the engine holds at most the cap of them (plus the links
// that spoke), pushes out the oldest for newer ones, and closes the rest when their time is up;
// meanwhile the server link and a peer that connected among them carry frames both ways.
TEST_F(TcpChannelLimits, IdleConnectionsStayBoundedWhileTheLinksWork) {
  test::LogCapture logs;
  test::PythonPeer server(kPeerScript,
                          {"listen", "frame", "frame", "send:" + frame_hex(20, 20), "eof"});
  ASSERT_TRUE(server.ok());
  const std::uint16_t server_port = port_of_line(server.line(), "port");
  ASSERT_NE(server_port, 0);
  const std::size_t before_link = open_descriptors();
  connect_->try_connect_tcp(counting(30), SocketAddr(Ipv4Addr(127, 0, 0, 1), server_port));
  ASSERT_NE(port_of_line(server.line(), "peer"), 0);
  EXPECT_EQ(server.line(), "frame 0000001e " + hex(counting(30)));
  const RouteKey server_key = keys(1).front();
  // What one connection costs the engine: its socket and its write queue's wake-up descriptors.
  const std::size_t per_connection = open_descriptors() - before_link;

  const std::size_t before = open_descriptors();
  std::vector<UniqueFd> idle;
  // One at a time, each accepted before the next: a burst would overflow the listen queue, and
  // the kernel would hand the overflow over only seconds later.
  const auto open_idle = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      idle.push_back(idle_client(listener_port_));
      ASSERT_TRUE(idle.back()) << "connection " << idle.size();
      ASSERT_TRUE(accepted(test::bound_addr(idle.back().get()).port()))
          << "connection " << idle.size();
    }
  };
  open_idle(200);
  test::PythonPeer peer(kPeerScript, client_args(listener_port_, {"counted:12", "frame", "eof"}));
  ASSERT_TRUE(peer.ok());
  const std::uint16_t peer_port = port_of_line(peer.line(), "local");
  ASSERT_TRUE(handler_.recorder->wait_for(1));
  const RouteKey peer_key = handler_.recorder->all().back().key;
  EXPECT_EQ(peer_key.addr, accepted_addr(peer_port));
  // Accepted sockets are not handed down to processes started meanwhile (as the peer was).
  EXPECT_NE(::fcntl(static_cast<int>(peer_key.index), F_GETFD) & FD_CLOEXEC, 0);
  open_idle(200);

  // The engine's own share: what the process holds beyond the test's idle clients (and the
  // peer's output pipe).
  const auto engine_share = [&] { return open_descriptors() - before - idle.size(); };
  EXPECT_TRUE(test::eventually([&] {
    return engine_share() <= (kMaxPending + 1) * per_connection + 1;
  })) << engine_share();
  // Both links carry frames both ways.
  ASSERT_TRUE((*context_)->send_tcp(counting(40), server_key));
  EXPECT_EQ(server.line(), "frame 00000028 " + hex(counting(40)));
  ASSERT_TRUE(handler_.recorder->wait_for(2));
  EXPECT_EQ(handler_.recorder->all().back().key, server_key);
  ASSERT_TRUE((*context_)->send_tcp(counting(50), peer_key));
  EXPECT_EQ(peer.line(), "frame 00000032 " + hex(counting(50)));

  // Pushed out or out of time, every idle one is closed (a few that overflowed the listen queue
  // are accepted only when the kernel retries them, and then wait their turn).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t closed = 0;
  for (const UniqueFd& fd : idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    closed += closed_by_peer(fd.get(), static_cast<int>(std::max<long>(left.count(), 0)));
  }
  EXPECT_EQ(closed, idle.size());
  EXPECT_TRUE(test::eventually([&] { return engine_share() <= per_connection + 1; }))
      << engine_share();
  EXPECT_TRUE(logs.contains("no valid frame within 2000 ms"));
  EXPECT_TRUE(logs.contains("no valid frame before 16 newer connections"));
  EXPECT_TRUE((*context_)->has_tcp_sender(server_key));
  EXPECT_TRUE((*context_)->has_tcp_sender(peer_key));
}

// A connection that has spoken is no longer pending: it outlives the time limit.
TEST_F(TcpChannelLimits, AConnectionThatSpokeHasNoTimeLimit) {
  test::PythonPeer peer(
      kPeerScript, client_args(listener_port_, {"counted:12", "sleep:3", "counted:13", "eof"}));
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(handler_.recorder->wait_for(2, std::chrono::seconds(10)));
  EXPECT_EQ(handler_.recorder->all().back().bytes, counting(13));
}

// A handler (or the host callback behind it) that throws costs one frame: the reader logs it and
// reads on, in step with the stream.
TEST_F(TcpChannel, AThrowingHandlerCostsOneFrame) {
  test::LogCapture logs;
  handler_.throws->store(1);
  test::PythonPeer peer(kPeerScript,
                        client_args(listener_port_, {"counted:12", "counted:13", "eof"}));
  ASSERT_TRUE(peer.ok());
  const std::uint16_t local = port_of_line(peer.line(), "local");
  ASSERT_TRUE(handler_.recorder->wait_for(1));
  EXPECT_EQ(handler_.recorder->all().front().bytes, counting(13));
  EXPECT_TRUE(logs.contains(
      fmt::format("]-{}-handler failed: handler threw on purpose", accepted_addr(local))));
  EXPECT_TRUE((*context_)->has_tcp_sender(keys(1).front()));
}

}  // namespace
}  // namespace lyr::channel
