/*
 * Translates between the PunchInfo message and nat::NatInfo, one function for each direction.
 * Reading normalises the message as it goes: numbers are cut to their field width, empty port
 * lists are filled from the single fields and enum values are mapped to known ones. Writing fills
 * both the lists and the single fields, so a reader of either form gets a port. Neither function
 * keeps state.
 */
#include "handle/recv_data/punch_info.hpp"

#include <algorithm>
#include <vector>

#include "proto/ipv4_field.hpp"

namespace lyr::handle::recv_data {
namespace {

template <class Repeated>
std::vector<std::uint16_t> low_ports(const Repeated& ports) {
  // Ports are wider on the wire than here; the cast keeps the low 16 bits, so 70000 becomes 4464.
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(ports.size()));
  for (const auto port : ports) out.push_back(static_cast<std::uint16_t>(port));
  return out;
}

}  // namespace

nat::NatInfo nat_info_from_punch_info(const PunchInfo& info) {
  std::vector<Ipv4Addr> public_ips;
  public_ips.reserve(static_cast<std::size_t>(info.public_ip_list_size()));
  for (const auto ip : info.public_ip_list()) public_ips.push_back(proto::from_fixed32(ip));

  std::vector<std::uint16_t> public_ports = low_ports(info.public_ports());
  // The list holds at least one entry after this, though that entry can be port 0.
  if (public_ports.empty()) public_ports.push_back(static_cast<std::uint16_t>(info.public_port()));
  std::vector<std::uint16_t> udp_ports = low_ports(info.udp_ports());
  if (udp_ports.empty()) udp_ports.push_back(static_cast<std::uint16_t>(info.local_port()));

  std::optional<nat::Ipv6Octets> ipv6;
  // std::copy stops at the end of the source, so this length check is what keeps it inside
  // `octets`.
  if (info.ipv6().size() == 16) {
    nat::Ipv6Octets octets{};
    std::copy(info.ipv6().begin(), info.ipv6().end(), octets.begin());
    ipv6 = octets;
  }
  const auto nat_type =
      static_cast<int>(info.nat_type()) == 1 ? nat::NatType::Cone : nat::NatType::Symmetric;
  // The range is checked on the integer before the cast to the enum: 6 is kept, while 7 and -1
  // become All.
  const int model = static_cast<int>(info.punch_model());
  const auto punch_model =
      model < 0 || model > 6 ? nat::PunchModel::All : static_cast<nat::PunchModel>(model);

  return nat::NatInfo::new_(
      std::move(public_ips), std::move(public_ports),
      static_cast<std::uint16_t>(info.public_port_range()), proto::from_fixed32(info.local_ip()),
      ipv6, std::move(udp_ports), static_cast<std::uint16_t>(info.tcp_port()),
      static_cast<std::uint16_t>(info.public_tcp_port()), nat_type, punch_model);
}

PunchInfo punch_reply_from_nat_info(const nat::NatInfo& info) {
  PunchInfo out;
  for (const Ipv4Addr ip : info.public_ips) out.add_public_ip_list(proto::to_fixed32(ip));
  out.set_public_port(info.public_ports.empty() ? 0 : info.public_ports.front());
  for (const std::uint16_t port : info.public_ports) out.add_public_ports(port);
  out.set_public_port_range(info.public_port_range);
  out.set_nat_type(static_cast<PunchNatType>(info.nat_type));
  out.set_local_ip(info.local_ipv4 ? proto::to_fixed32(*info.local_ipv4) : 0);
  // The first UDP port serves twice, as local_port and as ipv6_port.
  const std::uint32_t first_udp_port = info.udp_ports.empty() ? 0 : info.udp_ports.front();
  out.set_local_port(first_udp_port);
  for (const std::uint16_t port : info.udp_ports) out.add_udp_ports(port);
  if (info.ipv6) {
    out.set_ipv6(std::string(info.ipv6->begin(), info.ipv6->end()));
    out.set_ipv6_port(first_udp_port);
  }
  out.set_tcp_port(info.tcp_port);
  out.set_public_tcp_port(info.public_tcp_port);
  out.set_punch_model(static_cast<PunchNatModel>(info.punch_model));
  out.set_reply(true);
  return out;
}

}  // namespace lyr::handle::recv_data
