// The TUN device's offloads against the real kernel, in a namespace of the test's own (root):
// large UDP and TCP packets the kernel hands over whole cut into what it would have sent, and
// joined TCP segments written in one go taken by a kernel socket as those segments. Oracles: the
// kernel's own segmentation (a device without offloads), the Python cutter, the kernel's TCP.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "packet/coalesce.hpp"
#include "packet/segment_offload.hpp"
#include "platform/linux/tun_device.hpp"
#include "tests/engine/packet/offload_packets.hpp"
#include "tests/platform/linux/tun_netns.hpp"

namespace lyr::platform {
namespace {

using packet::test::Bytes;
using packet::test::get16;
using packet::test::get32;

// The name can be fixed because each test makes its device inside a namespace of its own; within
// one test, a device must be gone before the next is created under this name.
constexpr const char* kDeviceName = "lyrtso0";
// Both addresses lie in the /24 given to the device, so the kernel routes traffic for the peer
// into it. No host owns the peer address: the test plays that side by reading and writing raw
// packets.
const Ipv4Addr kOwn(172, 23, 0, 5);
const Ipv4Addr kPeer(172, 23, 0, 9);
// The same two addresses as bytes in network order, the form the packet builder takes. They must
// stay in step with kOwn and kPeer.
const std::array<std::uint8_t, 4> kOwnBytes = {172, 23, 0, 5};
const std::array<std::uint8_t, 4> kPeerBytes = {172, 23, 0, 9};
// Bounds each single read through the watchdog, and separately each loop that waits for a certain
// packet.
constexpr auto kLimit = std::chrono::seconds(10);

// Test data in which a shifted or swapped block shows. The term i * 31 alone would repeat every
// 256 bytes; i / 251 breaks that. With seed 3, byte 0 is 3 and byte 256 is 3 + 7936 + 1, which is
// 4 modulo 256.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return b;
}

// Both checksums of an IPv4 TCP or UDP packet verify (by the plain reference sum).
bool checksums_verify(const Bytes& p) {
  // The low four bits of the first byte count 32-bit words, so 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = (p[0] & 0x0Fu) * 4u;
  // The sums run over the stored checksum fields too, so a valid header or segment folds to
  // 0xFFFF. The second sum starts from the pudo-header, which takes in the addresses, the protocol
  // in byte 9 and the length after the IP header.
  return packet::test::reference_sum(p, 0, ihl) == 0xFFFF &&
         packet::test::reference_sum(p, ihl, p.size(),
                                     packet::test::reference_pseudo_sum(p, p[9], p.size() - ihl)) ==
             0xFFFF;
}

// Port and address are passed in host order and converted here, since the socket calls expect
// network order.
sockaddr_in address(Ipv4Addr ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip.to_u32());
  return a;
}

// Returns an empty descriptor if the socket or the bind fails, so callers have to check it. The
// fixed source port makes datagrams from two separate sockets comparable byte for byte.
UniqueFd udp_socket_from(std::uint16_t port) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = address(kOwn, port);
  if (sock && ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    sock.reset();
  }
  return sock;
}

// One send the kernel cuts into datagrams of `segment` bytes (UDP_SEGMENT) to the peer.
void send_segmented_udp(int fd, const Bytes& data, int segment) {
  // A failed assertion leaves only this helper, not the calling test, which then goes on to its
  // read and is stopped there by the watchdog.
  ASSERT_EQ(::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0)
      << std::strerror(errno);
  // Nothing listens on this port; the datagrams only need a destination that is routed into the
  // device.
  const sockaddr_in peer = address(kPeer, 40010);
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                     sizeof peer),
            static_cast<ssize_t>(data.size()))
      << std::strerror(errno);
}

// Gives each test a fresh namespace and the means to run code in it. The device, the sockets and
// any helper threads belong inside the body passed to in_netns, so that they are gone before the
// fixture deletes the namespace.
class TunOffloadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the bodies can rely on netns_ being
    // set.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace and a TUN device";
    netns_ = std::make_unique<tun_test::NetnsGuard>("lyr-tso-");
    ASSERT_TRUE(netns_->created()) << netns_->error();
  }

  // Runs the body on a thread of its own because setns moves only the calling thread, which leaves
  // the test runner's thread in its original namespace. Threads started by the body inherit the
  // new one. A fatal assertion or a skip in the body ends the body, not the code after in_netns.
  void in_netns(const std::function<void()>& body) {
    std::thread t([&] {
      // The ip tool publishes a named namespace as a file under /run/netns. The descriptor is
      // needed only for the setns call.
      UniqueFd ns(::open(("/run/netns/" + netns_->name()).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns);
      ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << std::strerror(errno);
      body();
    });
    t.join();
  }

  // Reports a failed creation as a test failure and returns null, so each caller asserts on the
  // pointer before using it.
  static std::unique_ptr<TunDevice> create(bool offload) {
    auto device = TunDevice::create({.address = kOwn,
                                     .netmask = Ipv4Addr(255, 255, 255, 0),
                                     .name = kDeviceName,
                                     .mtu = 1420,
                                     .offload = offload});
    EXPECT_TRUE(device) << device.error().to_string();
    return device ? std::move(device).value() : nullptr;
  }

  // The next read, with the packet in `packet`.
  static Result<tun_tap_device::OffloadedRead> next(TunDevice& device, Bytes& packet) {
    // The buffer exceeds 65535 bytes, the longest an IPv4 packet can be, so a packet handed over
    // whole fits. It is cut to the length read on success only.
    packet.assign(65540, 0);
    auto r = tun_test::with_watchdog(device, kLimit, [&] { return device.read_offloaded(packet); });
    if (r) packet.resize(r->len);
    return r;
  }

  // Stays null when SetUp skips. Otherwise its destructor deletes the namespace once the test has
  // finished.
  std::unique_ptr<tun_test::NetnsGuard> netns_;
};

// A UDP send the kernel cuts (UDP_SEGMENT) comes whole from a device with offloads; cut here it
// gives what the kernel's own cutting gives a device without them, but for the identification
// (each send has its own) and so the header checksum; and what the Python cutter gives.
TEST_F(TunOffloadE2e, UdpTheKernelHandsOverWholeCutsAsTheKernelCutsIt) {
  in_netns([&] {
    // At 1000 bytes a segment this makes four datagrams, with payloads of 1000, 1000, 1000 and
    // 500.
    const Bytes data = pattern(3500, 3);
    std::vector<Bytes> ours;
    {
      // The inner scope destroys this device and its socket before the second half creates another
      // device with the same name and address and binds the same port again.
      auto device = create(true);
      ASSERT_TRUE(device);
      EXPECT_TRUE(device->has_header());
      EXPECT_TRUE(device->offloads_segmentation());
      UniqueFd sock = udp_socket_from(40011);
      ASSERT_TRUE(sock);
      send_segmented_udp(sock.get(), data, 1000);
      Bytes large;
      auto r = next(*device, large);
      ASSERT_TRUE(r) << r.error().to_string();
      // Whether the kernel leaves UDP whole depends on its version, so a packet that arrives
      // already cut is a reason to skip, not a failure.
      if (r->segmentation.kind == packet::SegmentKind::None) {
        GTEST_SKIP() << "this kernel cuts UDP before the device (no USO)";
      }
      EXPECT_EQ(r->segmentation.kind, packet::SegmentKind::UdpV4);
      EXPECT_EQ(r->segmentation.segment_size, 1000);
      // The 28 bytes are one IPv4 header of 20 and one UDP header of 8, so the whole packet has
      // 3528 bytes.
      ASSERT_EQ(large.size(), 28 + data.size());
      ours = packet::test::cut_all(large, r->segmentation);
      // The oracle takes a list of cases and answers with a list of segments for each, hence the
      // index for the single case.
      EXPECT_EQ(ours, packet::test::oracle_segments({{"udp", 1000, large}})[0]);
    }
    auto device = create(false);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->has_header());
    UniqueFd sock = udp_socket_from(40011);
    ASSERT_TRUE(sock);
    send_segmented_udp(sock.get(), data, 1000);
    ASSERT_EQ(ours.size(), 4u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      Bytes theirs;
      auto r = next(*device, theirs);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->segmentation.kind, packet::SegmentKind::None);
      // Checksums and identifications are checked before the fields are blanked below, because the
      // comparison with the kernel's datagrams no longer sees them.
      EXPECT_TRUE(checksums_verify(ours[i])) << i;
      // The identification rises by one with each segment; the cast lets it wrap from 65535 to 0.
      EXPECT_EQ(get16(ours[i], 4), static_cast<std::uint16_t>(get16(ours[0], 4) + i)) << i;
      Bytes a = ours[i];
      // Blanked in both packets, so all other bytes, the UDP checksum included, must still match.
      for (Bytes* p : {&a, &theirs}) {
        packet::test::put16(*p, 4, 0);   // identification
        packet::test::put16(*p, 10, 0);  // header checksum
      }
      EXPECT_EQ(a, theirs) << "segment " << i;
    }
  });
}

// The kernel's TCP sending through the device with offloads hands over large packets whole; cut
// here, they are segments no longer than the MTU with valid checksums, and carry the stream.
TEST_F(TunOffloadE2e, TcpTheKernelHandsOverWholeCutsIntoItsStream) {
  in_netns([&] {
    auto device = create(true);
    ASSERT_TRUE(device);
    // More than a single IPv4 packet can hold, so the stream needs several reads and the window
    // has to be opened by acknowledgements.
    const Bytes data = pattern(200'000, 7);
    // The client needs its own thread: connect and send block until the loop below answers as the
    // peer.
    auto client = std::async(std::launch::async, [&] {
      UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in peer = address(kPeer, 5201);
      if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        return false;
      }
      std::size_t at = 0;
      while (at < data.size()) {
        const ssize_t n = ::send(sock.get(), data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      // Closing the sending side produces the FIN that ends the read loop.
      return ::shutdown(sock.get(), SHUT_WR) == 0;
    });

    constexpr std::uint32_t kOurSeq = 7000;
    // The next sequence number expected from the kernel, and so the acknowledgement number in
    // every reply.
    std::uint32_t their_next = 0;
    std::uint16_t their_port = 0;
    Bytes stream;
    bool fin = false;
    int whole_reads = 0;
    // Builds the peer's side of the connection. The SYN-ACK (0x12) carries sequence number 7000
    // and uses it up, so every later acknowledgement carries 7001.
    const auto reply = [&](std::uint8_t flags, Bytes options) {
      const Bytes p = packet::test::tcp_packet({.payload = 0,
                                                .options = std::move(options),
                                                .flags = flags,
                                                .seq = flags == 0x12 ? kOurSeq : kOurSeq + 1,
                                                .ack = their_next,
                                                .window = 65535,
                                                .source = kPeerBytes,
                                                .destination = kOwnBytes,
                                                .source_port = 5201,
                                                .destination_port = their_port});
      ASSERT_TRUE(device->write(p));
    };
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fin && std::chrono::steady_clock::now() < deadline) {
      Bytes p;
      auto r = next(*device, p);
      ASSERT_TRUE(r) << r.error().to_string();
      // Byte 9 is the protocol of an IPv4 header and 6 is TCP; the kernel may send other traffic
      // through a new interface.
      if (p[9] != 6) continue;
      std::vector<Bytes> segments = {p};
      if (r->segmentation.kind != packet::SegmentKind::None) {
        EXPECT_EQ(r->segmentation.kind, packet::SegmentKind::TcpV4);
        ++whole_reads;
        segments = packet::test::cut_all(p, r->segmentation);
      } else if (r->partial) {
        // Without segmentation the kernel may still leave the checksum for the device to finish.
        // It has to be completed before the check below can pass.
        ASSERT_TRUE(packet::complete_checksum(p, r->partial->start, r->partial->offset));
        segments = {p};
      }
      for (const Bytes& s : segments) {
        EXPECT_LE(s.size(), 1420u);
        EXPECT_TRUE(checksums_verify(s));
        // With a 20-byte IP header, byte 32 holds the TCP data offset in its upper four bits: 0x80
        // / 16 * 4 gives 32 bytes.
        const std::size_t thl = std::size_t{s[32]} / 16 * 4;
        const std::uint8_t flags = s[33];
        if (flags & 0x02) {  // SYN: answer it, MSS 1380
          their_port = get16(s, 20);
          their_next = get32(s, 24) + 1;
          // Option kind 2, length 4, value 0x0564 = 1380, which is the MTU of 1420 less 40 bytes
          // of headers.
          reply(0x12, {2, 4, 0x05, 0x64});
          continue;
        }
        const std::uint32_t seq = get32(s, 24);
        const Bytes payload(s.begin() + static_cast<std::ptrdiff_t>(20 + thl), s.end());
        // Only payload that continues the stream is taken. A repeated or early segment leaves
        // their_next alone, so the next reply asks for the missing bytes again.
        if (seq == their_next && !payload.empty()) {
          stream.insert(stream.end(), payload.begin(), payload.end());
          their_next += static_cast<std::uint32_t>(payload.size());
        }
        // The FIN counts only once all data before it has arrived, and it uses up one sequence
        // number itself.
        if ((flags & 0x01) && seq + payload.size() == their_next) {
          ++their_next;
          fin = true;
        }
      }
      // One acknowledgement answers a whole read, however many segments it was cut into. None
      // follows the SYN-ACK until data or a FIN has come.
      if (their_port != 0 && stream.size() + (fin ? 1 : 0) > 0) reply(0x10, {});
    }
    ASSERT_TRUE(client.get());
    EXPECT_TRUE(fin);
    EXPECT_EQ(stream, data);
    EXPECT_GT(whole_reads, 0) << "the kernel never handed over a large packet";
  });
}

// TCP segments joined and written in one go reach a kernel socket as those segments: every byte
// in order, and the kernel acknowledges all of them.
TEST_F(TunOffloadE2e, JoinedSegmentsAreTakenAsThoseSegments) {
  in_netns([&] {
    auto device = create(true);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->takes_segmented());
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in local = address(kOwn, 5202);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    constexpr std::size_t kSegments = 10;
    const Bytes data = pattern(kSegments * 1000, 11);
    auto server = std::async(std::launch::async, [&] {
      // The receive timeout ends the loop with a short result if bytes go missing, so the
      // comparison fails instead of hanging.
      timeval timeout{5, 0};
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      Bytes got;
      std::uint8_t buf[65536];
      while (got.size() < data.size()) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
      return got;
    });

    constexpr std::uint32_t kIsn = 5000;
    // Fills in the connection's fixed endpoints and window, leaving flags, numbers and data to the
    // caller.
    const auto segment = [&](packet::test::TcpSpec s) {
      s.source = kPeerBytes;
      s.destination = kOwnBytes;
      s.source_port = 40020;
      s.destination_port = 5202;
      s.window = 65535;
      return packet::test::tcp_packet(s);
    };
    ASSERT_TRUE(device->write(segment(
        {.payload = 0, .options = {2, 4, 0x05, 0x64}, .flags = 0x02, .id = 1, .seq = kIsn})));
    // Zero means that no SYN-ACK has been seen yet.
    std::uint32_t server_next = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kLimit; server_next == 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      Bytes p;
      ASSERT_TRUE(next(*device, p));
      if (p[9] == 6 && p[33] == 0x12) server_next = get32(p, 24) + 1;
    }
    // Completes the handshake; the server's accept can return only after this.
    ASSERT_TRUE(device->write(
        segment({.payload = 0, .flags = 0x10, .id = 2, .seq = kIsn + 1, .ack = server_next})));

    packet::Coalescer joiner;
    // Addresses, acknowledgement and flags agree, and the sequence numbers follow on: the last
    // segment starts at 5001 + 9000 = 14001. Only that one carries PSH (0x18), since a push in the
    // middle would mark an end.
    for (std::size_t i = 0; i < kSegments; ++i) {
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(i * 1000);
      ASSERT_TRUE(
          joiner.add(segment({.flags = static_cast<std::uint8_t>(i + 1 == kSegments ? 0x18 : 0x10),
                              .id = static_cast<std::uint16_t>(3 + i),
                              .seq = kIsn + 1 + static_cast<std::uint32_t>(i * 1000),
                              .ack = server_next,
                              .data = Bytes(from, from + 1000)})));
    }
    int writes = 0;
    // The write happens inside the callback, while the pieces the joiner hands out are in use.
    joiner.drain(
        [&](std::span<const std::span<const std::uint8_t>> pieces, packet::Segmentation s) {
          EXPECT_EQ(s.kind, packet::SegmentKind::TcpV4);
          auto written = device->write_segmented(pieces, s);
          EXPECT_TRUE(written) << written.error().to_string();
          ++writes;
        });
    // A single write shows that all ten segments were joined, without which the test would prove
    // nothing about joined writes.
    EXPECT_EQ(writes, 1);

    // 5000 + 1 for the SYN + 10000 bytes of data gives 15001.
    const std::uint32_t all_acked = kIsn + 1 + static_cast<std::uint32_t>(data.size());
    std::uint32_t acked = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kLimit; acked != all_acked;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      Bytes p;
      ASSERT_TRUE(next(*device, p));
      // Acknowledgements are cumulative, so earlier ones may cover part of the data; the loop
      // waits for the one that covers it all.
      if (p[9] == 6 && (p[33] & 0x10)) acked = get32(p, 28);
    }
    EXPECT_EQ(server.get(), data);
  });
}

// Without offloads every read is one packet and joined writes are refused; the header-less
// device is what the engine falls back to where the kernel has none.
TEST_F(TunOffloadE2e, WithoutOffloadsEveryReadIsOnePacketAndJoinedWritesAreRefused) {
  in_netns([&] {
    auto device = create(false);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->takes_segmented());
    UniqueFd sock = udp_socket_from(40012);
    ASSERT_TRUE(sock);
    // The kernel cuts this itself into payloads of 1000, 1000 and 500, read below as packets of
    // 1028, 1028 and 528 bytes.
    send_segmented_udp(sock.get(), pattern(2500, 1), 1000);
    for (int i = 0; i < 3; ++i) {
      Bytes p;
      auto r = next(*device, p);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->segmentation.kind, packet::SegmentKind::None);
      EXPECT_FALSE(r->partial);
      EXPECT_EQ(p.size(), 28u + (i < 2 ? 1000 : 500));
      EXPECT_TRUE(checksums_verify(p));
    }
    const Bytes one = packet::test::tcp_packet({.payload = 100});
    // The same packet twice is enough here, as the call is expected to be refused.
    const std::span<const std::uint8_t> pieces[] = {one, one};
    auto refused = device->write_segmented(pieces, {packet::SegmentKind::TcpV4, 100});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  });
}

}  // namespace
}  // namespace lyr::platform
