#pragma once
// Punch coordination: the negotiation rounds that tell one peer at a time our NAT picture through
// the server, and the start of the punch threads that act on the peers' answers.

#include <cstdint>
#include <memory>

#include "channel/context.hpp"
#include "channel/punch.hpp"
#include "cipher/cipher.hpp"
#include "handle/current_device.hpp"
#include "handle/maintain/punch_channel.hpp"
#include "handle/maintain/punch_choice.hpp"
#include "handle/maintain/punch_threads.hpp"
#include "handle/peer_table.hpp"
#include "nat/nat_test.hpp"
#include "util/scheduler.hpp"

namespace lyr::handle::maintain {

// Everything a negotiation round needs, carried from round to round.
struct PunchRequestState {
  channel::ChannelContext context;
  nat::NatTest nat_test;
  SharedPeerTable peers;
  SharedCurrentDevice current;
  cipher::Cipher cipher;
  std::shared_ptr<PunchJobCounts> counts;
  NegotiationRecord record;
};

// The work of one round without the scheduling: when connected and the own picture is usable,
// the peer due for a negotiation (if any) is sent our PunchInfo. False when not connected.
bool punch_round(PunchRequestState& state, std::uint64_t count);

// One round (`count` = 0 for the first): while connected and with a usable own picture, picks at
// most one peer due for a negotiation and sends it our PunchInfo through the server; then
// schedules round count + 1 (5 s while not connected, else 6 s or 7 s). Round 0 never picks a
// peer. A refused schedule ends the rounds.
void punch_request(const Scheduler& scheduler, PunchRequestState state, std::uint64_t count);

// Runs round 0 now and starts the four punch threads, each with its own copy of `punch` and of
// the peer cipher. The threads end when every PunchSender is gone or the returned owner goes away.
PunchThreads punch(const Scheduler& scheduler, channel::ChannelContext context,
                   nat::NatTest nat_test, SharedPeerTable peers, SharedCurrentDevice current,
                   const cipher::Cipher& cipher, PunchReceiver receiver,
                   const channel::Punch& punch);

}  // namespace lyr::handle::maintain
