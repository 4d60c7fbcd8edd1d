/*
 * Copies packets into a bounded queue without waiting and turns the queue's answer into a status
 * that tells a full queue from a closed one.
 */
#include "channel/packet_sender.hpp"

namespace lyr::channel {

Result<std::pair<PacketSender, std::shared_ptr<PacketQueue>>> PacketSender::new_() {
  LYR_TRY_ASSIGN(auto queue, PacketQueue::new_(kCapacity));
  return std::pair{PacketSender(queue), queue};
}

Status PacketSender::try_send(std::span<const std::uint8_t> packet) const {
  // The callback writes straight into the queue's slot; assign replaces whatever the slot held
  // before.
  const TrySend sent = sender_.try_send_with(
      [&](std::vector<std::uint8_t>& slot) { slot.assign(packet.begin(), packet.end()); });
  switch (sent) {
    case TrySend::Sent:
      return {};
    case TrySend::Full:
      return Error("通道已满，发生丢包", ErrorKind::WouldBlock);
    case TrySend::Closed:
      break;
  }
  return Error("通道关闭，发生丢包", ErrorKind::ConnectionRefused);
}

}  // namespace lyr::channel
