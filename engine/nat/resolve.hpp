#pragma once
// Server texts ("host:port", "1.2.3.4:3478", "[2001:db8::1]:3478") to socket addresses through
// the system resolver. Blocking: never call it on a receive thread.

#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace lyr::nat {

// Every address of the host in the resolver's order, each with the text's port. Fails on a text
// without a port, with an invalid port, or when the lookup fails.
Result<std::vector<SocketAddr>> resolve_server(std::string_view text);

// Connects the datagram socket `fd` to the first address of `text` that it accepts.
Result<SocketAddr> connect_to_server(int fd, std::string_view text);

}  // namespace lyr::nat
