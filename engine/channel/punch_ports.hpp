#pragma once
// Port guessing against a symmetric NAT: the shuffled order of all ports that successive jobs
// walk through, the window around the peer's last known public port, and the per-job budget.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace lyr::channel {

// Ports 1 … 65535.
inline constexpr std::size_t kPortListLen = 65535;

// Every port 1 … 65535 exactly once, in a uniformly random order.
template <class Rng>
std::vector<std::uint16_t> shuffled_port_list(Rng& rng) {
  std::vector<std::uint16_t> ports(kPortListLen);
  std::iota(ports.begin(), ports.end(), std::uint16_t{1});
  std::shuffle(ports.begin(), ports.end(), rng);
  return ports;
}

// The budget of one job is drawn from [600, 800); after the first three jobs for a peer it
// shrinks to 2 × budget ÷ jobs, never below 60.
inline constexpr std::uint32_t kGuessBudgetLow = 600;
inline constexpr std::uint32_t kGuessBudgetHigh = 800;  // exclusive
inline constexpr std::uint32_t kGuessBudgetFloor = 60;

// `drawn` is the value drawn from [600, 800); `count` the jobs already run for the peer.
std::uint32_t symmetric_guess_budget(std::uint32_t drawn, std::uint64_t count);

template <class Rng>
std::uint32_t draw_symmetric_guess_budget(Rng& rng, std::uint64_t count) {
  std::uniform_int_distribution<std::uint32_t> dist(kGuessBudgetLow, kGuessBudgetHigh - 1);
  return symmetric_guess_budget(dist(rng), count);
}

// Ports lo … hi around the peer's first public port. Only for a narrow spread: with a range of
// 180 or more the whole-space walk alone is used.
struct PortWindow {
  std::uint16_t lo = 1;
  std::uint16_t hi = 0;
  std::size_t size() const { return hi < lo ? 0 : std::size_t{hi} - lo + 1; }
  bool operator==(const PortWindow&) const = default;
};
inline constexpr std::uint16_t kWindowMaxRange = 180;  // exclusive
inline constexpr std::size_t kWindowGuesses = 60;

std::optional<PortWindow> symmetric_window(std::uint16_t first_public_port, std::uint16_t range);

// The window's ports in random order, at most 60 of them.
template <class Rng>
std::vector<std::uint16_t> window_ports(const PortWindow& window, Rng& rng) {
  std::vector<std::uint16_t> ports(window.size());
  std::iota(ports.begin(), ports.end(), window.lo);
  std::shuffle(ports.begin(), ports.end(), rng);
  ports.resize(std::min(ports.size(), kWindowGuesses));
  return ports;
}

// The part [begin, end) of the port list one job walks, starting where the last job stopped.
struct WalkSlice {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const WalkSlice&) const = default;
};
WalkSlice global_walk_slice(std::size_t start, std::uint32_t budget);

// Where the next job starts after this one reached `reached` ports into its slice: back to 0
// once the end of the list is reached.
std::size_t next_walk_position(std::size_t start, std::size_t reached);

}  // namespace lyr::channel
