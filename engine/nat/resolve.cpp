/*
 * Turns a server text into socket addresses and connects a datagram socket to one of them.
 * connect_to_server takes its candidates from resolve_server, which checks the port first, then
 * tries the text as a literal address and asks the system resolver only when that fails.
 */
#include "nat/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

namespace lyr::nat {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

Result<HostPort> split_host_port(std::string_view text) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[2001:db8::1]:3478"
  // gives port 3478 and, once the brackets are off, host "2001:db8::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("invalid socket address", ErrorKind::InvalidInput);
  }
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole rest must be a number within 16 bits: "70000" sets ec, and "80x" leaves end at the
  // x.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return Error("invalid port value", ErrorKind::InvalidInput);
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), port};
}

}  // namespace

Result<std::vector<SocketAddr>> resolve_server(std::string_view text) {
  LYR_TRY_ASSIGN(const HostPort target, split_host_port(text));
  if (auto literal = SocketAddr::parse(text)) return std::vector<SocketAddr>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error::from_errno(errno, "failed to lookup address information");
    return Error(std::string("failed to lookup address information: ") + ::gai_strerror(rc),
                 ErrorKind::Io);
  }
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  std::vector<SocketAddr> out;
  for (const addrinfo* it = list.get(); it != nullptr; it = it->ai_next) {
    auto addr = SocketAddr::from_sockaddr(it->ai_addr, it->ai_addrlen);
    if (!addr) continue;
    addr->set_port(target.port);
    out.push_back(*addr);
  }
  return out;
}

Result<SocketAddr> connect_to_server(int fd, std::string_view text) {
  LYR_TRY_ASSIGN(const std::vector<SocketAddr> addrs, resolve_server(text));
  std::optional<Error> last;
  for (const SocketAddr& addr : addrs) {
    if (::connect(fd, addr.as_sockaddr(), addr.len()) == 0) return addr;
    // A refused address, such as an IPv6 one on an IPv4 socket, only moves on to the next.
    // Connecting a datagram socket sends nothing, so success doesn't show that the server answers.
    last = Error::from_errno(errno, "connect");
  }
  if (last) return *std::move(last);
  return Error("could not resolve to any addresses", ErrorKind::InvalidInput);
}

}  // namespace lyr::nat
