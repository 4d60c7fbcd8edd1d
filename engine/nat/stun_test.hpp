#pragma once
// The full NAT test: Binding exchanges with a list of STUN servers from two sockets in turn.
// Blocking (up to two 500 ms waits per exchange): run it on a thread of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nat/nat_types.hpp"
#include "nat/stun.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"

namespace lyr::nat {

struct StunTestResult {
  // Distinct public IPv4 addresses the servers reported, first seen first (unfiltered).
  std::vector<Ipv4Addr> public_ips;
  // Cone when no socket saw more than one public mapping.
  NatType nat_type = NatType::Cone;
  // Largest spread of one socket's public ports.
  std::uint16_t port_range = 0;
};

// Two passes over `servers`, each from its own socket bound to 0.0.0.0:0 on `iface`. A server
// that fails is logged and skipped, a pass that cannot open its socket is logged and contributes
// nothing; with no answer at all the result is empty and Cone.
StunTestResult stun_test_nat(const std::vector<std::string>& servers, LocalInterface iface);

struct StunExchange {
  SocketAddr mapped;
  std::optional<SocketAddr> changed;
};

// One exchange on the blocking datagram socket `fd`, connected to `server`: up to two tries of
// request and answer. Fails at once when the send fails, else "stun response err" after two
// tries without a mapped address.
Result<StunExchange> test_nat_(int fd, std::string_view server, bool change_ip, bool change_port,
                               TransactionId id);

}  // namespace lyr::nat
