/*
 * Converts between dotted text and the host-order number that Ipv4Addr holds.
 */
#include "util/ipv4_addr.hpp"

#include <arpa/inet.h>

namespace lyr {

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  char buf[16] = {};
  text.copy(buf, text.size());
  in_addr addr{};
  if (inet_pton(AF_INET, buf, &addr) != 1) return std::nullopt;
  return Ipv4Addr(ntohl(addr.s_addr));
}

std::string Ipv4Addr::to_string() const {
  const auto o = octets();
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

}  // namespace lyr
