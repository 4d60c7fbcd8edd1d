/*
 * Bounds the port guessing with plain arithmetic: how many guesses a job gets, which ports near a
 * known one it tries, and which stretch of the shuffled list it walks before the next job takes
 * over.
 */
#include "channel/punch_ports.hpp"

namespace lyr::channel {

std::uint32_t symmetric_guess_budget(std::uint32_t drawn, std::uint64_t count) {
  if (count <= 2) return drawn;
  // A draw of 700 gives 466 at count 3; at count 30 the result 46 is raised to 60.
  const std::uint64_t shrunk = 2 * std::uint64_t{drawn} / count;
  return shrunk < kGuessBudgetFloor ? kGuessBudgetFloor : static_cast<std::uint32_t>(shrunk);
}

std::optional<PortWindow> symmetric_window(std::uint16_t first_public_port, std::uint16_t range) {
  if (range >= kWindowMaxRange) return std::nullopt;
  const int p = first_public_port;
  const int r = range;
  int lo = p - r;
  // Port 0 is no target. Port 0 with range 0 yields lo 1 and hi 0, an empty window.
  if (p < r || lo == 0) lo = 1;
  const int hi = std::min(p + r, 65535);
  return PortWindow{static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi)};
}

WalkSlice global_walk_slice(std::size_t start, std::uint32_t budget) {
  const std::size_t begin = std::min(start, kPortListLen);
  return WalkSlice{begin, std::min(begin + budget, kPortListLen)};
}

std::size_t next_walk_position(std::size_t start, std::size_t reached) {
  // From 65000 with budget 700 the slice is cut to 535 ports; walking them all reaches 65535 and
  // wraps to 0.
  const std::size_t next = start + reached;
  return next >= kPortListLen ? 0 : next;
}

}  // namespace lyr::channel
