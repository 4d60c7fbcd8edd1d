// The TUN device against the real kernel, inside a network namespace of the test's own. Needs
// root. Oracles: `ip -j` for what the kernel holds, `ping` and a kernel UDP socket for traffic.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/tun_device.hpp"
#include "tests/platform/linux/tun_netns.hpp"
#include "tests/support/blocked_thread.hpp"
#include "util/process.hpp"

namespace lyr::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using tun_test::kIp;
using tun_test::NetnsGuard;
using tun_test::with_watchdog;

// An absolute path, since the process runner refuses a bare program name.
constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kDeviceName = "lyrtun0";
const Ipv4Addr kOwn(172, 23, 0, 5);
// In the same /24 as kOwn but held by nobody, so the kernel sends what is meant for it into the
// device, and the test can answer in its place.
const Ipv4Addr kPeer(172, 23, 0, 9);

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// result. An odd last byte counts as the high half of a word. For FF FF 00 02 the sum is 0x10001,
// which folds to 0x0002 and gives 0xFFFD.
std::uint16_t checksum(const std::uint8_t* p, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (len % 2) sum += std::uint32_t{p[len - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes the high byte first, as network headers need it: 40000 is 0x9C40 and becomes 9C 40.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The checksum covers its own field, so the field has to be zero while the sum is taken. The low
// four bits of the first byte give the header length in 4-byte words: 0x45 means 5 words, 20
// bytes. Call it after the last change to the header.
void set_ip_checksum(Bytes& packet) {
  put16(&packet[10], 0);
  put16(&packet[10], checksum(packet.data(), (packet[0] & 0x0F) * 4u));
}

Bytes udp_packet(Ipv4Addr src, std::uint16_t sport, Ipv4Addr dst, std::uint16_t dport,
                 const std::string& payload) {
  // 20 bytes of IPv4 header without options and 8 of UDP header. A payload of 16 bytes gives 44 in
  // all, with a UDP length of 24. Fields not set below stay zero.
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  // Protocol 17 is UDP; the byte before it is the time to live.
  p[9] = 17;
  src.write_to(&p[12]);
  dst.write_to(&p[16]);
  put16(&p[20], sport);
  put16(&p[22], dport);
  put16(&p[24], static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);  // UDP checksum 0: none
  set_ip_checksum(p);
  return p;
}

// The source address takes bytes 12 to 15 of an IPv4 header and the destination the next four, so
// the packet must hold at least 20 bytes.
Ipv4Addr source_of(const Bytes& p) {
  return Ipv4Addr::from_octets(&p[12]);
}
Ipv4Addr destination_of(const Bytes& p) {
  return Ipv4Addr::from_octets(&p[16]);
}

// A datagram from a kernel socket to 172.23.0.9: the kernel routes it into the device.
void send_udp_to_peer(std::uint16_t port) {
  // The socket belongs to the network namespace of the calling thread, so this has to be called
  // from inside in_netns or from a thread started there.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(kPeer.to_u32());
  // A failed ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_EQ(::sendto(sock.get(), "v4", 2, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 2)
      << std::strerror(errno);
}

class TunDeviceE2e : public ::testing::Test {
 protected:
  // A skip in here keeps the test's body from running, so the bodies can rely on the namespace
  // being there.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: creates a network namespace and a TUN device in it";
    }
    netns_ = std::make_unique<NetnsGuard>();
    ASSERT_TRUE(netns_->created()) << "ip netns add failed: " << netns_->error();
  }

  // Runs `body` on a thread that has entered the namespace; threads it starts are in it too.
  void in_netns(const std::function<void()>& body) {
    // setns with CLONE_NEWNET moves just the calling thread. A thread made for the purpose takes
    // the change with it when it ends, and the test's main thread stays where it was.
    std::thread t([&] {
      const std::string path = "/run/netns/" + netns_->name();
      UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns) << path;
      // A failure here leaves the thread before the body runs, so the body never touches the
      // host's own network.
      ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << std::strerror(errno);
      body();
    });
    // The body refers to the caller's variables, so the thread must end before this returns.
    t.join();
  }

  // Names the namespace on the command line, so it asks about the right one from any thread. On
  // failure it records the error and returns an empty array, which the callers' checks of size
  // then catch, rather than parsing text that is no JSON.
  json ip_json(std::vector<std::string> args) {
    std::vector<std::string> argv = {kIp, "-n", netns_->name(), "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_process(argv);
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().to_string());
    if (!out || !out->success()) return json::array();
    return json::parse(out->stdout_text);
  }

  static std::unique_ptr<TunDevice> create_device() {
    auto device = TunDevice::create(
        {.address = kOwn, .netmask = Ipv4Addr(255, 255, 255, 0), .name = kDeviceName, .mtu = 1420});
    EXPECT_TRUE(device) << device.error().to_string();
    // Null after a failure that is already recorded; callers must check the pointer before they
    // use it.
    return device ? std::move(device).value() : nullptr;
  }

  static Result<Bytes> read_packet(tun_tap_device::Device& device) {
    Bytes buf(65524);
    // The watchdog gets 10 s, so a packet that doesn't arrive should not hang the whole run.
    auto n = with_watchdog(device, std::chrono::seconds(10), [&] { return device.read(buf); });
    if (!n) return std::move(n).error();
    // Cuts the buffer to the bytes read, so that size() is the length of the packet.
    buf.resize(*n);
    return buf;
  }

  std::unique_ptr<NetnsGuard> netns_;
};

TEST_F(TunDeviceE2e, DeviceHasAddressPrefixMtuAndIsUpWithIpv6Off) {
  in_netns([&] {
    auto device = create_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), kDeviceName);

    const json links = ip_json({"addr", "show", "dev", kDeviceName});
    ASSERT_EQ(links.size(), 1u);
    const json& link = links[0];
    EXPECT_EQ(link["mtu"], 1420);
    const auto flags = link["flags"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << link.dump();
    // Exactly one address, so an IPv6 link-local one beside the IPv4 address would fail here.
    ASSERT_EQ(link["addr_info"].size(), 1u) << link.dump();  // no IPv6 address
    EXPECT_EQ(link["addr_info"][0]["family"], "inet");
    EXPECT_EQ(link["addr_info"][0]["local"], "172.23.0.5");
    EXPECT_EQ(link["addr_info"][0]["prefixlen"], 24);

    std::ifstream ipv6_off(std::string("/proc/sys/net/ipv6/conf/") + kDeviceName + "/disable_ipv6");
    // Starts at a value that doesn't pass, so a file that can't be opened isn't mistaken for a 1.
    int off = -1;
    ipv6_off >> off;
    EXPECT_EQ(off, 1);
  });
}

TEST_F(TunDeviceE2e, KernelNamesAnUnnamedDeviceAndLongNamesAreRefused) {
  in_netns([&] {
    // Without a name the kernel picks one, and name() must return what it picked; asking ip for
    // that name proves it.
    auto device = TunDevice::create(
        {.address = kOwn, .netmask = Ipv4Addr(255, 255, 0, 0), .name = std::nullopt, .mtu = 1420});
    ASSERT_TRUE(device) << device.error().to_string();
    const std::string name = (*device)->name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(ip_json({"link", "show", "dev", name}).size(), 1u);

    // The name has 17 characters. Linux keeps interface names in 16 bytes including the closing
    // zero, so 15 is the longest that fits.
    auto too_long = TunDevice::create({.address = kOwn,
                                       .netmask = Ipv4Addr(255, 255, 0, 0),
                                       .name = "lyr-name-too-long",
                                       .mtu = 1420});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidInput);
  });
}

TEST_F(TunDeviceE2e, BroadcastMulticastAndExternalRoutesGoThroughTheDevice) {
  in_netns([&] {
    auto device = create_device();
    ASSERT_TRUE(device);
    ::testing::internal::CaptureStdout();
    const Status broadcast = add_route(kDeviceName, Ipv4Addr::broadcast(), Ipv4Addr::broadcast());
    const Status multicast = add_route(kDeviceName, Ipv4Addr(224, 0, 0, 0), Ipv4Addr(240, 0, 0, 0));
    const Status external =
        add_route(kDeviceName, Ipv4Addr(172, 23, 9, 1), Ipv4Addr(255, 255, 255, 0));
    const Status again =
        add_route(kDeviceName, Ipv4Addr(172, 23, 9, 0), Ipv4Addr(255, 255, 255, 0));
    // Ends the capture before the first check, so that a failed check doesn't leave standard
    // output redirected.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(broadcast) << broadcast.error().to_string();
    EXPECT_TRUE(multicast) << multicast.error().to_string();
    EXPECT_TRUE(external) << external.error().to_string();
    EXPECT_EQ(printed,
              "exe cmd: ip route add 255.255.255.255/32 dev lyrtun0\n"
              "exe cmd: ip route add 224.0.0.0/4 dev lyrtun0\n"
              "exe cmd: ip route add 172.23.9.0/24 dev lyrtun0\n"
              "exe cmd: ip route add 172.23.9.0/24 dev lyrtun0\n");

    // The kernel refuses the duplicate; its words come back in the error.
    ASSERT_FALSE(again);
    // rfind with position 0 looks at the beginning alone, so 0 means that the message starts with
    // this text. After it comes what ip printed, whose exact wording is not fixed here.
    EXPECT_EQ(again.error().message().rfind("cmd=ip route add 172.23.9.0/24 dev lyrtun0,out=", 0),
              0u)
        << again.error().message();
    EXPECT_NE(again.error().message().find("File exists"), std::string::npos);

    std::vector<std::string> destinations;
    for (const auto& r : ip_json({"route", "show", "dev", kDeviceName})) {
      destinations.push_back(r["dst"]);
    }
    // The last route wasn't added by the test: the kernel makes it from the device's own address
    // and prefix.
    for (const char* want : {"255.255.255.255", "224.0.0.0/4", "172.23.9.0/24", "172.23.0.0/24"}) {
      EXPECT_NE(std::find(destinations.begin(), destinations.end(), want), destinations.end())
          << want << " missing from " << nlohmann::json(destinations).dump();
    }
  });
}

TEST_F(TunDeviceE2e, KernelPingArrivesOnTheDeviceAndOurReplyIsAccepted) {
  in_netns([&] {
    auto device = create_device();
    ASSERT_TRUE(device);
    // ping has to run beside the test, since it waits for the reply written below. The new thread
    // is in the namespace because its creator is. One request and a 2 s wait bound how long the
    // future's destructor can block after a failed check.
    auto ping = std::async(std::launch::async, [] {
      return run_process({kPing, "-n", "-c1", "-W2", "172.23.0.9"});
    });

    auto request = read_packet(*device);
    ASSERT_TRUE(request) << request.error().to_string();
    Bytes p = *request;
    // The smallest request: 20 bytes of IPv4 header and 8 of ICMP header. The reads below rely on
    // it.
    ASSERT_GE(p.size(), 28u);
    EXPECT_EQ(p[0] >> 4, 4);
    EXPECT_EQ(p[9], 1) << "not ICMP";
    EXPECT_EQ(destination_of(p), kPeer);
    EXPECT_EQ(source_of(p), kOwn);
    const std::size_t ihl = (p[0] & 0x0F) * 4u;
    EXPECT_EQ(p[ihl], 8) << "not an echo request";

    // Answer as 172.23.0.9 would: the reply written into the device must reach ping.
    p[ihl] = 0;
    // The type is now 0, an echo reply. Identifier, sequence number and data stay as they came,
    // because ping matches the reply by them. The ICMP checksum covers the header and the data,
    // and its field must be zero while it is computed.
    put16(&p[ihl + 2], 0);
    put16(&p[ihl + 2], checksum(&p[ihl], p.size() - ihl));
    kPeer.write_to(&p[12]);
    kOwn.write_to(&p[16]);
    // Comes after both addresses are swapped, since the header checksum covers them.
    set_ip_checksum(p);
    auto written = device->write(p);
    ASSERT_TRUE(written) << written.error().to_string();
    // The packet must go in whole, as one write is one packet for the device.
    EXPECT_EQ(*written, p.size());

    auto out = ping.get();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->success()) << out->stdout_text << out->stderr_text;
    EXPECT_NE(out->stdout_text.find("1 received"), std::string::npos) << out->stdout_text;
  });
}

TEST_F(TunDeviceE2e, UdpWrittenIntoTheDeviceReachesAKernelSocket) {
  in_netns([&] {
    auto device = create_device();
    ASSERT_TRUE(device);
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40000);
    local.sin_addr.s_addr = htonl(kOwn.to_u32());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // A datagram the kernel drops, for instance over a wrong checksum, makes the receive fail
    // after 5 s instead of blocking for good.
    timeval timeout{5, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const Bytes packet = udp_packet(kPeer, 40001, kOwn, 40000, "lyr e2e datagram");
    auto written = device->write(packet);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, packet.size());

    char buf[64];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "lyr e2e datagram");
    // The kernel takes the sender from the headers built above, so address and port show that both
    // were placed correctly.
    EXPECT_EQ(Ipv4Addr(ntohl(from.sin_addr.s_addr)), kPeer);
    EXPECT_EQ(ntohs(from.sin_port), 40001);
  });
}

TEST_F(TunDeviceE2e, ShutdownUnblocksAReadWaitingOnAnotherThread) {
  in_netns([&] {
    auto device = create_device();
    ASSERT_TRUE(device);
    test::ThreadId reader_id;
    auto reader = std::async(std::launch::async, [&] {
      reader_id.set_current();
      Bytes buf(65524);
      return device->read(buf);
    });
    // Helps when a check below fails while the reader still blocks: the future's destructor would
    // wait for it, and a packet ends the read. It is declared after the reader and so runs before
    // that destructor.
    test::OnExit unblock([&] {
      // valid() has to be asked first, because after get() the future has no state and wait_for
      // may not be called on it.
      if (reader.valid() && reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        send_udp_to_peer(40004);
      }
    });
    // Makes sure that the reader is really waiting. A shutdown before that would test a read that
    // starts late, not one that is woken.
    ASSERT_TRUE(test::wait_until_in_poll(reader_id, std::chrono::seconds(5)));
    ASSERT_TRUE(device->shutdown());
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = reader.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "device shut down");

    // Later reads fail at once, even with a packet waiting; a second shutdown is harmless.
    send_udp_to_peer(40005);
    EXPECT_TRUE(device->shutdown());
    // The waiting datagram has 20 + 8 + 2 = 30 bytes and would fit, so the failure comes from the
    // shutdown and not from a small buffer.
    Bytes buf(100);
    EXPECT_FALSE(device->read(buf));
  });
}

TEST_F(TunDeviceE2e, Ipv6FromTheKernelNeverSurfaces) {
  in_netns([&] {
    auto device = create_device();
    ASSERT_TRUE(device);
    // Turn IPv6 back on so that the kernel routes IPv6 into the device again.
    {
      std::ofstream on(std::string("/proc/sys/net/ipv6/conf/") + kDeviceName + "/disable_ipv6");
      // The stream closes at the end of this block, which writes the value out before the socket
      // below is used.
      on << "0";
    }
    UniqueFd sock6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock6);
    sockaddr_in6 all_nodes{};
    all_nodes.sin6_family = AF_INET6;
    all_nodes.sin6_port = htons(40002);
    ASSERT_EQ(::inet_pton(AF_INET6, "ff02::1", &all_nodes.sin6_addr), 1);
    // A link-local multicast address exists on every interface, so the kernel needs the index to
    // know which one is meant.
    all_nodes.sin6_scope_id = ::if_nametoindex(kDeviceName);
    // The source is the device's link-local address, which the kernel assigns a moment after
    // IPv6 comes on.
    ssize_t sent = -1;
    // Up to 500 tries with 10 ms between them, about 5 s. Only the error for a missing source
    // address is worth another try; any other one ends the loop and shows up in the check below.
    for (int attempt = 0; attempt < 500 && sent < 0; ++attempt) {
      sent = ::sendto(sock6.get(), "v6", 2, 0, reinterpret_cast<sockaddr*>(&all_nodes),
                      sizeof all_nodes);
      if (sent < 0 && errno != EADDRNOTAVAIL) break;
      if (sent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sent, 2) << std::strerror(errno);

    // Sent after the IPv6 datagram, so it stands behind it in the device. The first read must
    // still return this one.
    send_udp_to_peer(40003);

    auto got = read_packet(*device);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)[0] >> 4, 4);
    EXPECT_EQ((*got)[9], 17);
    EXPECT_EQ(destination_of(*got), kPeer);

    // The device handed out more than that one packet: the IPv6 ones were read and dropped.
    const json stats = ip_json({"-s", "link", "show", "dev", kDeviceName});
    ASSERT_EQ(stats.size(), 1u);
    // Packets the kernel sends into the device count as its tx: the IPv6 datagram and the IPv4 one
    // make 2. It is a lower bound because the kernel may send IPv6 traffic of its own.
    EXPECT_GE(stats[0]["stats64"]["tx"]["packets"].get<int>(), 2) << stats.dump();
  });
}

}  // namespace
}  // namespace lyr::platform
