/*
 * Runs the negotiation rounds and starts the punch threads. Each round loads the device record
 * once, and while connected it filters and shuffles the peers, lets the back-off pick one, and
 * sends that peer our NAT picture by way of the server. The state then moves into the timer
 * callback for the next round, so one chain of rounds owns the negotiation record, while the job
 * counts are shared with the punch threads.
 */
#include "handle/maintain/punch.hpp"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "handle/maintain/punch_packets.hpp"
#include "nat/random.hpp"
#include "proto/text_form.hpp"
#include "util/log.hpp"

namespace lyr::handle::maintain {
namespace {

const log::Logger kLog("lyr::handle::maintain::punch");

void negotiate(PunchRequestState& state, const CurrentDeviceInfo& own, std::uint64_t count) {
  const nat::NatInfo nat_info = state.nat_test.nat_info();
  if (!own_address_usable(nat_info, count)) {
    kLog.info("未获取到公网地址，暂时放弃打洞,第{}轮", count);
    return;
  }
  std::vector<PeerDeviceInfo> peers = punch_candidates(state.peers->devices(), own.virtual_ip);
  // The choice below stops at the first peer that is due, so a fixed order would favour the peers
  // at the front of the table.
  std::shuffle(peers.begin(), peers.end(), nat::RandomBits{});
  std::vector<PunchCandidate> candidates;
  candidates.reserve(peers.size());
  for (const PeerDeviceInfo& p : peers) {
    candidates.push_back(PunchCandidate{p.virtual_ip, p.status == 1,
                                        state.context->route_table().p2p_num(p.virtual_ip)});
  }
  // Choosing already records this round for the peer, so a packet that fails to build or send
  // below still counts as its negotiation and the back-off runs from here.
  const auto chosen = choose_punch_peer(candidates, *state.counts, state.record,
                                        state.context->ipv4_socket_count(), count);
  if (!chosen) return;

  const PunchInfo info = punch_info_from_nat_info(nat_info);
  kLog.info("请求打洞={}", proto::debug_text(info));
  auto packet = punch_info_packet(info, own.virtual_ip, chosen->ip, state.cipher);
  if (!packet.ok()) {
    kLog.warn("{}", packet.error().to_string());
    return;
  }
  kLog.info("目标:{},当前nat:{} 第{}次发起打洞协商请求， 第:{}轮", chosen->ip, nat_info,
            chosen->times, count);
  if (Status s = state.context->send_default(packet.value().buffer(), own.connect_server);
      !s.ok()) {
    kLog.warn("{}", s.error().to_string());
  }
}

}  // namespace

bool punch_round(PunchRequestState& state, std::uint64_t count) {
  const CurrentDeviceInfo own = state.current->load();
  const bool connected = own.status == ConnectionStatus::Connected;
  if (connected) negotiate(state, own, count);
  // A round that gave up early inside negotiate still returns true; only the connection state sets
  // the delay that follows.
  return connected;
}

void punch_request(const Scheduler& scheduler, PunchRequestState state, std::uint64_t count) {
  const bool connected = punch_round(state, count);
  const bool scheduled = scheduler.timeout(next_punch_request_delay(connected, count),
                                           [state = std::move(state), count](Scheduler& s) mutable {
                                             punch_request(s, std::move(state), count + 1);
                                           });
  if (!scheduled) kLog.info("定时任务停止");
}

PunchThreads punch(const Scheduler& scheduler, channel::ChannelContext context,
                   nat::NatTest nat_test, SharedPeerTable peers, SharedCurrentDevice current,
                   const cipher::Cipher& cipher, PunchReceiver receiver,
                   const channel::Punch& punch) {
  auto counts = std::make_shared<PunchJobCounts>();
  // Round 0 runs inside this call, before the threads start. The device record and the cipher are
  // copied here because the threads need them again below.
  punch_request(scheduler,
                PunchRequestState{std::move(context), std::move(nat_test), std::move(peers),
                                  current, cipher, counts, NegotiationRecord{}},
                0);
  return PunchThreads::start(std::move(receiver), punch, cipher, std::move(current),
                             std::move(counts));
}

}  // namespace lyr::handle::maintain
