#include "channel/udp_channel.hpp"

namespace lyr::channel::udp_detail {

Status apply_hand_over(Poller& poller, std::vector<ListenedSocket>& subs, SocketHandOver message) {
  // Deregister before closing: the context keeps the originals open, so closing a duplicate
  // alone would leave its registration alive.
  const bool to_cone = !message.has_value();
  if (to_cone) kUdpChannelLog.info("切换成锥形模式");
  for (ListenedSocket& sub : subs) {
    auto removed = poller.remove(sub.fd.get());
    if (!removed) {
      if (to_cone) {
        kUdpChannelLog.error("{}", removed.error().to_string());
      } else {
        kUdpChannelLog.error("deregister {}", removed.error().to_string());
      }
    }
  }
  subs.clear();
  if (to_cone) return {};

  std::vector<UniqueFd>& sockets = *message;
  kUdpChannelLog.info("切换成对称模式 监听端口数：{}", sockets.size());
  for (std::size_t k = 0; k < sockets.size(); ++k) {
    // On failure the rest of the set is closed with the message.
    LYR_TRY(poller.add(sockets[k].get(), k + 1));
    subs.push_back(listened(std::move(sockets[k])));
  }
  return {};
}

}  // namespace lyr::channel::udp_detail
