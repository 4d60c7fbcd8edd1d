#pragma once
// Picks the one server address to talk to out of the resolved candidates: one the host has a
// route to, IPv6 first. A per-thread history steers away from an address already picked three
// times on this thread, so repeated resolutions rotate through the candidates.

#include <vector>

#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr {

// Skips candidates this thread picked three times or more (clearing the history when that
// leaves none), picks with address_choose0 and counts the pick.
Result<SocketAddr> choose_server_address(std::vector<SocketAddr> candidates);

// The first IPv6 candidate a UDP socket can connect to (nothing is sent), else the first IPv4
// one. Fails with "Unable to connect to address [...]" listing each candidate and its error.
Result<SocketAddr> address_choose0(const std::vector<SocketAddr>& candidates);

}  // namespace lyr
