#pragma once
// Where the peer handler hands a peer's NAT description for hole punching. The punch threads
// implement it; until they run (and always with the relay-only policy) nothing takes a job.

#include <concepts>
#include <utility>

#include "nat/nat_info.hpp"
#include "util/ipv4_addr.hpp"

namespace lyr::handle::recv_data {

// send(request, peer, info): `request` is true when the peer asked first, false when its message
// answered ours. True when a punch thread took the job; it must never block.
template <class P>
concept PunchJobSender = std::copyable<P> && requires(const P& p, nat::NatInfo info) {
  { p.send(true, Ipv4Addr{}, std::move(info)) } -> std::convertible_to<bool>;
};

// No punch threads: every job is refused, so a peer's punch info is never answered.
struct NoPunchSender {
  bool send(bool /*request*/, Ipv4Addr /*peer*/, nat::NatInfo /*info*/) const { return false; }
};

}  // namespace lyr::handle::recv_data
