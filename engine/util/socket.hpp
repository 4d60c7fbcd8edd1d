#pragma once
// Socket helpers shared by the transport, the NAT test and the name lookups: interface-aware UDP
// binding, outgoing TCP sockets, interface lookup and the rule that an interrupted call is no
// error. An OS utility, so it sits low: every layer above may use it.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

namespace lyr {

// The interface sockets are tied to; index 0 means none.
struct LocalInterface {
  std::uint32_t index = 0;

  // "LocalInterface { index: N }"
  std::string to_string() const;
  bool operator==(const LocalInterface&) const = default;
};

// A non-blocking UDP socket bound to `addr`. An IPv6 socket is IPv6-only; an IPv4 socket is tied
// to `iface` when its index is not 0 (a failure to tie it only warns). Errors carry the address.
Result<UniqueFd> bind_udp(const SocketAddr& addr, LocalInterface iface);
// The same with the IPv6-only choice (ignored for IPv4); errors without the address context.
Result<UniqueFd> bind_udp_ops(const SocketAddr& addr, bool only_v6, LocalInterface iface);

// A non-blocking TCP socket with no-delay, not connected. IPv4 sockets are tied to `iface`.
// Port 0 leaves the local port to connect(); another port sets address and port reuse and binds
// the wildcard address with it (IPv6: IPv6-only).
Result<UniqueFd> create_tcp0(bool is_v4, std::uint16_t port, LocalInterface iface);

// The interface named `name` that has an IPv4 address, with its first IPv4 address.
Result<std::pair<LocalInterface, Ipv4Addr>> get_interface(std::string_view name);

// An interrupted call is no error (warns "ignore_io_interrupted"); any other error is returned.
Status ignore_io_interrupted(Error error);

}  // namespace lyr

template <>
struct fmt::formatter<lyr::LocalInterface> : fmt::formatter<std::string_view> {
  auto format(const lyr::LocalInterface& i, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(i.to_string(), ctx);
  }
};
