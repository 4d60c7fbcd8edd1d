/*
 * Turns connect calls into TcpConnectRequest entries on a bounded queue. new_ makes one queue and
 * returns it beside the util that sends into it, so both ends share it. The public calls differ in
 * the local port they hand to try_connect, which does the queueing.
 */
#include "channel/connect_util.hpp"

#include "util/log.hpp"

namespace lyr::channel {
namespace {
const log::Logger kLog("lyr::channel::sender");
}  // namespace

Result<std::pair<ConnectUtil, std::shared_ptr<ConnectQueue>>> ConnectUtil::new_() {
  LYR_TRY_ASSIGN(auto queue, ConnectQueue::new_(kCapacity));
  return std::pair{ConnectUtil(queue), queue};
}

void ConnectUtil::try_connect_tcp(std::span<const std::uint8_t> first_packet,
                                  const SocketAddr& addr) const {
  try_connect(first_packet, std::nullopt, addr);
}

void ConnectUtil::try_connect_tcp_punch(std::span<const std::uint8_t> first_packet,
                                        const SocketAddr& addr) const {
  try_connect(first_packet, 0, addr);
}

void ConnectUtil::try_connect(std::span<const std::uint8_t> first_packet,
                              std::optional<std::uint16_t> port, const SocketAddr& addr) const {
  const TrySend sent = tcp_.try_send_with([&](TcpConnectRequest& slot) {
    // The bytes are copied into the slot, so the caller's span need not outlive the call.
    slot.first_packet.assign(first_packet.begin(), first_packet.end());
    slot.local_port = port;
    slot.addr = addr;
  });
  if (sent != TrySend::Sent) kLog.warn("try_connect_tcp failed {}", addr);
}

}  // namespace lyr::channel
