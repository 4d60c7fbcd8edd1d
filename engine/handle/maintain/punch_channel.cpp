/*
 * Creates the punch queues and routes each job to one of them. Sender and receiver arrays are
 * filled from the same list of channels, so an index means the same queue on both sides, and the
 * index comes from punch_queue_index.
 */
#include "handle/maintain/punch_channel.hpp"

#include "handle/recv_data/punch_sender.hpp"
#include "util/log.hpp"

namespace lyr::handle::maintain {
namespace {

const log::Logger kLog("lyr::handle::maintain::punch");

template <std::size_t... I>
std::pair<PunchSender, PunchReceiver> make_channel(std::index_sequence<I...>) {
  // The comma expression discards the index and makes one separate channel for each.
  std::array<std::pair<PunchJobSender, PunchJobReceiver>, sizeof...(I)> channels{
      ((void)I, rendezvous_channel<PunchJob>())...};
  return {PunchSender({std::move(channels[I].first)...}),
          PunchReceiver({std::move(channels[I].second)...})};
}

}  // namespace

static_assert(recv_data::PunchJobSender<PunchSender>, "the peer handler hands its jobs here");

bool PunchSender::send(bool request, Ipv4Addr peer, nat::NatInfo info) const {
  kLog.info("发送打洞协商消息,是否对端发起:{},ip:{},info:{}", request, peer, info);
  // The NAT type is read here because the next statement moves info into the job.
  const std::size_t queue = punch_queue_index(info.nat_type, request);
  return senders_[queue].try_send(PunchJob{peer, std::move(info)}) ==
         PunchJobSender::SendResult::Sent;
}

std::pair<PunchSender, PunchReceiver> punch_channel() {
  return make_channel(std::make_index_sequence<kPunchQueues>());
}

}  // namespace lyr::handle::maintain
