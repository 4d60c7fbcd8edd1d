#pragma once
// What a device knows about its NAT and which punched paths it accepts. The numbers are those of
// PunchNatType and PunchNatModel in the control messages (checked at compile time).

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace lyr::nat {

enum class NatType : std::uint8_t {
  Symmetric = 0,  // a new public mapping per destination
  Cone = 1,       // one public mapping per local socket
};

enum class PunchModel : std::uint8_t {
  All = 0,
  IPv4 = 1,
  IPv6 = 2,
  IPv4Tcp = 3,
  IPv4Udp = 4,
  IPv6Tcp = 5,
  IPv6Udp = 6,
};

// Debug texts: the names above.
std::string_view to_string(NatType type);
std::string_view to_string(PunchModel model);

// Which paths a punch model accepts.
constexpr bool allows_ipv4(PunchModel m) {
  return m == PunchModel::All || m == PunchModel::IPv4 || m == PunchModel::IPv4Tcp ||
         m == PunchModel::IPv4Udp;
}
constexpr bool allows_ipv6(PunchModel m) {
  return m == PunchModel::All || m == PunchModel::IPv6 || m == PunchModel::IPv6Tcp ||
         m == PunchModel::IPv6Udp;
}
constexpr bool allows_udp(PunchModel m) {
  return m != PunchModel::IPv4Tcp && m != PunchModel::IPv6Tcp;
}
constexpr bool allows_tcp(PunchModel m) {
  return m != PunchModel::IPv4Udp && m != PunchModel::IPv6Udp;
}

}  // namespace lyr::nat

template <>
struct fmt::formatter<lyr::nat::NatType> : fmt::formatter<std::string_view> {
  auto format(lyr::nat::NatType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lyr::nat::to_string(t), ctx);
  }
};

template <>
struct fmt::formatter<lyr::nat::PunchModel> : fmt::formatter<std::string_view> {
  auto format(lyr::nat::PunchModel m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lyr::nat::to_string(m), ctx);
  }
};
