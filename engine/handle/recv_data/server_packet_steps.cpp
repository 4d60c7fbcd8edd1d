/*
 * Turns the contents of server packets into what the engine and the host need: error reports, peer
 * records, the device's new address record, a device list query and ping replies for the TUN
 * device. The functions take what they work on as arguments and keep nothing between calls, so
 * storing a record or reporting an error is left to the caller. Failures come back as Result or
 * Status, while a packet that merely needs no action counts as success.
 */
#include "handle/recv_data/server_packet_steps.hpp"

#include <fmt/format.h>

#include <array>

#include "packet/icmp_packet.hpp"
#include "packet/ipv4_packet.hpp"
#include "protocol/error_packet.hpp"
#include "protocol/protocol.hpp"

namespace lyr::handle::recv_data {

Error decode_failure(std::string_view what, const Error& cause) {
  return Error::invalid_data(fmt::format("{} {}", what, cause.to_string()));
}

Result<std::optional<callback::ErrorInfo>> server_error_info(
    std::uint8_t transport, std::span<const std::uint8_t> payload) {
  using callback::ErrorInfo;
  // A success can hold an empty optional, so the caller has to check two levels: the call may
  // fail, or it may succeed with nothing to report.
  switch (transport) {
    case protocol::error::TokenError:
      return std::optional(ErrorInfo::new_(ErrorType::TokenError));
    case protocol::error::AddressExhausted:
      return std::optional(ErrorInfo::new_(ErrorType::AddressExhausted));
    case protocol::error::IpAlreadyExists:
      return std::optional(ErrorInfo::new_(ErrorType::IpAlreadyExists));
    case protocol::error::InvalidIp:
      return std::optional(ErrorInfo::new_(ErrorType::InvalidIp));
    case protocol::error::Disconnect:
    case protocol::error::MissingSessionKey:
      return std::optional<ErrorInfo>();
    default: {
      LYR_TRY_ASSIGN(const std::string_view text, ErrorPacket(payload).message());
      // The text is only a view, so it is copied into a string the report can own.
      return std::optional(ErrorInfo::new_msg(ErrorType::Unknown, std::string(text)));
    }
  }
}

CurrentDeviceInfo registered_device(const CurrentDeviceInfo& found, Ipv4Addr ip, Ipv4Addr netmask,
                                    Ipv4Addr gateway) {
  // Works on a copy: the caller's record stays as it was and can still be compared with the
  // result.
  CurrentDeviceInfo next = found;
  next.update(ip, netmask, gateway);
  return next;
}

bool same_addresses(const CurrentDeviceInfo& a, const CurrentDeviceInfo& b) {
  // Records that differ only in server address or status count as equal.
  return a.virtual_ip == b.virtual_ip && a.virtual_gateway == b.virtual_gateway &&
         a.virtual_netmask == b.virtual_netmask;
}

std::vector<PeerDeviceInfo> peer_devices(
    const google::protobuf::RepeatedPtrField<::DeviceInfo>& list) {
  std::vector<PeerDeviceInfo> devices;
  devices.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& info : list) devices.push_back(PeerDeviceInfo::from_message(info));
  return devices;
}

std::vector<PeerClientInfo> peer_clients(const std::vector<PeerDeviceInfo>& devices) {
  std::vector<PeerClientInfo> clients;
  clients.reserve(devices.size());
  for (const auto& device : devices) clients.push_back(PeerClientInfo::from(device));
  return clients;
}

Status send_device_list_query(cipher::Cipher& server_cipher, const channel::ChannelContext& context,
                              const CurrentDeviceInfo& current) {
  // The header alone, with room for the cipher's trailer.
  constexpr std::size_t kLen = protocol::kHeaderLen + protocol::kSpareLen;
  LYR_TRY_ASSIGN(auto query, ArrayPacket<kLen>::new_encrypt({}));
  // 0x42 is version 2 with the gateway flag. The header is filled in before encryption, and the
  // buffer to send is taken afterwards, so it holds what the cipher wrote.
  query.raw_buffer()[0] = 0x42;
  query.set_protocol(protocol::Protocol::Service);
  query.set_transport_protocol(protocol::service::DeviceListQuery);
  query.first_set_ttl(protocol::ttl::kControl);
  query.set_source(current.virtual_ip);
  query.set_destination(current.virtual_gateway);
  LYR_TRY(server_cipher.encrypt_ipv4(query));
  return context->send_default(query.buffer(), current.connect_server);
}

Status deliver_server_icmp(std::span<const std::uint8_t> payload, const CurrentDeviceInfo& current,
                           tun_tap_device::DeviceAdapter& device) {
  LYR_TRY_ASSIGN(const auto ip, packet::IpV4Packet<const std::uint8_t>::new_(payload));
  // The protocol is tested before the ICMP parse, so a TCP or UDP payload is dropped with success
  // instead of failing as malformed ICMP.
  if (ip.protocol() != packet::ipv4::protocol::Protocol::Icmp ||
      ip.destination_ip() != current.virtual_ip) {
    return ok();
  }
  LYR_TRY_ASSIGN(const auto icmp, packet::IcmpPacket<const std::uint8_t>::new_(ip.payload()));
  if (icmp.kind() != packet::IcmpKind::EchoReply) return ok();
  LYR_TRY(device.write(ip.buffer()));
  return ok();
}

}  // namespace lyr::handle::recv_data
