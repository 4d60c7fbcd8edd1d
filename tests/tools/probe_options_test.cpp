/*
 * Exercises parse_options() with argument lists and checks either the resulting options or the
 * exact error message. A shared list holds the two mandatory flags, and cases append their own
 * arguments to it, so that what they add decides the outcome. Accepted and refused command lines
 * live in tables walked by a loop, while the defaults and the help switch have tests of their own.
 */
#include "probe_options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lyr::probe {
namespace {

const std::vector<std::string_view> kRequired = {"--server", "198.18.0.1:29872", "--token", "t"};

std::vector<std::string_view> with_required(std::vector<std::string_view> extra) {
  std::vector<std::string_view> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ProbeOptions, DefaultsAreTheClientsValues) {
  auto o = parse_options(kRequired);
  ASSERT_TRUE(o.ok()) << o.error().to_string();
  EXPECT_EQ(o->server, "tcp://198.18.0.1:29872");
  EXPECT_EQ(o->token, "t");
  EXPECT_EQ(o->password, "");
  EXPECT_EQ(o->cipher, "chacha20_poly1305");
  EXPECT_TRUE(o->server_encrypt);
  EXPECT_FALSE(o->finger);
  EXPECT_EQ(o->policy, "relay");
  EXPECT_EQ(o->compressor, "lz4");
  EXPECT_FALSE(o->mtu.has_value());
  EXPECT_FALSE(o->ip.has_value());
  EXPECT_EQ(o->stun_servers, default_stun_servers());
  EXPECT_EQ(o->stun_servers.size(), 4u);
}

struct Accepted {
  std::vector<std::string_view> args;
  // Returns whether the parsed options hold the expected value; `what` labels the case when it
  // fails.
  std::function<bool(const ProbeOptions&)> check;
  const char* what;
};

TEST(ProbeOptions, EachFlagChangesItsValue) {
  const std::vector<Accepted> cases = {
      {{"--server", "udp://198.18.0.1:1"},
       [](auto& o) { return o.server == "udp://198.18.0.1:1"; },
       "own scheme kept"},
      {{"--server=198.18.0.9:7"},
       [](auto& o) { return o.server == "tcp://198.18.0.9:7"; },
       "inline value"},
      {{"--device-id", "dev-a"}, [](auto& o) { return o.device_id == "dev-a"; }, "device id"},
      {{"--name", "alpha"}, [](auto& o) { return o.name == "alpha"; }, "name"},
      {{"--password", "pw"}, [](auto& o) { return o.password == "pw"; }, "password"},
      {{"--cipher", "aes_gcm"}, [](auto& o) { return o.cipher == "aes_gcm"; }, "cipher"},
      {{"--no-server-encrypt"}, [](auto& o) { return !o.server_encrypt; }, "server encrypt"},
      {{"--finger"}, [](auto& o) { return o.finger; }, "finger"},
      {{"--policy", "all"}, [](auto& o) { return o.policy == "all"; }, "policy"},
      {{"--compressor", "none"}, [](auto& o) { return o.compressor == "none"; }, "compressor"},
      {{"--mtu", "1300"}, [](auto& o) { return o.mtu == 1300u; }, "mtu"},
      {{"--ip", "172.23.0.9"}, [](auto& o) { return o.ip == Ipv4Addr(172, 23, 0, 9); }, "ip"},
      {{"--stun", "198.18.0.1:3478", "--stun=198.18.0.2"},
       [](auto& o) {
         // The separate and the inline spelling append to the same list in the order given. Since
         // the list is then no longer empty, the defaults are not filled in.
         return o.stun_servers == std::vector<std::string>{"198.18.0.1:3478", "198.18.0.2"};
       },
       "stun replaces the defaults"},
      {{"--interface", "eth0"}, [](auto& o) { return o.interface == "eth0"; }, "interface"},
  };
  for (const auto& c : cases) {
    auto o = parse_options(with_required(c.args));
    // An assertion, because the next line dereferences the result, which needs a successful parse.
    ASSERT_TRUE(o.ok()) << c.what << ": " << o.error().to_string();
    EXPECT_TRUE(c.check(*o)) << c.what;
  }
}

TEST(ProbeOptions, RefusesWhatItCannotUse) {
  // The first two rows skip with_required() so that one mandatory flag is absent. Messages are
  // compared in full, so reordering the names in kCiphers, kPolicies or kCompressors changes what
  // is expected here.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--token", "t"}, "--server is required"},
      {{"--server", "198.18.0.1:1"}, "--token is required"},
      {with_required({"--bogus"}), "unknown argument \"--bogus\""},
      {with_required({"--name"}), "--name needs a value"},
      {with_required({"--finger=yes"}), "--finger takes no value"},
      {with_required({"--cipher", "rot13"}),
       "--cipher: \"rot13\" is not one of aes_gcm, chacha20_poly1305, chacha20, xor, none"},
      {with_required({"--policy", "direct"}), "--policy: \"direct\" is not one of relay, p2p, all"},
      {with_required({"--compressor", "zstd"}), "--compressor: \"zstd\" is not one of lz4, none"},
      {with_required({"--mtu", "0"}), "--mtu: \"0\" is not a positive number"},
      {with_required({"--mtu", "14x"}), "--mtu: \"14x\" is not a positive number"},
      {with_required({"--ip", "172.23.0"}), "--ip: \"172.23.0\" is not an IPv4 address"},
  };
  for (const auto& [args, message] : cases) {
    auto o = parse_options(args);
    ASSERT_FALSE(o.ok()) << message;
    EXPECT_EQ(o.error().message(), message);
  }
}

// Passes without server and token because the parser returns on help before it checks for them.
TEST(ProbeOptions, HelpNeedsNothingElse) {
  auto o = parse_options({"--help"});
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->help);
}

}  // namespace
}  // namespace lyr::probe
