/*
 * Holds the rules that decide whether, when and with whom to negotiate. Job counts feed the
 * back-off: punch threads raise them through start_job, and choose_punch_peer reads them as a
 * number of rounds to wait and clears them when a peer's state changes. The counts are guarded by
 * a mutex, but the negotiation record is not, so it must stay with one caller at a time.
 */
#include "handle/maintain/punch_choice.hpp"

#include <algorithm>

namespace lyr::handle::maintain {

std::size_t punch_queue_index(nat::NatType peer_type, bool request) {
  const std::size_t base = peer_type == nat::NatType::Symmetric ? 0 : 2;
  return base + (request ? 1 : 0);
}

bool own_address_usable(const nat::NatInfo& own, std::uint64_t count) {
  if (count > kRunsNeedingPublicAddress) return true;
  if (own.public_ips.empty() || own.public_ports.empty() || own.public_ports.front() == 0) {
    return false;
  }
  const auto zeros = static_cast<std::size_t>(
      std::count(own.public_ports.begin(), own.public_ports.end(), std::uint16_t{0}));
  // With 3 ports, one zero passes (2 <= 3) and two fail (4 > 3).
  return zeros * 2 <= own.public_ports.size();
}

std::optional<std::uint64_t> PunchJobCounts::get(Ipv4Addr peer) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(peer);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

void PunchJobCounts::remove(Ipv4Addr peer) {
  std::lock_guard lock(mutex_);
  counts_.erase(peer);
}

std::uint64_t PunchJobCounts::start_job(Ipv4Addr peer) {
  std::lock_guard lock(mutex_);
  const auto [it, inserted] = counts_.try_emplace(peer, 0);
  // The first job stores 0 and the third stores 2, the first count that gives a wait above zero (2
  // * 2 / 3 = 1).
  if (!inserted) ++it->second;
  return it->second;
}

std::vector<PeerDeviceInfo> punch_candidates(const std::vector<PeerDeviceInfo>& devices,
                                             Ipv4Addr own_ip) {
  std::vector<PeerDeviceInfo> out;
  for (const PeerDeviceInfo& d : devices) {
    if (!d.wireguard && d.virtual_ip.to_u32() > own_ip.to_u32()) out.push_back(d);
  }
  return out;
}

std::optional<ChosenPeer> choose_punch_peer(std::span<const PunchCandidate> candidates,
                                            PunchJobCounts& counts, NegotiationRecord& record,
                                            std::size_t ipv4_socket_count, std::uint64_t count) {
  for (const PunchCandidate& c : candidates) {
    if (c.offline) {
      counts.remove(c.ip);
      continue;
    }
    const std::uint64_t times = counts.get(c.ip).value_or(0) * 2 / 3;
    const std::size_t n = c.direct_routes;
    if (n >= ipv4_socket_count) {
      // Nothing to punch: the next lost route starts the back-off afresh.
      if (times != 0) counts.remove(c.ip);
      continue;
    }
    const std::uint64_t limit = n == 0 ? kLimitWithoutRoute : kLimitWithSomeRoutes;
    // A peer seen for the first time is entered here with round 0 and no routes.
    Negotiation& last = record[c.ip];
    std::uint64_t interval = std::min(limit, times);
    // A lost direct route cancels the wait, though the returned times keeps the value read before
    // the reset.
    if (n < last.direct_routes) {
      counts.remove(c.ip);
      interval = 0;
    }
    // The comparison is strict: last run 10 with interval 2 is not due in round 12 but is in round
    // 13. It also keeps a new peer from being due in round 0.
    if (interval + last.last_run < count) {
      last = Negotiation{count, n};
      return ChosenPeer{c.ip, times};
    }
  }
  return std::nullopt;
}

std::chrono::seconds next_punch_request_delay(bool connected, std::uint64_t count) {
  using std::chrono::seconds;
  if (!connected) return seconds(5);
  return count % 2 == 0 ? seconds(6) : seconds(7);
}

}  // namespace lyr::handle::maintain
