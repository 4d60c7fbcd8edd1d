/*
 * Opens non-blocking sockets, sets their options in the order the kernel needs and hands each one
 * back in a UniqueFd. The UDP and TCP paths both start in new_socket, tie IPv4 sockets to the
 * given interface and then bind, though TCP binds only for a non-zero port. A step that fails
 * returns early, so a caller gets either a fully prepared socket or an error. The interface lookup
 * yields the index that the tie uses.
 */
#include "util/socket.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/bind_to_interface.hpp"
#include "util/log.hpp"

namespace lyr {
namespace {

const log::Logger kLog("lyr::channel::socket");
const log::Logger kLyrLog("lyr");

Result<UniqueFd> new_socket(int family, int type) {
  // Both flags go into the socket call itself, so no other thread can fork and exec between
  // creation and close-on-exec being set.
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::from_errno(errno, "socket");
  return fd;
}

Status set_int_option(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Error::from_errno(errno, what);
  }
  return {};
}

// Ties an IPv4 socket to the interface so its traffic leaves there whatever the routes say.
// Not fatal: without the tie the socket still works over the default route.
void tie_to_interface_v4(int fd, LocalInterface iface) {
  if (iface.index == 0) return;
  auto set = bind_to_interface_v4(fd, iface.index);
  if (!set) {
    const Error error =
        std::move(set).error().context(fmt::format("bind_device_by_index_v4 {}", iface));
    kLog.warn("set_ip_unicast_if {}", error.to_string());
  }
}

Status bind_to(int fd, const SocketAddr& addr) {
  if (::bind(fd, addr.as_sockaddr(), addr.len()) != 0) return Error::from_errno(errno, "bind");
  return {};
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::string LocalInterface::to_string() const {
  return fmt::format("LocalInterface {{ index: {} }}", index);
}

Result<UniqueFd> bind_udp_ops(const SocketAddr& addr, bool only_v6, LocalInterface iface) {
  LYR_TRY_ASSIGN(UniqueFd fd, new_socket(addr.family(), SOCK_DGRAM));
  if (addr.is_ipv6()) {
    // Must come before bind, which fixes whether the port is also taken for IPv4. With the option
    // on, an IPv4 socket can hold the same port number beside this one.
    auto set = set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, only_v6 ? 1 : 0, "IPV6_V6ONLY");
    if (!set) return std::move(set).error().context(fmt::format("set_only_v6 failed: {}", addr));
  } else {
    tie_to_interface_v4(fd.get(), iface);
  }
  LYR_TRY(bind_to(fd.get(), addr));
  return fd;
}

Result<UniqueFd> bind_udp(const SocketAddr& addr, LocalInterface iface) {
  return bind_udp_ops(addr, true, iface).context(addr.to_string());
}

Result<UniqueFd> create_tcp0(bool is_v4, std::uint16_t port, LocalInterface iface) {
  LYR_TRY_ASSIGN(UniqueFd fd, new_socket(is_v4 ? AF_INET : AF_INET6, SOCK_STREAM));
  if (is_v4) tie_to_interface_v4(fd.get(), iface);
  // The reuse options count only if set before bind. Failing to set SO_REUSEADDR ends the call,
  // while a missing SO_REUSEPORT is only logged.
  if (port != 0) {
    auto reuse_addr = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    if (!reuse_addr) return std::move(reuse_addr).error().context("set_reuse_address");
    auto reuse_port = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT");
    if (!reuse_port) kLog.warn("set_reuse_port {}", reuse_port.error().to_string());
    SocketAddr local;
    if (is_v4) {
      local = SocketAddr(Ipv4Addr::unspecified(), port);
    } else {
      LYR_TRY(set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY"));
      local = SocketAddr::v6(in6addr_any, port);
    }
    LYR_TRY(bind_to(fd.get(), local));
  }
  LYR_TRY(set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"));
  return fd;
}

Result<std::pair<LocalInterface, Ipv4Addr>> get_interface(std::string_view name) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Error::from_errno(errno, "getifaddrs");
  // Owns the list from here on, so each return below frees it. The entries point into the list, so
  // results are copied out as plain numbers.
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // getifaddrs gives one entry per address, and an interface without an address may have a null
    // ifa_addr. An interface with IPv6 and IPv4 entries is therefore matched on its first IPv4
    // one.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (it->ifa_name == nullptr || name != it->ifa_name) continue;
    const unsigned index = ::if_nametoindex(it->ifa_name);
    if (index == 0) return Error::from_errno(errno, "if_nametoindex");
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    return std::pair{LocalInterface{index}, Ipv4Addr(ntohl(sin->sin_addr.s_addr))};
  }
  return Error(fmt::format("No network card with name {} found", name), ErrorKind::NotFound);
}

Status ignore_io_interrupted(Error error) {
  if (error.kind() == ErrorKind::Interrupted) {
    kLyrLog.warn("ignore_io_interrupted");
    // The caller cannot tell this from a call that went through, so it must not assume that any
    // data was moved.
    return {};
  }
  return error;
}

}  // namespace lyr
