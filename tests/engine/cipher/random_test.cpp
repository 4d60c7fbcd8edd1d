// The per-packet random pool: bytes are served once, a refill goes on with fresh bytes, and a
// forked child never hands out what its parent will.

#include "cipher/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace lyr::cipher {
namespace {

TEST(PacketRandom, WordsAreNeverServedTwiceAcrossRefills) {
  // Three pools' worth in 4-byte draws, as the packet ciphers take them.
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 3 * 4096 / 4 + 7; ++i) {
    std::array<std::uint8_t, 4> word{};
    packet_random_bytes(word);
    all.insert(all.end(), word.begin(), word.end());
  }
  std::set<std::vector<std::uint8_t>> seen;
  for (std::ptrdiff_t at = 0; at + 8 <= std::ssize(all); at += 8) {
    EXPECT_TRUE(seen.emplace(all.begin() + at, all.begin() + at + 8).second) << "at " << at;
  }
  // Draws of other lengths cut across the pool's end the same way.
  std::vector<std::uint8_t> big(5000);
  packet_random_bytes(big);
  EXPECT_NE(std::vector<std::uint8_t>(big.begin(), big.begin() + 8),
            std::vector<std::uint8_t>(big.end() - 8, big.end()));
}

TEST(PacketRandom, ForkedChildDoesNotRepeatTheParentsBytes) {
  std::array<std::uint8_t, 4> first{};
  packet_random_bytes(first);  // the pool is full now, in the parent
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 32> mine{};
    packet_random_bytes(mine);
    const bool ok = write(fds[1], mine.data(), mine.size()) == ssize_t(mine.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint8_t, 32> from_child{};
  ssize_t got = 0;
  while (got < ssize_t(from_child.size())) {
    const ssize_t n = read(fds[0], from_child.data() + got, from_child.size() - std::size_t(got));
    if (n <= 0) break;
    got += n;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, ssize_t(from_child.size()));
  std::array<std::uint8_t, 32> parent{};
  packet_random_bytes(parent);
  EXPECT_NE(from_child, parent);
}

}  // namespace
}  // namespace lyr::cipher
