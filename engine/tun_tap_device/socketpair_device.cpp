/*
 * Emulates a packet device over a socket pair whose message boundaries serve as packet boundaries.
 * Reads and writes both go through the shutdown event's retry loop, which turns would-block
 * results into waits that a shutdown can end.
 */
#include "tun_tap_device/socketpair_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/log.hpp"

namespace lyr::tun_tap_device {

namespace {
const log::Logger kLog("lyr::tun_tap_device::socketpair_device");
}  // namespace

Result<SocketpairDevice::Pair> SocketpairDevice::new_(std::string name) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::from_errno(errno, "socketpair");
  }
  UniqueFd own(fds[0]);
  UniqueFd peer(fds[1]);
  const int flags = ::fcntl(own.get(), F_GETFL);
  // Only the device's end becomes non-blocking: a blocking recv or send would sit outside the poll
  // and miss the shutdown.
  if (flags < 0 || ::fcntl(own.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::from_errno(errno, "fcntl O_NONBLOCK");
  }
  LYR_TRY_ASSIGN(auto shutdown, ShutdownEvent::new_());
  std::unique_ptr<SocketpairDevice> device(
      new SocketpairDevice(std::move(name), std::move(own), std::move(shutdown)));
  return Pair{std::move(device), std::move(peer)};
}

Result<std::size_t> SocketpairDevice::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // MSG_TRUNC reports the whole length, so an oversized packet is seen and dropped.
    LYR_TRY_ASSIGN(const std::size_t n,
                   shutdown_.retry_io(
                       fd_.get(), POLLIN, ShutdownEvent::Order::WaitFirst, "socketpair device read",
                       [&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC); }));
    if (n == 0) return Error("socketpair device peer closed", ErrorKind::ConnectionReset);
    // With a 1500-byte buffer, a 1600-byte message gives n = 1600; its tail is already gone, so
    // the loop waits for the next message.
    if (n <= buffer.size()) return n;
    kLog.debug("dropped a {} byte packet (buffer {})", n, buffer.size());
  }
}

Result<std::size_t> SocketpairDevice::write(std::span<const std::uint8_t> packet) {
  // Polls only when the socket is full. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of
  // a SIGPIPE that could end the process.
  return shutdown_.retry_io(
      fd_.get(), POLLOUT, ShutdownEvent::Order::TryFirst, "socketpair device write",
      [&] { return ::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL); });
}

}  // namespace lyr::tun_tap_device
