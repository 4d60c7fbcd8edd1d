#pragma once
// The TCP channel tests' fixture: the channel on its own run time over a listener on loopback,
// with a recording handler, and peers that are not our code (a few lines of Python sockets in the
// client or the server role).

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/init_context.hpp"
#include "channel/tcp_channel.hpp"
#include "python_peer.hpp"
#include "recording_handler.hpp"
#include "udp_test_util.hpp"

namespace lyr::channel {

using namespace std::chrono_literals;

// argv: "connect:PORT" or "listen", then commands run in order:
//   send:HEX  counted:N (a frame of N counting bytes)  sleep:SECONDS  rcvbuf:BYTES  frame (read one
//   frame, print it)  eof (wait for the other side to close)  close
// Prints "local PORT" (client) or "port PORT" then "peer PORT" (server), and one line per frame
// or end of stream.
constexpr const char* kPeerScript = R"PY(
import socket, sys, time
role = sys.argv[1]
if role == 'listen':
    srv = socket.socket()
    srv.bind(('127.0.0.1', 0))
    srv.listen(4)
    print('port', srv.getsockname()[1])
    s, addr = srv.accept()
    print('peer', addr[1])
else:
    s = socket.socket()
    for cmd in sys.argv[2:]:
        if cmd.startswith('rcvbuf:'):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(cmd[7:]))
    s.connect(('127.0.0.1', int(role.split(':')[1])))
    print('local', s.getsockname()[1])
def exact(n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return None
        b += c
    return b
for cmd in sys.argv[2:]:
    op, _, arg = cmd.partition(':')
    if op == 'send':
        s.sendall(bytes.fromhex(arg))
    elif op == 'counted':
        n = int(arg)
        s.sendall(bytes([0]) + n.to_bytes(3, 'big') + bytes(i % 256 for i in range(n)))
    elif op == 'sleep':
        time.sleep(float(arg))
    elif op == 'frame':
        h = exact(4)
        p = exact(int.from_bytes(h[1:], 'big')) if h else None
        print('frame', h.hex(), p.hex()) if p is not None else print('eof')
    elif op == 'eof':
        s.settimeout(20)
        print('eof' if s.recv(65536) == b'' else 'data')
    elif op == 'close':
        s.close()
        print('closed')
)PY";

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A frame header announcing `len` (with the given first byte), then `body_len` payload bytes.
inline std::string frame_hex(std::size_t len, std::size_t body_len, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes{first, static_cast<std::uint8_t>(len >> 16),
                                  static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len)};
  for (std::size_t i = 0; i < body_len; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return hex(bytes);
}

inline std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

inline std::uint16_t port_of_line(const std::optional<std::string>& line, const std::string& word) {
  if (!line || line->rfind(word + " ", 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(line->substr(word.size() + 1)));
}

class TcpChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextConfig config;
    config.server_protocol = ConnectProtocol::TCP;
    auto made = init_context({0}, std::move(config));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    context_.emplace(made->first);
    listener_ = std::move(made->second);
    listener_port_ = test::bound_addr(listener_.get()).port();
    dual_stack_ = test::bound_addr(listener_.get()).is_ipv6();
    auto runtime = TcpRuntime::new_();
    ASSERT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    auto connect = ConnectUtil::new_();
    ASSERT_TRUE(connect.ok());
    connect_.emplace(std::move(connect->first));
    auto [sender, signal] = StopSignal::new_();
    stop_sender_.emplace(std::move(sender));
    channel_ = std::thread([this, queue = connect->second, signal = signal]() mutable {
      run_tcp_channel(*runtime_, std::move(listener_), handler_, *context_, std::move(queue),
                      listener_port_, *signal, limits_);
    });
  }
  void TearDown() override { stop(); }

  void stop() {
    stop_sender_.reset();
    if (channel_.joinable()) channel_.join();
  }

  // The remote address our listener sees for a loopback client port.
  SocketAddr accepted_addr(std::uint16_t port) const {
    if (!dual_stack_) return SocketAddr(Ipv4Addr(127, 0, 0, 1), port);
    in6_addr mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    mapped.s6_addr[12] = 127;
    mapped.s6_addr[15] = 1;
    return SocketAddr::v6(mapped, port);
  }

  // Waits until the connection map holds `n` keys; the keys.
  std::vector<RouteKey> keys(std::size_t n) const {
    EXPECT_TRUE(test::eventually([&] { return (*context_)->tcp_sender_keys().size() == n; }))
        << (*context_)->tcp_sender_keys().size();
    return (*context_)->tcp_sender_keys();
  }

  TcpLimits limits_;  // set before SetUp to change them
  test::RecordingHandler handler_;
  std::optional<ChannelContext> context_;
  UniqueFd listener_;
  std::uint16_t listener_port_ = 0;
  bool dual_stack_ = false;
  std::unique_ptr<TcpRuntime> runtime_;
  std::optional<ConnectUtil> connect_;
  std::optional<StopSignal::Sender> stop_sender_;
  std::thread channel_;
};

inline std::vector<std::string> client_args(std::uint16_t port, std::vector<std::string> commands) {
  commands.insert(commands.begin(), fmt::format("connect:{}", port));
  return commands;
}

}  // namespace lyr::channel
