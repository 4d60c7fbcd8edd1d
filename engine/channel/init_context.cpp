/*
 * Opens the UDP sockets first, builds the channel context around them and binds the TCP listener
 * last, because its port is read back from the context and may have been drawn by the system. Each
 * descriptor is held by a UniqueFd, so an early error return leaves none behind. A refused receive
 * buffer size or SO_REUSEPORT is only logged, and without IPv6 the set-up goes on with IPv4 alone.
 */
#include "channel/init_context.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/log.hpp"
#include "util/sockopt.hpp"

namespace lyr::channel {
namespace {

const log::Logger kLog("lyr::channel");

void set_recv_buffer(int fd) {
  auto set = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kMainRecvBufferSize, "SO_RCVBUF");
  if (!set) kLog.warn("set_recv_buffer_size {}", set.error().to_string());
}

// Whether the host can create IPv6 sockets at all.
bool probe_ipv6() {
  // Any failure to create this socket, whatever its cause, makes the whole set-up IPv4 only.
  const UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe) return true;
  kLog.warn("{}", Error::from_errno(errno, "socket").to_string());
  return false;
}

// One IPv4 socket and its IPv6 twin on the same port. A port-0 pair whose twin finds the drawn
// port taken draws again, up to the retry budget.
Result<std::pair<UniqueFd, UniqueFd>> bind_pair(std::uint16_t port, LocalInterface iface) {
  int budget = kPairRetryBudget;
  for (;;) {
    LYR_TRY_ASSIGN(UniqueFd v4, bind_udp(SocketAddr(Ipv4Addr::unspecified(), port), iface));
    set_recv_buffer(v4.get());
    // For port 0 the system has just drawn a number, so it is read back and the twin asks for the
    // same one.
    LYR_TRY_ASSIGN(const SocketAddr bound, local_addr(v4.get()));
    auto v6 = bind_udp(SocketAddr::v6(in6addr_any, bound.port()), iface);
    if (!v6) {
      // Only a drawn port is worth another try; a configured one would be the same number again.
      // Continuing destroys `v4`, and the next round draws afresh, so a budget of 11 allows 12
      // draws in all.
      if (port == 0 && v6.error().kind() == ErrorKind::AddrInUse && budget > 0) {
        --budget;
        continue;
      }
      return std::move(v6).error();
    }
    set_recv_buffer(v6->get());
    return std::pair{std::move(v4), std::move(v6).value()};
  }
}

// `port` is what the first UDP socket really holds, `first_port` what was configured for it. They
// differ when the configured port is 0, and only then may the listener move to another port after
// a failed bind.
Result<UniqueFd> bind_listener(std::uint16_t first_port, std::uint16_t port, bool dual_stack) {
  const SocketAddr addr =
      dual_stack ? SocketAddr::v6(in6addr_any, port) : SocketAddr(Ipv4Addr::unspecified(), port);
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::from_errno(errno, "socket");
  if (dual_stack) {
    // Turning this off lets the one IPv6 listener take IPv4 connections too, which is why TCP
    // needs no pair of sockets. It has to happen before the bind.
    auto only_v6 = set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
    if (!only_v6) {
      return std::move(only_v6).error().context(fmt::format("set_only_v6 failed: {}", addr));
    }
  }
  auto reuse_addr = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  if (!reuse_addr) return std::move(reuse_addr).error().context("set_reuse_address");
  auto reuse_port = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT");
  if (!reuse_port) kLog.warn("set_reuse_port {}", reuse_port.error().to_string());

  if (::bind(fd.get(), addr.as_sockaddr(), addr.len()) != 0) {
    // Taken at once, before formatting or logging can change errno.
    const Error error = Error::from_errno(errno, "bind");
    if (first_port != 0) {
      return Error(fmt::format("{},bind failed: {}", error.to_string(), addr), error.kind());
    }
    kLog.warn("监听tcp端口失败 {},重试一次", addr);
    // The port of main socket 0 is taken for TCP: any free port serves, in both modes.
    const SocketAddr retry =
        dual_stack ? SocketAddr::v6(in6addr_any, 0) : SocketAddr(Ipv4Addr::unspecified(), 0);
    if (::bind(fd.get(), retry.as_sockaddr(), retry.len()) != 0) {
      return Error::from_errno(errno, "bind").context(fmt::format("bind failed: {}", retry));
    }
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return Error::from_errno(errno, "listen");
  LYR_TRY(set_nonblocking(fd.get()));
  LYR_TRY(set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"));
  return fd;
}

}  // namespace

Result<std::pair<ChannelContext, UniqueFd>> init_context(const std::vector<std::uint16_t>& ports,
                                                         ContextConfig config) {
  // The calls to front() below rely on at least one port.
  if (ports.empty()) return Error("not channel", ErrorKind::InvalidInput);
  const LocalInterface iface = config.default_interface;
  const bool dual_stack = probe_ipv6();

  std::vector<UniqueFd> v4_sockets;
  std::vector<UniqueFd> v6_sockets;
  for (const std::uint16_t port : ports) {
    if (dual_stack) {
      LYR_TRY_ASSIGN(auto pair, bind_pair(port, iface));
      v4_sockets.push_back(std::move(pair.first));
      v6_sockets.push_back(std::move(pair.second));
    } else {
      LYR_TRY_ASSIGN(UniqueFd v4, bind_udp(SocketAddr(Ipv4Addr::unspecified(), port), iface));
      v4_sockets.push_back(std::move(v4));
    }
  }
  // Counted before the move empties the vector. The count marks where the IPv6 sockets begin: two
  // ports with IPv6 give v4, v4, v6, v6 and a count of 2.
  const std::size_t ipv4_count = v4_sockets.size();
  std::vector<UniqueFd> main_sockets = std::move(v4_sockets);
  for (UniqueFd& v6 : v6_sockets) main_sockets.push_back(std::move(v6));

  LYR_TRY_ASSIGN(ChannelContext context,
                 ChannelContext::new_(std::move(main_sockets), ipv4_count, std::move(config)));
  LYR_TRY_ASSIGN(const std::vector<std::uint16_t> udp_ports, context->main_local_udp_port());
  LYR_TRY_ASSIGN(UniqueFd listener, bind_listener(ports.front(), udp_ports.front(), dual_stack));
  return std::pair{std::move(context), std::move(listener)};
}

}  // namespace lyr::channel
