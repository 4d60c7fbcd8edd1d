#pragma once
// The parts of server packet handling that do not depend on the host's callback type.

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "channel/context.hpp"
#include "cipher/cipher.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/peer_table.hpp"
#include "proto/codec.hpp"
#include "proto/message.pb.h"
#include "protocol/net_packet.hpp"
#include "tun_tap_device/device_adapter.hpp"
#include "util/result.hpp"

namespace lyr::handle::recv_data {

// "<what> <decoder error>": what a server message that cannot be decoded fails with.
Error decode_failure(std::string_view what, const Error& cause);

template <class M>
Result<M> decode_server_message(std::span<const std::uint8_t> payload, std::string_view what) {
  auto message = proto::decode<M>(payload);
  if (!message) return decode_failure(what, message.error());
  return message;
}

// What an `Error` packet reports to the host: none for MissingSessionKey (handled before
// decryption) and Disconnect (the caller reports it with its own steps); Unknown carries the
// payload text, which must be UTF-8.
Result<std::optional<callback::ErrorInfo>> server_error_info(std::uint8_t transport,
                                                             std::span<const std::uint8_t> payload);

// The record stored after a registration: `found` with the new addresses, network and
// broadcast derived, status Connected; the server address is kept.
CurrentDeviceInfo registered_device(const CurrentDeviceInfo& found, Ipv4Addr ip, Ipv4Addr netmask,
                                    Ipv4Addr gateway);
bool same_addresses(const CurrentDeviceInfo& a, const CurrentDeviceInfo& b);

std::vector<PeerDeviceInfo> peer_devices(
    const google::protobuf::RepeatedPtrField<::DeviceInfo>& list);
std::vector<PeerClientInfo> peer_clients(const std::vector<PeerDeviceInfo>& devices);

// A header-only DeviceListQuery from our address to the gateway, encrypted with the server
// cipher and sent over the server link.
Status send_device_list_query(cipher::Cipher& server_cipher, const channel::ChannelContext& context,
                              const CurrentDeviceInfo& current);

// The server answers our pings of the gateway: echo replies to our address reach the TUN device,
// everything else is dropped.
Status deliver_server_icmp(std::span<const std::uint8_t> payload, const CurrentDeviceInfo& current,
                           tun_tap_device::DeviceAdapter& device);

}  // namespace lyr::handle::recv_data
