/*
 * Converts one protobuf device entry into the record that the peer table stores.
 */
#include "handle/peer_table.hpp"

#include "proto/ipv4_field.hpp"
#include "proto/message.pb.h"

namespace lyr::handle {

PeerDeviceInfo PeerDeviceInfo::from_message(const ::DeviceInfo& info) {
  PeerDeviceInfo out;
  out.name = info.name();
  out.virtual_ip = proto::from_fixed32(info.virtual_ip());
  // Only the low byte counts: 0 and 0x100 give 0, 3 gives 1.
  out.status = (info.device_status() & 0xFF) == 0 ? 0 : 1;
  out.client_secret = info.client_secret();
  out.client_secret_hash = info.client_secret_hash();
  out.wireguard = info.wireguard();
  return out;
}

}  // namespace lyr::handle
