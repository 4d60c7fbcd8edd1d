// Datagram batches on Linux: recvmmsg with the UDP_GRO size of each message, and sendmsg with
// UDP_SEGMENT. LYR_UDP_OFFLOAD=off leaves both off (one datagram per message and per send).

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/datagram_io.hpp"

#ifndef SOL_UDP
// For headers that lack the name; 17 is UDP's protocol number, which serves as its option level.
#define SOL_UDP 17
#endif

namespace lyr::channel {

namespace {

// The environment is read once, at the first call, and the answer is kept for the process, so
// changing the variable later has no effect.
bool offload_wanted() {
  static const bool wanted = [] {
    const char* setting = std::getenv("LYR_UDP_OFFLOAD");
    return setting == nullptr || std::string_view(setting) != "off";
  }();
  return wanted;
}

// Set when the kernel does not know the option: later sends do not ask again.
std::atomic<bool> g_cutting_refused{false};

// Room for one int-sized control message, padding included, so that slots laid end to end in one
// array stay aligned for cmsghdr.
constexpr std::size_t kControlLen = CMSG_SPACE(sizeof(int));

}  // namespace

// Parallel arrays with one slot per message: index i names the same datagram in each of them and
// in buffers_.
struct DatagramReceiver::Os {
  std::vector<mmsghdr> headers;
  std::vector<iovec> vecs;
  std::vector<sockaddr_storage> from;
  std::vector<std::uint8_t> control;
  std::vector<std::size_t> segment;
};

DatagramReceiver::DatagramReceiver(std::size_t batch)
    : batch_(batch), buffers_(batch * kBufferLen), os_(std::make_unique<Os>()) {
  os_->headers.resize(batch);
  os_->vecs.resize(batch);
  os_->from.resize(batch);
  os_->control.resize(batch * kControlLen);
  os_->segment.resize(batch);
  // Set once, since recvmmsg does not change the iovecs. They point into buffers_, which must
  // therefore not be resized afterwards.
  for (std::size_t i = 0; i < batch; ++i)
    os_->vecs[i] = {buffers_.data() + i * kBufferLen, kBufferLen};
}

// Defined here, where Os is a complete type, as deleting it requires.
DatagramReceiver::~DatagramReceiver() = default;

// Fills slots from 0 and returns how many hold a message; the accessors are meant for indexes
// below that count, until the next call reuses the slots. With nothing waiting, MSG_DONTWAIT makes
// this return an error instead of blocking.
Result<std::size_t> DatagramReceiver::receive(int fd, std::size_t most) {
  const std::size_t batch = std::min(most, batch_);
  for (std::size_t i = 0; i < batch; ++i) {
    msghdr& h = os_->headers[i].msg_hdr;
    // The kernel overwrites the name and control lengths with what it used, so they are set to
    // full capacity again before each batch.
    h = {};
    h.msg_name = &os_->from[i];
    h.msg_namelen = sizeof os_->from[i];
    h.msg_iov = &os_->vecs[i];
    h.msg_iovlen = 1;
    h.msg_control = os_->control.data() + i * kControlLen;
    h.msg_controllen = kControlLen;
    os_->headers[i].msg_len = 0;
  }
  for (;;) {
    const int n =
        ::recvmmsg(fd, os_->headers.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno, "recv_from");
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      // Zero means the kernel reported no joined size; clearing it also removes the value left by
      // an earlier batch.
      os_->segment[i] = 0;
      msghdr& h = os_->headers[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) os_->segment[i] = static_cast<std::size_t>(size);
        }
      }
    }
    return static_cast<std::size_t>(n);
  }
}

std::optional<SocketAddr> DatagramReceiver::sender(std::size_t i) const {
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&os_->from[i]),
                                   os_->headers[i].msg_hdr.msg_namelen);
}

// With joining on, this may be several datagrams end to end: 3000 bytes with a segment size of
// 1200 are 1200, 1200 and 600.
std::span<std::uint8_t> DatagramReceiver::bytes(std::size_t i) {
  return {buffers_.data() + i * kBufferLen, os_->headers[i].msg_len};
}

std::size_t DatagramReceiver::segment_size(std::size_t i) const {
  return os_->segment[i];
}

Result<bool> enable_receive_joining(int fd) {
  if (!offload_wanted()) return false;
  const int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) return true;
  // A kernel without the option is a normal outcome, reported as false; other failures, such as a
  // bad descriptor, are errors.
  if (errno == ENOPROTOOPT || errno == EINVAL || errno == EOPNOTSUPP) return false;
  return Error::from_errno(errno, "UDP_GRO");
}

Result<std::size_t> send_segmented(int fd, std::span<const std::uint8_t> bytes,
                                   std::size_t segment_size, const SocketAddr& to) {
  // Bytes that fit in one segment go as a plain send, even with offload off: 1200 bytes at size
  // 1200 are not cut, 1201 are.
  const bool cut = segment_size != 0 && segment_size < bytes.size();
  if (cut && (!offload_wanted() || g_cutting_refused.load(std::memory_order_relaxed))) {
    // Unsupported tells the caller that nothing was sent and the datagrams can go singly; the
    // refusal below uses the same kind.
    return Error("segmented send: not offered", ErrorKind::Unsupported);
  }
  iovec vec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.as_sockaddr());
  h.msg_namelen = to.len();
  h.msg_iov = &vec;
  h.msg_iovlen = 1;
  // Lives outside the if because sendmsg reads it through h later on.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (cut) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment_size);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &h, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // What only a segmented send is refused with: the kernel cannot cut at all (then it is not
    // asked again), or not on this route (a device without checksum offload, segments larger
    // than the path's MTU): the datagrams then go one by one.
    if (cut && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP ||
                errno == EMSGSIZE)) {
      if (errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // Shared by all sockets in the process. Relaxed order is enough because the flag guards no
        // other data; a thread that misses it just gets one more refusal.
        g_cutting_refused.store(true, std::memory_order_relaxed);
      }
      return Error(std::string("segmented send refused: ") + std::strerror(errno),
                   ErrorKind::Unsupported);
    }
    // Also reached by an uncut send that fails with one of the codes above, where sending singly
    // would not help.
    return Error::from_errno(errno, "send_to");
  }
}

}  // namespace lyr::channel
