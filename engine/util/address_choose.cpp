/*
 * Picks a server address the host can route to, preferring IPv6, and moves on from addresses this
 * thread has already picked three times. The history filters the candidates first, then they are
 * split by family and probed in list order.
 */
#include "util/address_choose.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "util/socket.hpp"

namespace lyr {
namespace {

// How often this thread picked each address.
thread_local std::unordered_map<SocketAddr, unsigned> HISTORY;

constexpr unsigned kMaxPicks = 3;

// The first entry of `list` the host can route to; one socket serves every test.
Result<SocketAddr> first_routable(const std::vector<SocketAddr>& list) {
  // The first entry decides the socket's family, so callers pass a list of one family.
  const bool v6 = !list.empty() && list.front().is_ipv6();
  const SocketAddr local = v6 ? SocketAddr::v6(in6addr_any, 0) : SocketAddr();
  LYR_TRY_ASSIGN(const UniqueFd fd, bind_udp(local, LocalInterface{}));
  std::string tried;
  for (const SocketAddr& candidate : list) {
    // Connecting a UDP socket sends nothing; it only makes the kernel find a route, so success
    // does not show that the server answers.
    if (::connect(fd.get(), candidate.as_sockaddr(), candidate.len()) == 0) return candidate;
    if (!tried.empty()) tried += ", ";
    tried += fmt::format("{} ({})", candidate, std::strerror(errno));
  }
  return Error(fmt::format("Unable to connect to address [{}]", tried));
}

}  // namespace

Result<SocketAddr> address_choose0(const std::vector<SocketAddr>& candidates) {
  std::vector<SocketAddr> v6;
  std::vector<SocketAddr> v4;
  for (const SocketAddr& candidate : candidates) {
    (candidate.is_ipv6() ? v6 : v4).push_back(candidate);
  }
  if (v6.empty()) return first_routable(v4);
  if (v4.empty()) return first_routable(v6);
  auto chosen_v6 = first_routable(v6);
  if (chosen_v6) return chosen_v6;
  auto chosen_v4 = first_routable(v4);
  if (chosen_v4) return chosen_v4;
  return Error(fmt::format("{} , {}", chosen_v6.error().to_string(), chosen_v4.error().to_string()),
               chosen_v4.error().kind());
}

Result<SocketAddr> choose_server_address(std::vector<SocketAddr> candidates) {
  std::vector<SocketAddr> kept;
  for (const SocketAddr& candidate : candidates) {
    const auto seen = HISTORY.find(candidate);
    if (seen == HISTORY.end() || seen->second < kMaxPicks) kept.push_back(candidate);
  }
  if (kept.empty()) {
    // Every candidate has used up its picks, so counting restarts. A lone candidate reaches 3, and
    // its fourth call clears the map and leaves it at 1.
    HISTORY.clear();
    kept = std::move(candidates);
  }
  LYR_TRY_ASSIGN(const SocketAddr chosen, address_choose0(kept));
  // Counted only after success, so an unroutable address uses up no picks.
  ++HISTORY[chosen];
  return chosen;
}

}  // namespace lyr
