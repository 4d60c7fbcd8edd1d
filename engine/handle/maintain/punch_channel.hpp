#pragma once
// The hand-over of punch jobs from the receive threads to the four punch threads. Each queue has
// capacity zero: a job is taken only by a punch thread already waiting on it, so a busy thread
// makes the job be refused at once instead of queued behind it.

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "handle/maintain/punch_choice.hpp"
#include "nat/nat_info.hpp"
#include "util/ipv4_addr.hpp"
#include "util/rendezvous_queue.hpp"

namespace lyr::handle::maintain {

struct PunchJob {
  Ipv4Addr peer;
  nat::NatInfo info;
};

using PunchJobSender = RendezvousSender<PunchJob>;
using PunchJobReceiver = RendezvousReceiver<PunchJob>;

// The four sending sides; cheap to copy, kept by every receive thread.
class PunchSender {
 public:
  explicit PunchSender(std::array<PunchJobSender, kPunchQueues> senders)
      : senders_(std::move(senders)) {}

  // Offers the job to the queue for the peer's NAT type and who asked first. True when a punch
  // thread took it; never waits.
  bool send(bool request, Ipv4Addr peer, nat::NatInfo info) const;

 private:
  std::array<PunchJobSender, kPunchQueues> senders_;
};

// The four receiving sides, one per punch thread.
class PunchReceiver {
 public:
  explicit PunchReceiver(std::array<PunchJobReceiver, kPunchQueues> receivers)
      : receivers_(std::move(receivers)) {}

  std::array<PunchJobReceiver, kPunchQueues>& queues() { return receivers_; }

 private:
  std::array<PunchJobReceiver, kPunchQueues> receivers_;
};

std::pair<PunchSender, PunchReceiver> punch_channel();

}  // namespace lyr::handle::maintain
