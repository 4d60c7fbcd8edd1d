/*
 * Builds complete configurations through Config::new_ and checks the result, the order of refusals
 * and the printed form. The tests start from a small valid argument set and change only what they
 * examine. They cover how the separate steps are joined: identity checks come before the scheme,
 * and literal addresses are resolved without asking a name server. A loopback socket that never
 * answers takes the name server's place, so a stray query would be found in its queue. The
 * interface tests depend on the machine's own "lo" device.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/log_capture.hpp"
#include "util/dns_query_all.hpp"
#include "util/unique_fd.hpp"

namespace lyr::core {
namespace {

using channel::ConnectProtocol;

// A UDP socket on loopback standing in for a name server: the tests check nothing reached it.
class SilentNameServer {
 public:
  // The socket is non-blocking, so looking for a datagram that never came returns at once.
  SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. If either call
    // fails, address_ stays empty; a test can assert on that before it relies on the server.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), len) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
      address_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    }
  }
  const std::string& address() const { return address_; }
  bool received_anything() const {
    char buf[1];
    // An empty queue gives -1, while any datagram gives 0 or more, so even a zero-length one
    // counts. One byte of buffer is enough because only arrival matters. The call takes the
    // datagram out of the queue, so a second call reports only what came after it.
    return ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) >= 0;
  }

 private:
  UniqueFd fd_;
  std::string address_;
};

// The smallest set of arguments these tests expect to be accepted. The server is a literal
// address, so no test that keeps it depends on name resolution.
ConfigArgs base_args() {
  ConfigArgs args;
  args.token = "tok";
  args.device_id = "dev-1";
  args.name = "alpha";
  args.server_address = "127.0.0.1:29872";
  return args;
}

// Sets nearly every argument to a recognisable value, so that a field that is dropped or mixed up
// with another shows as a mismatch. The interface name is left out on purpose and checked at the
// end as absent.
TEST(ConfigNew, TcpSchemeWithLiteralAddressNeedsNoLookup) {
  SilentNameServer ns;
  ASSERT_FALSE(ns.address().empty());
  auto args = base_args();
  args.server_address = "TCP://127.0.0.1:29872";
  // The first entry already has a port and must come through unchanged; the second is bare IPv6
  // and must gain brackets and port 53.
  args.name_servers = {ns.address(), "2001:db8::1"};
  args.stun_server = {"198.51.100.7", "198.51.100.7:19302", ""};
  const std::uint32_t m16 = Ipv4Addr(255, 255, 0, 0).to_u32();
  args.in_ips = {{Ipv4Addr(10, 1, 2, 3).to_u32(), m16, Ipv4Addr(172, 23, 0, 1)},
                 {Ipv4Addr(10, 2, 0, 0).to_u32(), m16, Ipv4Addr(172, 23, 0, 2)}};
  args.out_ips = {{Ipv4Addr(192, 168, 1, 7).to_u32(), m16}};
  args.password = "pw";
  args.mtu = 1300;
  args.ip = Ipv4Addr(172, 23, 0, 9);
  args.server_encrypt = true;
  args.cipher_model = cipher::CipherModel::Chacha20;
  args.finger = true;
  args.punch_model = nat::PunchModel::IPv4Udp;
  args.ports = std::vector<std::uint16_t>{0, 4000};
  args.first_latency = true;
  args.device_name = "lyr-tun0";
  args.use_channel_type = channel::UseChannelType::Relay;
  args.packet_loss_rate = 0.25;
  args.packet_delay = 7;
  args.compressor = compression::Compressor::Lz4;
  args.enable_traffic = true;
  args.allow_wire_guard = true;

  auto config = Config::new_(args);
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->protocol, ConnectProtocol::TCP);
  EXPECT_EQ(config->server_address_str, "127.0.0.1:29872");
  EXPECT_EQ(config->server_address, SocketAddr(Ipv4Addr(127, 0, 0, 1), 29872));
  // Loopback delivery is immediate, so a query sent during new_ would already be waiting here.
  EXPECT_FALSE(ns.received_anything());

  // Completed and normalised.
  EXPECT_EQ(config->name_servers, (std::vector<std::string>{ns.address(), "[2001:db8::1]:53"}));
  EXPECT_EQ(config->stun_server,
            (std::vector<std::string>{"198.51.100.7:3478", "198.51.100.7:19302", ":3478"}));
  EXPECT_EQ(config->in_ips,
            (std::vector<InIp>{{Ipv4Addr(10, 2, 0, 0).to_u32(), m16, Ipv4Addr(172, 23, 0, 2)},
                               {Ipv4Addr(10, 1, 0, 0).to_u32(), m16, Ipv4Addr(172, 23, 0, 1)}}));
  // Taken as given.
  EXPECT_EQ(config->out_ips, args.out_ips);
  EXPECT_EQ(config->token, "tok");
  EXPECT_EQ(config->device_id, "dev-1");
  EXPECT_EQ(config->name, "alpha");
  EXPECT_EQ(config->password, args.password);
  EXPECT_EQ(config->mtu, args.mtu);
  EXPECT_EQ(config->ip, args.ip);
  EXPECT_TRUE(config->server_encrypt);
  EXPECT_EQ(config->cipher_model, cipher::CipherModel::Chacha20);
  EXPECT_TRUE(config->finger);
  EXPECT_EQ(config->punch_model, nat::PunchModel::IPv4Udp);
  EXPECT_EQ(config->ports, args.ports);
  EXPECT_TRUE(config->first_latency);
  EXPECT_EQ(config->device_name, args.device_name);
  EXPECT_EQ(config->use_channel_type, channel::UseChannelType::Relay);
  // 0.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(config->packet_loss_rate, 0.25);
  EXPECT_EQ(config->packet_delay, 7u);
  EXPECT_EQ(config->compressor, compression::Compressor::Lz4);
  EXPECT_TRUE(config->enable_traffic);
  EXPECT_TRUE(config->allow_wire_guard);
  // No interface asked for.
  EXPECT_EQ(config->local_interface.index, 0u);
  EXPECT_FALSE(config->local_ipv4.has_value());
}

TEST(ConfigNew, PlainAndUdpSchemesMeanUdp) {
  for (const char* address : {"127.0.0.1:29872", "udp://127.0.0.1:29872", "UDP://127.0.0.1:1"}) {
    auto args = base_args();
    args.server_address = address;
    auto config = Config::new_(args);
    ASSERT_TRUE(config.ok()) << address << ": " << config.error().to_string();
    EXPECT_EQ(config->protocol, ConnectProtocol::UDP) << address;
    EXPECT_EQ(config->server_address.ipv4(), Ipv4Addr(127, 0, 0, 1)) << address;
  }
}

// An empty host passes the scheme step and fails only when it is looked up. The expected text is
// not written out but taken from a direct lookup of "" with the same name servers, so the test
// holds whatever wording the resolver uses.
TEST(ConfigNew, EmptyAddressAfterSchemeFailsWithTheLookupError) {
  SilentNameServer ns;
  struct Case {
    const char* label;
    std::vector<std::string> name_servers;
  } cases[] = {
      {"system resolver", {}},
      {"own name server", {ns.address()}},
  };
  for (const auto& c : cases) {
    auto args = base_args();
    args.server_address = "udp://";
    args.name_servers = c.name_servers;
    auto config = Config::new_(args);
    ASSERT_FALSE(config.ok()) << c.label;
    const auto lookup = dns_query_all("", c.name_servers, LocalInterface{});
    ASSERT_FALSE(lookup.ok()) << c.label;
    EXPECT_EQ(config.error().message(), lookup.error().message()) << c.label;
    EXPECT_EQ(config.error().to_string(), lookup.error().to_string()) << c.label;
  }
  // Covers the direct lookups as well as new_: an empty name must be refused before any query goes
  // out, even with a name server configured.
  EXPECT_FALSE(ns.received_anything());
}

TEST(ConfigNew, RefusalsComeInStepOrder) {
  struct Case {
    const char* token;
    const char* device_id;
    const char* name;
    const char* address;
    const char* error;
  } cases[] = {
      {"", "", "", "ws://host:1", "token too long"},
      {"t", "", "", "ws://host:1", "device_id too long"},
      {"t", "d", "", "ws://host:1", "name too long"},
      {"t", "d", "n", "WS://host:1", "Ws not supported"},
      {"t", "d", "n", "wss://host:1", "Wss not supported"},
  };
  for (const auto& c : cases) {
    auto args = base_args();
    args.token = c.token;
    args.device_id = c.device_id;
    args.name = c.name;
    args.server_address = c.address;
    auto config = Config::new_(args);
    ASSERT_FALSE(config.ok()) << c.error;
    EXPECT_EQ(config.error().message(), c.error);
  }
}

// Repeats the edges 1, 128 and 129 through the full constructor, to show that new_ applies the
// check to the right fields and that longest identities pass all later steps too.
TEST(ConfigNew, IdentityLengthBoundsThroughNew) {
  struct Case {
    std::size_t token, device_id, name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {1, 1, 1, nullptr},
      {128, 128, 128, nullptr},
      {129, 1, 1, "token too long"},
      {1, 129, 1, "device_id too long"},
      {1, 1, 129, "name too long"},
  };
  for (const auto& c : cases) {
    auto args = base_args();
    args.token = std::string(c.token, 't');
    args.device_id = std::string(c.device_id, 'd');
    args.name = std::string(c.name, 'n');
    auto config = Config::new_(args);
    if (c.error == nullptr) {
      EXPECT_TRUE(config.ok()) << config.error().to_string();
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

TEST(ConfigNew, UnknownInterfaceFailsWithTheSearchError) {
  auto args = base_args();
  args.local_interface_name = "lyr-nosuch0";
  auto config = Config::new_(args);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "No network card with name lyr-nosuch0 found");
}

TEST(ConfigNew, NamedInterfaceGivesItsIndexAndAddress) {
  const unsigned lo = ::if_nametoindex("lo");
  // Index 0 means the lookup failed, and it is also the value a configuration holds when no
  // interface was asked for, so it must be ruled out first.
  ASSERT_NE(lo, 0u);
  auto args = base_args();
  args.local_interface_name = "lo";
  // The capture has to exist before new_ runs, since the line it looks for is logged during
  // construction.
  test::LogCapture logs;
  auto config = Config::new_(args);
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->local_interface.index, lo);
  EXPECT_EQ(config->local_ipv4, Ipv4Addr(127, 0, 0, 1));
  EXPECT_TRUE(logs.contains(fmt::format(
      "info lyr::core: default_interface = LocalInterface {{ index: {} }} local_ip= 127.0.0.1",
      lo)));
}

TEST(ConfigDebugText, ListsEveryFieldInOrderAndMasksSecrets) {
  auto args = base_args();
  args.token = "group-token-value";
  args.password = "group-password-value";
  args.device_id = "machine-code-value";
  // The quote in the name shows that strings are escaped when printed: the output must hold a
  // backslash before it.
  args.device_name = "tun\"7";
  auto config = Config::new_(args);
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  const std::string text = config->debug_text();
  // The secrets are searched for in the whole text, not just in their own fields, so a leak
  // through any other field fails as well.
  EXPECT_EQ(text.find("group-token-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("group-password-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("machine-code-value"), std::string::npos) << text;

  // The order of this table is the order required in the output, because the search below only
  // moves forward. A new field has to be inserted at its printed place.
  const char* fields[] = {
      "token: ",
      "device_id: ",
      "name: ",
      "server_address: ",
      "server_address_str: ",
      "name_servers: ",
      "stun_server: ",
      "in_ips: ",
      "out_ips: ",
      "password: ",
      "mtu: ",
      "protocol: ",
      "ip: ",
      "server_encrypt: ",
      "cipher_model: ",
      "finger: ",
      "punch_model: ",
      "ports: ",
      "first_latency: ",
      "device_name: ",
      "use_channel_type: ",
      "packet_loss_rate: ",
      "packet_delay: ",
      "compressor: ",
      "enable_traffic: ",
      "allow_wire_guard: ",
      "local_ipv4: ",
      "local_interface: ",
  };
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  ASSERT_EQ(text.rfind("Config { ", 0), 0u) << text;
  std::size_t pos = 0;
  for (const char* f : fields) {
    // Each field starts a list item ("{ " or ", ") after the one before it.
    const auto at = text.find(f, pos);
    ASSERT_NE(at, std::string::npos) << f << " in " << text;
    ASSERT_GE(at, 2u);
    // The separator check keeps a short label from matching the tail of a longer one. If "name: "
    // were missing, the search would stop inside "device_name: ", where the two characters before
    // it are "e_", and fail.
    EXPECT_TRUE(text.compare(at - 2, 2, ", ") == 0 || text.compare(at - 2, 2, "{ ") == 0)
        << f << " in " << text;
    // Continuing after the label rather than at it keeps the next search from matching the same
    // text again.
    pos = at + std::strlen(f);
  }
  EXPECT_NE(text.find("token: \"******\""), std::string::npos) << text;
  EXPECT_NE(text.find("password: \"******\""), std::string::npos) << text;
  EXPECT_NE(text.find("device_id: \"******\""), std::string::npos) << text;
  EXPECT_NE(text.find("device_name: Some(\"tun\\\"7\")"), std::string::npos) << text;
  EXPECT_NE(text.find("server_address: 127.0.0.1:29872"), std::string::npos) << text;
  EXPECT_NE(text.find("cipher_model: AesGcm"), std::string::npos) << text;
}

}  // namespace
}  // namespace lyr::core
