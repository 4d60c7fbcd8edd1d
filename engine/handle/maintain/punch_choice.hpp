#pragma once
// The decisions of punch coordination, free of threads and sockets: which queue takes a job,
// whether the own address is worth telling, which peer is negotiated next (the back-off), and
// when the next round runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "handle/peer_table.hpp"
#include "nat/nat_info.hpp"
#include "nat/nat_types.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::handle::maintain {

inline constexpr std::size_t kPunchQueues = 4;

// Symmetric answer 0, symmetric request 1, cone answer 2, cone request 3. `request` is true when
// the peer asked first, false when its message answered ours.
std::size_t punch_queue_index(nat::NatType peer_type, bool request);

// Through run 9 a negotiation needs a usable own picture: a public address, a first public port,
// and at most half of the public ports unknown. From run 10 on anything goes.
inline constexpr std::uint64_t kRunsNeedingPublicAddress = 9;
bool own_address_usable(const nat::NatInfo& own, std::uint64_t count);

// Jobs run per peer, shared by the punch threads (which count) and the negotiation rounds
// (which read and reset). One lock held for one lookup or update.
class PunchJobCounts {
 public:
  std::optional<std::uint64_t> get(Ipv4Addr peer) const;
  void remove(Ipv4Addr peer);
  // A punch thread starts a job: a known peer's count grows by one, a new peer is entered with 0.
  // Returns the stored count.
  std::uint64_t start_job(Ipv4Addr peer);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Ipv4Addr, std::uint64_t> counts_;
};

// Per peer: the round it was last negotiated in and its direct routes then.
struct Negotiation {
  std::uint64_t last_run = 0;
  std::size_t direct_routes = 0;
  bool operator==(const Negotiation&) const = default;
};
using NegotiationRecord = std::unordered_map<Ipv4Addr, Negotiation>;

// Peers this device negotiates with: not WireGuard peers, and only those with a higher virtual
// address (the lower side starts, the other only answers). Table order.
std::vector<PeerDeviceInfo> punch_candidates(const std::vector<PeerDeviceInfo>& devices,
                                             Ipv4Addr own_ip);

struct PunchCandidate {
  Ipv4Addr ip;
  bool offline = false;
  std::size_t direct_routes = 0;  // p2p_num
};

struct ChosenPeer {
  Ipv4Addr ip;
  std::uint64_t times = 0;  // ⌊2 × jobs ÷ 3⌋ when chosen
  bool operator==(const ChosenPeer&) const = default;
};

// Back-off limits in rounds: no direct route yet, some but not all.
inline constexpr std::uint64_t kLimitWithoutRoute = 50;
inline constexpr std::uint64_t kLimitWithSomeRoutes = 300;

// The first candidate (in the given, shuffled order) due for a negotiation in round `count`. A
// peer is due when more than min(limit, ⌊2 × jobs ÷ 3⌋) rounds have passed since its last
// negotiation; going offline, having every direct route, or losing one resets its job count.
// The chosen peer's record becomes (count, its direct routes).
std::optional<ChosenPeer> choose_punch_peer(std::span<const PunchCandidate> candidates,
                                            PunchJobCounts& counts, NegotiationRecord& record,
                                            std::size_t ipv4_socket_count, std::uint64_t count);

// Delay before the next round: 5 s while not connected, else 6 s after an even round and 7 s
// after an odd one.
std::chrono::seconds next_punch_request_delay(bool connected, std::uint64_t count);

}  // namespace lyr::handle::maintain
