/*
 * Finds out how the NAT maps a local socket by asking several STUN servers which public address
 * they see. stun_test_nat runs two passes; run_pass opens a fresh socket, points it at each server
 * in turn and has test_server do one or two exchanges through test_nat_. Mapped addresses are
 * gathered per server, then per pass, and a pass with two or more distinct ones means Symmetric. A
 * failing server only costs its own answers, so the result rests on whatever arrived.
 */
#include "nat/stun_test.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "nat/debug_text.hpp"
#include "nat/random.hpp"
#include "nat/resolve.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace lyr::nat {
namespace {

const log::Logger kLog("lyr::nat::stun");

constexpr int kTries = 2;
constexpr std::size_t kReceiveBufferLen = 10240;
constexpr long kReadTimeoutMicros = 500'000;

// What one pass saw: the distinct mapped socket addresses of all its servers.
struct PassOutcome {
  // Also true when no server answered, so it doesn't prove that a mapping was seen.
  bool cone = true;
  std::vector<Ipv4Addr> ips;
  std::uint16_t range = 0;
};

void add_distinct(std::vector<SocketAddr>& set, const SocketAddr& addr) {
  if (std::find(set.begin(), set.end(), addr) == set.end()) set.push_back(addr);
}

Status make_blocking_with_timeout(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The other flags are kept. On a non-blocking socket recv would return at once and the timeout
  // set below would have no effect.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::from_errno(errno, "set_nonblocking");
  }
  // The timeout goes into the microseconds field, so the constant must stay below 1'000'000.
  const timeval timeout{0, kReadTimeoutMicros};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return Error::from_errno(errno, "set_read_timeout");
  }
  return {};
}

// The exchanges with one server: the first with change flags, and when the server names a
// changed address, a second one there. Mapped IPv4 addresses go into `server_set`. False when
// the first exchange failed (logged).
bool test_server(int fd, const std::string& server, std::vector<SocketAddr>& server_set,
                 std::optional<SocketAddr>& changed) {
  const TransactionId id{0, random_u64()};
  auto first = test_nat_(fd, server, true, true, id);
  if (!first) {
    kLog.warn("stun {} error {} ", server, first.error().to_string());
    return false;
  }
  if (first->mapped.is_ipv4()) add_distinct(server_set, first->mapped);
  changed = first->changed;
  // A changed address the socket cannot reach only costs the second exchange.
  if (!changed || ::connect(fd, changed->as_sockaddr(), changed->len()) != 0) return true;
  // The socket now points at the changed address itself, so the request carries no change flags.
  // The first answer already counts, and a failure here is only logged.
  auto second = test_nat_(fd, server, false, false, id.next());
  if (!second) {
    kLog.warn("stun {} error {} ", server, second.error().to_string());
  } else if (second->mapped.is_ipv4()) {
    add_distinct(server_set, second->mapped);
  }
  return true;
}

Result<PassOutcome> run_pass(const std::vector<std::string>& servers, LocalInterface iface) {
  LYR_TRY_ASSIGN(const UniqueFd fd, bind_udp(SocketAddr(), iface));
  LYR_TRY(make_blocking_with_timeout(fd.get()));
  std::vector<SocketAddr> pass_set;
  for (const std::string& server : servers) {
    // Connecting the same datagram socket again keeps its local port, which is what makes the
    // answers of different servers comparable.
    auto connected = connect_to_server(fd.get(), server);
    if (!connected) {
      kLog.warn("stun {} error {} ", server, connected.error().to_string());
      continue;
    }
    std::vector<SocketAddr> server_set;
    std::optional<SocketAddr> changed;
    if (!test_server(fd.get(), server, server_set, changed)) continue;
    kLog.info("stun {} mapped_addr {}  changed_addr {}", server, debug_set(server_set),
              debug_option(changed));
    for (const SocketAddr& addr : server_set) add_distinct(pass_set, addr);
  }
  PassOutcome out;
  // Ports count as well: one public IP seen with ports 40000 and 40003 makes two mappings, so no
  // cone, although it adds a single entry to ips and gives a range of 3.
  out.cone = pass_set.size() < 2;
  std::uint16_t low = UINT16_MAX;
  std::uint16_t high = 0;
  for (const SocketAddr& addr : pass_set) {
    // The dereference relies on test_server letting only IPv4 addresses into its set.
    const Ipv4Addr ip = *addr.ipv4();
    if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
    low = std::min(low, addr.port());
    high = std::max(high, addr.port());
  }
  // With an empty set low is 65535 and high is 0, and the cast difference would come out as 1.
  out.range = pass_set.empty() ? 0 : static_cast<std::uint16_t>(high - low);
  return out;
}

}  // namespace

StunTestResult stun_test_nat(const std::vector<std::string>& servers, LocalInterface iface) {
  StunTestResult result;
  for (int pass = 0; pass < 2; ++pass) {
    auto outcome = run_pass(servers, iface);
    if (!outcome) {
      kLog.warn("{}", outcome.error().to_string());
      continue;
    }
    for (const Ipv4Addr ip : outcome->ips) {
      if (std::find(result.public_ips.begin(), result.public_ips.end(), ip) ==
          result.public_ips.end()) {
        result.public_ips.push_back(ip);
      }
    }
    // One pass with several mappings is enough; a later Cone pass doesn't set the type back.
    if (!outcome->cone) result.nat_type = NatType::Symmetric;
    result.port_range = std::max(result.port_range, outcome->range);
  }
  return result;
}

Result<StunExchange> test_nat_(int fd, std::string_view server, bool change_ip, bool change_port,
                               TransactionId id) {
  const StunRequest request = encode_binding_request(id, change_ip, change_port);
  std::array<std::uint8_t, kReceiveBufferLen> buf;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Each try sends the same bytes with the same id.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      return Error::from_errno(errno, "send");
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A timeout ends up here too and uses up a try, so a silent server costs about one second per
    // exchange.
    if (n < 0) {
      kLog.warn("stun {} error {}", server, Error::from_errno(errno, "recv").to_string());
      continue;
    }
    auto response = decode_binding_response(
        std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    // An answer that doesn't decode or has no mapped address uses up a try as well, without a log
    // line.
    if (response && response->mapped) return StunExchange{*response->mapped, response->changed};
  }
  return Error("stun response err");
}

}  // namespace lyr::nat
