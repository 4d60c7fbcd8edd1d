/*
 * Turns peer records into JSON objects and reports a peer list as one callback line with its count
 * and entries.
 */
#include "probe_callback.hpp"

#include <fmt/format.h>

namespace lyr::probe {

nlohmann::ordered_json peer_json(const handle::PeerClientInfo& peer) {
  return {{"name", peer.name},
          {"virtual_ip", peer.virtual_ip.to_string()},
          {"status", peer.status},
          {"client_secret", peer.client_secret}};
}

void ProbeCallback::peer_client_list(const std::vector<handle::PeerClientInfo>& peers) {
  // Starting from array() makes an empty peer list print as [] instead of null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : peers) list.push_back(peer_json(p));
  out_->callback("peer_client_list", fmt::format("count={}", peers.size()), {{"peers", list}});
}

}  // namespace lyr::probe
