#pragma once
// Resolves the server address text of the configuration into the candidate socket addresses:
//   "10.1.2.3:29872", "[2001:db8::1]:29872"  the address itself, nothing is asked;
//   "host.example:29872"                      A and AAAA (the system resolver without name
//   servers); "txt:host.example"                        TXT records whose strings are socket
//   addresses.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"

namespace lyr {

// Asked, in this order, for "txt:" names when no name server is configured.
inline constexpr std::array<std::string_view, 2> kDefaultTxtResolvers = {"1.1.1.1:53",
                                                                         "9.9.9.9:53"};

// Blocks until the answer is known. With name servers they are tried in order and the first one
// that yields addresses wins (IPv4 before IPv6); query sockets are tied to `iface`.
Result<std::vector<SocketAddr>> dns_query_all(std::string_view address,
                                              std::vector<std::string> name_servers,
                                              LocalInterface iface);

namespace dns {
// dns_query_all with other TXT resolvers for an empty name server list.
Result<std::vector<SocketAddr>> dns_query_all_with(std::string_view address,
                                                   std::vector<std::string> name_servers,
                                                   LocalInterface iface,
                                                   std::span<const std::string_view> txt_resolvers);
}  // namespace dns

}  // namespace lyr
