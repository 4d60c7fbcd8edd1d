/*
 * Builds, updates and prints a device's NAT picture. new_ filters the given addresses before
 * storing them, and update_addr later merges single observations of a port and an address, telling
 * the caller whether anything changed. There is no locking here, so threads that share a picture
 * must serialise their calls.
 */
#include "nat/nat_info.hpp"

#include <algorithm>
#include <utility>

#include "nat/debug_text.hpp"
#include "util/log.hpp"

namespace lyr::nat {
namespace {

const log::Logger kPunchLog("lyr::channel::punch");

// Private addresses pass, unlike in is_usable_public_ipv4, since a device's local address is often
// one.
bool is_plausible_local_ipv4(Ipv4Addr ip) {
  return !(ip.is_multicast() || ip.is_broadcast() || ip.is_unspecified() || ip.is_loopback());
}

bool is_plausible_local_ipv6(const Ipv6Octets& ip) {
  const Ipv6Octets loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // A first octet of 0xFF marks IPv6 multicast. Unique-local and link-local addresses pass, so
  // this is looser than is_ipv6_global.
  return ip[0] != 0xFF && ip != Ipv6Octets{} && ip != loopback;
}

}  // namespace

NatInfo NatInfo::new_(std::vector<Ipv4Addr> public_ips, std::vector<std::uint16_t> public_ports,
                      std::uint16_t public_port_range, std::optional<Ipv4Addr> local_ipv4,
                      std::optional<Ipv6Octets> ipv6, std::vector<std::uint16_t> udp_ports,
                      std::uint16_t tcp_port, std::uint16_t public_tcp_port, NatType nat_type,
                      PunchModel punch_model) {
  // Has to run before the count below: a private and a public address leave one entry, and
  // nat_type is then taken as given.
  std::erase_if(public_ips, [](Ipv4Addr ip) { return !is_usable_public_ipv4(ip); });
  if (local_ipv4 && !is_plausible_local_ipv4(*local_ipv4)) local_ipv4.reset();
  if (ipv6 && !is_plausible_local_ipv6(*ipv6)) ipv6.reset();
  NatInfo info;
  // Two public addresses for one device: its NAT spreads it over several, as a symmetric one does.
  info.nat_type = public_ips.size() > 1 ? NatType::Symmetric : nat_type;
  info.public_ips = std::move(public_ips);
  info.public_ports = std::move(public_ports);
  info.public_port_range = public_port_range;
  info.local_ipv4 = local_ipv4;
  info.ipv6 = ipv6;
  info.udp_ports = std::move(udp_ports);
  info.tcp_port = tcp_port;
  info.public_tcp_port = public_tcp_port;
  info.punch_model = punch_model;
  return info;
}

bool NatInfo::update_addr(std::size_t index, Ipv4Addr ip, std::uint16_t port) {
  bool changed = false;
  // Port 0 means not learned, so it never overwrites a known port. An index without a slot skips
  // only this part; the address is still looked at below.
  if (port != 0 && index < public_ports.size() && public_ports[index] != port) {
    kPunchLog.info("端口变化={}:{} index={}", ip, port, index);
    public_ports[index] = port;
    changed = true;
  }
  if (is_global_ipv4(ip) &&
      std::find(public_ips.begin(), public_ips.end(), ip) == public_ips.end()) {
    public_ips.push_back(ip);
    kPunchLog.info("ip变化={},{}", ip, debug_list(public_ips));
    changed = true;
  }
  return changed;
}

std::string NatInfo::to_string() const {
  return fmt::format(
      "NatInfo {{ public_ips: {}, public_ports: {}, public_port_range: {}, nat_type: {}, "
      "local_ipv4: {}, ipv6: {}, udp_ports: {}, tcp_port: {}, public_tcp_port: {}, "
      "punch_model: {} }}",
      debug_list(public_ips), debug_list(public_ports), public_port_range, nat_type,
      debug_option(local_ipv4), debug_option(ipv6), debug_list(udp_ports), tcp_port,
      public_tcp_port, punch_model);
}

}  // namespace lyr::nat
