// The choice of the server address, inside a network namespace of the test's own where only
// loopback is up: 127.0.0.1 and ::1 are routable, 198.18.0.0/15 and 2001:db8::/32 are not.
// Choosing sends nothing (a UDP connect only looks up the route).

#include "util/address_choose.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace lyr {
namespace {

// Runs `body` on a new thread that has a network namespace of its own with loopback up. The
// namespace goes away with the thread; a new thread also starts with an empty pick history.
bool in_fresh_netns(const std::function<void()>& body) {
  bool entered = false;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0) return;
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

class AddressChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  }
  static void inside(const std::function<void()>& body) {
    ASSERT_TRUE(in_fresh_netns(body)) << "could not set up a network namespace";
  }
};

SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

const SocketAddr kLoop6 = addr("[::1]:29872");
const SocketAddr kLoop4 = addr("127.0.0.1:29872");
const SocketAddr kNoRoute6 = addr("[2001:db8::1]:29872");
const SocketAddr kNoRoute4 = addr("198.18.0.1:29872");

TEST_F(AddressChoice, Ipv6FirstThenIpv4InListOrder) {
  const struct {
    const char* what;
    std::vector<SocketAddr> candidates;
    SocketAddr want;
  } cases[] = {
      {"IPv6 preferred although listed last", {kLoop4, kLoop6}, kLoop6},
      {"IPv4 when no IPv6 candidate is routable", {kNoRoute6, kLoop4}, kLoop4},
      {"the first routable one of a family", {kNoRoute4, kLoop4, addr("127.0.0.2:1")}, kLoop4},
      {"only IPv6 candidates", {kNoRoute6, kLoop6}, kLoop6},
  };
  inside([&] {
    for (const auto& c : cases) {
      auto chosen = address_choose0(c.candidates);
      ASSERT_TRUE(chosen.ok()) << c.what << ": " << chosen.error().to_string();
      EXPECT_EQ(*chosen, c.want) << c.what;
    }
  });
}

TEST_F(AddressChoice, UnroutableCandidatesAreAnError) {
  const std::string v6_fail = "Unable to connect to address [[2001:db8::1]:29872 (";
  const std::string v4_fail = "Unable to connect to address [198.18.0.1:29872 (";
  inside([&] {
    auto v4 = address_choose0({kNoRoute4});
    ASSERT_FALSE(v4.ok());
    EXPECT_EQ(v4.error().message().rfind(v4_fail, 0), 0u) << v4.error().message();

    auto v6 = address_choose0({kNoRoute6});
    ASSERT_FALSE(v6.ok());
    EXPECT_EQ(v6.error().message().rfind(v6_fail, 0), 0u) << v6.error().message();

    // Both families failed: the IPv6 text, a blank, a comma and a blank, the IPv4 text.
    auto both = address_choose0({kNoRoute4, kNoRoute6});
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().message(), v6.error().to_string() + " , " + v4.error().to_string());

    auto none = address_choose0({});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Unable to connect to address []");

    // The choice fails the same way, and counts nothing.
    auto chosen = choose_server_address({kNoRoute4});
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error().message().rfind(v4_fail, 0), 0u);
  });
}

// Picks once; the chosen address, or 0.0.0.0:0 on failure.
SocketAddr pick(std::vector<SocketAddr> candidates) {
  auto chosen = choose_server_address(std::move(candidates));
  EXPECT_TRUE(chosen.ok()) << chosen.error().to_string();
  return chosen.ok() ? *chosen : SocketAddr();
}

TEST_F(AddressChoice, ThreePicksOnAThreadSkipTheAddress) {
  inside([] {
    const std::vector<SocketAddr> both = {kLoop4, kLoop6};
    // IPv6 three times, then IPv4 three times, then both skipped: history cleared, IPv6 again.
    const std::vector<SocketAddr> want = {kLoop6, kLoop6, kLoop6, kLoop4, kLoop4,
                                          kLoop4, kLoop6, kLoop6, kLoop6, kLoop4};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(pick(both), want[i]) << "pick " << i;
  });
}

TEST_F(AddressChoice, SingleCandidateIsPickedAgainWithAFreshCount) {
  inside([] {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pick({kLoop6}), kLoop6) << "pick " << i;
    // The fourth pick cleared the history and counted 1: two more picks before it is skipped.
    EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop6);
    EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop6);
    EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop4);
  });
}

TEST_F(AddressChoice, EmptyListClearsTheHistory) {
  inside([] {
    for (int i = 0; i < 3; ++i) pick({kLoop6});
    auto none = choose_server_address({});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Unable to connect to address []");
    EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop6) << "the three picks of IPv6 were forgotten";
  });
}

TEST_F(AddressChoice, FailedChoiceKeepsTheHistory) {
  inside([] {
    for (int i = 0; i < 3; ++i) pick({kLoop6});
    // IPv6 is skipped, what is left has no route: an error, and nothing is cleared.
    auto failed = choose_server_address({kLoop6, kNoRoute4});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop4);
  });
}

TEST_F(AddressChoice, EachThreadKeepsItsOwnHistory) {
  inside([] {
    for (int i = 0; i < 3; ++i) pick({kLoop6});
    std::thread other([] { EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop6); });
    other.join();
    EXPECT_EQ(pick({kLoop6, kLoop4}), kLoop4);
  });
}

}  // namespace
}  // namespace lyr
