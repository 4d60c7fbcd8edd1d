#pragma once
// NatTest: the engine's own NAT picture and what keeps it current — full STUN re-tests, address
// checks answered on the receive path, and addresses the server reports. A cheap handle: copies
// share the picture, the re-test clock and the STUN server address cache.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nat/address_class.hpp"
#include "nat/nat_info.hpp"
#include "nat/nat_types.hpp"
#include "nat/stun.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"

namespace lyr::nat {

// Elects at most one re-test per 10 s: a claim succeeds when more than 10 s have passed since the
// last successful one, and of concurrent claimants only one wins.
class UpdateGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  explicit UpdateGate(Clock::time_point last) : last_(last.time_since_epoch().count()) {}
  bool try_claim(Clock::time_point now);

 private:
  std::atomic<Clock::rep> last_;
};

// More servers than this are cut down to a random choice of this many per re-test.
inline constexpr std::size_t kMaxStunServers = 5;

class NatTest {
 public:
  // The picture starts with no public address, one public port 0 per local UDP port, Cone. The
  // literal server addresses go into the address cache at once; names are resolved later, never
  // on the receive path.
  static NatTest new_(std::vector<std::string> stun_servers, std::optional<Ipv4Addr> local_ipv4,
                      std::optional<Ipv6Octets> ipv6, std::vector<std::uint16_t> local_udp_ports,
                      std::uint16_t local_tcp_port, bool update_local_ipv4, PunchModel punch_model);

  // Whether a re-test may run now; true claims it (the first call after construction may).
  bool can_update();

  // Resolves every server again (address cache), runs the STUN test over at most 5 of them and
  // stores its type, addresses and range, plus `local_ipv4` when given and `ipv6` as given.
  // Fails with "public_ips.is_empty" (picture unchanged) when no server answered.
  Result<NatInfo> re_test(std::optional<Ipv4Addr> local_ipv4, std::optional<Ipv6Octets> ipv6,
                          LocalInterface iface);

  NatInfo nat_info() const;
  // NatInfo::update_addr on the shared picture.
  bool update_addr(std::size_t index, Ipv4Addr ip, std::uint16_t port);
  void update_tcp_port(std::uint16_t port);

  // Whether an address is one of the engine's own endpoints.
  bool is_local_tcp(Ipv4Addr ip, std::uint16_t port) const;
  bool is_local_udp(Ipv4Addr ip, std::uint16_t port) const;
  bool is_local_address(bool is_tcp, const SocketAddr& addr) const;

  // One address-check request and the server to send it to: a random configured server,
  // resolved now (and cached for the receive path), its first IPv4 address. Fails with
  // "stun error \"<server>\"" when it has none, and (NotFound) when no server is configured.
  Result<std::pair<StunRequest, SocketAddr>> send_data();

  // Offers a datagram received on main socket `index` from `source`. False: not a STUN answer,
  // the caller goes on with it. True: consumed; when it answers one of our address checks, comes
  // from a configured server's cached address and maps to a global address, the picture learns
  // the socket's public port and address. Never blocks: no lookup happens here.
  bool recv_data(std::size_t index, const SocketAddr& source, std::span<const std::uint8_t> data);

  const std::vector<std::string>& stun_servers() const { return stun_servers_; }
  const std::vector<std::uint16_t>& local_udp_ports() const { return local_udp_ports_; }
  std::uint16_t local_tcp_port() const { return local_tcp_port_; }
  bool update_local_ipv4() const { return update_local_ipv4_; }

 private:
  struct Shared;

  NatTest(std::vector<std::string> stun_servers, std::vector<std::uint16_t> local_udp_ports,
          std::shared_ptr<Shared> shared, std::uint16_t local_tcp_port, bool update_local_ipv4);

  // Stores a server's fresh IPv4 addresses in the cache (entry `index` of stun_servers_).
  void cache_addresses(std::size_t index, const std::vector<SocketAddr>& addrs);
  void refresh_address_cache();
  bool is_cached_server_address(const SocketAddr& source) const;

  std::vector<std::string> stun_servers_;
  std::vector<std::uint16_t> local_udp_ports_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t local_tcp_port_ = 0;
  bool update_local_ipv4_ = false;
};

}  // namespace lyr::nat
