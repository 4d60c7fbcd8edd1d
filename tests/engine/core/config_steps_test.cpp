/*
 * Checks the pure steps that turn user-supplied settings into their final form: completing server
 * lists, bounding identity strings, splitting the scheme off a server address and normalising
 * inbound routes. The list steps rewrite their argument in place, so those tests compare the whole
 * vector afterwards, order included. The identity and scheme steps return a result that holds
 * either success or an error, and the tables pin the exact error text. No step depends on another
 * here; each test feeds one function directly, without a socket or a lookup.
 */
#include "core/config_steps.hpp"

#include <gtest/gtest.h>

namespace lyr::core {
namespace {

using channel::ConnectProtocol;

// An entry without a port gets 3478 and one that has a port keeps it, even a non-standard one. The
// empty string is not dropped: it becomes ":3478", so the list keeps its length and order.
TEST(ConfigSteps, StunServersGetTheStandardPort) {
  std::vector<std::string> servers = {"198.51.100.7", "198.51.100.7:19302", "", "stun.example",
                                      "[2001:db8::1]:3478"};
  complete_stun_servers(servers);
  EXPECT_EQ(servers, (std::vector<std::string>{"198.51.100.7:3478", "198.51.100.7:19302", ":3478",
                                               "stun.example:3478", "[2001:db8::1]:3478"}));
}

// An unbracketed IPv6 address is taken as an address with no port, so "::1" becomes "[::1]:53" and
// its last group is not read as a port. An entry already in brackets with a port stays as it is.
TEST(ConfigSteps, NameServersGetPort53AndBareIpv6IsBracketed) {
  std::vector<std::string> servers = {"192.0.2.53", "2001:db8::1",   "[2001:db8::1]:5353",
                                      "ns.example", "192.0.2.53:54", "::1"};
  complete_name_servers(servers);
  EXPECT_EQ(servers,
            (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::1]:53", "[2001:db8::1]:5353",
                                      "ns.example:53", "192.0.2.53:54", "[::1]:53"}));
}

// Each of the three strings must be 1 to 128 bytes long. The empty string is refused with the same
// "too long" text as 129 bytes, so the message alone does not tell which bound was broken.
TEST(ConfigSteps, IdentityLengthsAreCheckedInOrder) {
  const std::string ok1(1, 't');
  const std::string ok128(128, 't');
  const std::string empty;
  const std::string long129(129, 't');
  // The members are references to the strings above, so those must stay alive as long as the table
  // is used.
  struct Case {
    const std::string& token;
    const std::string& device_id;
    const std::string& name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {ok1, ok1, ok1, nullptr},
      {ok128, ok128, ok128, nullptr},
      {empty, ok1, ok1, "token too long"},
      {long129, ok1, ok1, "token too long"},
      {ok1, empty, ok1, "device_id too long"},
      {ok1, long129, ok1, "device_id too long"},
      {ok1, ok1, empty, "name too long"},
      {ok1, ok1, long129, "name too long"},
      // The token is checked first, then the device identity.
      {empty, empty, empty, "token too long"},
      {ok1, empty, empty, "device_id too long"},
  };
  for (const auto& c : cases) {
    const auto status = check_identity(c.token, c.device_id, c.name);
    const std::string where = std::to_string(c.token.size()) + "/" +
                              std::to_string(c.device_id.size()) + "/" +
                              std::to_string(c.name.size());
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << where << ": " << status.error().to_string();
    } else {
      ASSERT_FALSE(status.ok()) << where;
      EXPECT_EQ(status.error().message(), c.error) << where;
    }
  }
}

TEST(ConfigSteps, ServerSchemeChoosesTransport) {
  struct Case {
    const char* input;
    ConnectProtocol protocol;
    const char* text;
  } cases[] = {
      {"TCP://10.1.2.3:29872", ConnectProtocol::TCP, "10.1.2.3:29872"},
      {"tcp://Host.Example:1", ConnectProtocol::TCP, "host.example:1"},
      {"UDP://10.1.2.3:29872", ConnectProtocol::UDP, "10.1.2.3:29872"},
      {"udp://", ConnectProtocol::UDP, ""},
      {"Host.Example:29872", ConnectProtocol::UDP, "host.example:29872"},
      {"TXT:Example.COM", ConnectProtocol::UDP, "txt:example.com"},
      {"[2001:DB8::1]:29872", ConnectProtocol::UDP, "[2001:db8::1]:29872"},
      // Only a leading scheme counts.
      {"x-tcp://h:1", ConnectProtocol::UDP, "x-tcp://h:1"},
  };
  for (const auto& c : cases) {
    const auto result = split_server_scheme(c.input);
    ASSERT_TRUE(result.ok()) << c.input << ": " << result.error().to_string();
    EXPECT_EQ(result->protocol, c.protocol) << c.input;
    EXPECT_EQ(result->text, c.text) << c.input;
  }
}

TEST(ConfigSteps, WebSocketSchemesAreRefused) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"WS://host:1", "Ws not supported"},
      {"ws://host:1", "Ws not supported"},
      {"wss://host:1", "Wss not supported"},
      {"WsS://host:1", "Wss not supported"},
  };
  for (const auto& c : cases) {
    const auto result = split_server_scheme(c.input);
    ASSERT_FALSE(result.ok()) << c.input;
    EXPECT_EQ(result.error().message(), c.error) << c.input;
  }
}

TEST(ConfigSteps, InIpsAreMaskedAndSortedDescendingStably) {
  // The four gateways tell the entries apart after masking, when two of them share both
  // destination and mask.
  const Ipv4Addr a(10, 0, 0, 1), b(10, 0, 0, 2), c(10, 0, 0, 3), d(10, 0, 0, 4);
  const std::uint32_t m16 = Ipv4Addr(255, 255, 0, 0).to_u32();
  const std::uint32_t m8 = Ipv4Addr(255, 0, 0, 0).to_u32();
  std::vector<InIp> in_ips = {
      {Ipv4Addr(10, 1, 2, 3).to_u32(), m16, a},
      {Ipv4Addr(10, 2, 0, 0).to_u32(), m16, b},
      // Above 2^31: a signed comparison would put it last.
      {Ipv4Addr(200, 1, 9, 9).to_u32(), m8, c},
      // Masks to the same destination as the first entry: the caller's order stays.
      {Ipv4Addr(10, 1, 200, 7).to_u32(), m16, d},
  };
  normalize_in_ips(in_ips);
  EXPECT_EQ(in_ips, (std::vector<InIp>{
                        {Ipv4Addr(200, 0, 0, 0).to_u32(), m8, c},
                        {Ipv4Addr(10, 2, 0, 0).to_u32(), m16, b},
                        {Ipv4Addr(10, 1, 0, 0).to_u32(), m16, a},
                        {Ipv4Addr(10, 1, 0, 0).to_u32(), m16, d},
                    }));
}

TEST(ConfigSteps, InIpsKeepCallerOrderAmongManyEqualDestinations) {
  // Enough entries that an unstable sort would reorder equal keys.
  const std::uint32_t m16 = Ipv4Addr(255, 255, 0, 0).to_u32();
  std::vector<InIp> in_ips;
  for (std::uint8_t i = 0; i < 64; ++i) {
    // Multiples of three go to 10.1, 22 of the 64 entries, and the other 42 to 10.2. The host part
    // i.i differs per entry until the mask clears it, so equal keys arise only through masking.
    const std::uint8_t second = (i % 3 == 0) ? 1 : 2;
    in_ips.push_back({Ipv4Addr(10, second, i, i).to_u32(), m16, Ipv4Addr(172, 23, 0, i)});
  }
  normalize_in_ips(in_ips);
  std::vector<InIp> expected;
  // The larger network 10.2 comes first, then 10.1; within each, the gateways must run in
  // ascending i, as they were inserted.
  for (const std::uint8_t second : {std::uint8_t{2}, std::uint8_t{1}}) {
    for (std::uint8_t i = 0; i < 64; ++i) {
      if (((i % 3 == 0) ? 1 : 2) != second) continue;
      expected.push_back({Ipv4Addr(10, second, 0, 0).to_u32(), m16, Ipv4Addr(172, 23, 0, i)});
    }
  }
  EXPECT_EQ(in_ips, expected);
}

}  // namespace
}  // namespace lyr::core
