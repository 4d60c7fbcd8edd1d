/*
 * Finds the local address the kernel would send from by connecting a UDP socket to a probe address
 * and reading the socket's own name. probe_local does this for either family; the functions ending
 * in an underscore turn the result into an address or an error, and the other two log the error
 * and return none.
 */
#include "nat/local_addr.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "util/log.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"

namespace lyr::nat {
namespace {

const log::Logger kLog("lyr::nat");

// Binds `local`, connects to `probe` and returns the local address the kernel chose.
Result<SocketAddr> probe_local(const SocketAddr& local, std::string_view probe) {
  const auto target = SocketAddr::parse(probe);
  if (!target) {
    return Error(fmt::format("invalid probe address {}", probe), ErrorKind::InvalidInput);
  }
  LYR_TRY_ASSIGN(const UniqueFd fd, bind_udp(local, LocalInterface{}));
  // A socket bound to the wildcard address takes on a concrete source address only when connect
  // picks a route, so getsockname has to come after it. With no route to the probe the call fails
  // here.
  if (::connect(fd.get(), target->as_sockaddr(), target->len()) != 0) {
    return Error::from_errno(errno, "connect");
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::from_errno(errno, "getsockname");
  }
  auto bound = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!bound) return Error("getsockname: unknown address family", ErrorKind::Unsupported);
  return *bound;
}

}  // namespace

Result<Ipv4Addr> local_ipv4_(std::string_view probe) {
  LYR_TRY_ASSIGN(const SocketAddr local, probe_local(SocketAddr(), probe));
  return local.ipv4().value_or(Ipv4Addr::unspecified());
}

Result<Ipv6Octets> local_ipv6_(std::string_view probe) {
  LYR_TRY_ASSIGN(const SocketAddr local, probe_local(SocketAddr::v6(in6addr_any, 0), probe));
  const in6_addr* ip = local.ipv6();
  return ip ? to_octets(*ip) : Ipv6Octets{};
}

std::optional<Ipv4Addr> local_ipv4(std::string_view probe) {
  auto ip = local_ipv4_(probe);
  if (!ip) {
    kLog.warn("获取ipv4失败：{}", ip.error().to_string());
    return std::nullopt;
  }
  return *ip;
}

std::optional<Ipv6Octets> local_ipv6(std::string_view probe) {
  auto ip = local_ipv6_(probe);
  if (!ip) {
    kLog.warn("获取ipv6失败：{}", ip.error().to_string());
    return std::nullopt;
  }
  // The all-zero address that local_ipv6_ gives when the socket has no IPv6 address is dropped
  // here too, as unspecified.
  if (!is_ipv6_global(*ip)) return std::nullopt;
  return *ip;
}

}  // namespace lyr::nat
