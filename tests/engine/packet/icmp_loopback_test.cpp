// The kernel's ICMP stack is the oracle for checksums over an odd-length message: it answers an
// echo request on loopback only when the request's checksum verifies, and its own echo reply
// must be byte for byte the reply our views build from that request.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "packet/checksum.hpp"
#include "packet/icmp_packet.hpp"
#include "packet/ipv4_packet.hpp"
#include "util/unique_fd.hpp"

namespace lyr::packet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// IPv4 header (20 bytes) + a 9-byte ICMP echo request: 8 header bytes and one data byte.
Bytes echo_request(std::uint16_t id, std::uint16_t seq) {
  Bytes p = {0x45, 0,   0, 29, 0, 0, 0x40, 0, 64, 1, 0, 0, 127, 0,   0,
             1,    127, 0, 0,  1, 8, 0,    0, 0,  0, 0, 0, 0,   0xAB};
  store_be16(p.data() + 24, id);
  store_be16(p.data() + 26, seq);
  auto ip = *IpV4Packet<>::new_(p);
  IcmpPacket<>::new_(ip.payload_mut())->update_checksum();
  EXPECT_TRUE(ip.update_checksum());
  return p;
}

// What the engine does with an echo request addressed to itself.
Bytes echo_reply_from(Bytes p) {
  auto ip = *IpV4Packet<>::new_(p);
  auto icmp = *IcmpPacket<>::new_(ip.payload_mut());
  icmp.set_type(0);
  icmp.update_checksum();
  const auto src = ip.source_ip();
  EXPECT_TRUE(ip.set_source_ip(ip.destination_ip()));
  EXPECT_TRUE(ip.set_destination_ip(src));
  EXPECT_TRUE(ip.update_checksum());
  return p;
}

bool send_raw(int fd, const Bytes& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(packet.size());
}

struct Reply {
  std::uint16_t seq;
  Bytes packet;  // IP header included
};

// The first echo reply to `id` on the raw socket, within a bounded wait.
std::optional<Reply> next_reply(int fd, std::uint16_t id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 256 && std::chrono::steady_clock::now() < deadline; ++i) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 500) <= 0) continue;
    Bytes buf(2048);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    auto ip = IpV4Packet<const std::uint8_t>::new_(buf);
    if (!ip || ip->protocol() != ipv4::protocol::Protocol::Icmp) continue;
    auto icmp = IcmpPacket<const std::uint8_t>::new_(ip->payload());
    if (!icmp || icmp->kind() != IcmpKind::EchoReply) continue;
    if (load_be16(icmp->buffer().data() + 4) != id) continue;
    return Reply{load_be16(icmp->buffer().data() + 6), buf};
  }
  return std::nullopt;
}

TEST(IcmpLoopback, KernelAcceptsAndAgreesOnNineByteEcho) {
  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  ASSERT_TRUE(fd) << "raw ICMP socket (needs root): " << std::strerror(errno);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on), 0);

  const auto id = static_cast<std::uint16_t>(::getpid() ^ 0x5A5A);
  // A request with a broken checksum goes first: the kernel must drop it silently, which shows
  // that it verifies checksums on this path at all.
  Bytes broken = echo_request(id, 1);
  broken[22] ^= 0x01;
  ASSERT_TRUE(send_raw(fd.get(), broken));
  const Bytes request = echo_request(id, 2);
  ASSERT_TRUE(send_raw(fd.get(), request));

  auto reply = next_reply(fd.get(), id);
  ASSERT_TRUE(reply) << "the kernel did not answer our echo request";
  EXPECT_EQ(reply->seq, 2) << "the kernel answered a request whose checksum is wrong";

  const Bytes ours = echo_reply_from(request);
  auto kernel_ip = *IpV4Packet<const std::uint8_t>::new_(reply->packet);
  EXPECT_EQ(Bytes(kernel_ip.payload().begin(), kernel_ip.payload().end()),
            Bytes(ours.begin() + 20, ours.end()))
      << "the kernel's echo reply differs from ours";

  // The kernel's IP header checksum, recomputed by our code on a copy, comes out the same.
  Bytes copy = reply->packet;
  auto copy_ip = *IpV4Packet<>::new_(copy);
  ASSERT_TRUE(copy_ip.update_checksum());
  EXPECT_EQ(copy_ip.checksum(), kernel_ip.checksum());
  EXPECT_EQ(cal_checksum(std::span(reply->packet).first(kernel_ip.header_len())), 0);
}

}  // namespace
}  // namespace lyr::packet
