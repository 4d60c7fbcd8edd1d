/*
 * Maintains the engine's NAT picture, which all copies of a handle share through one mutex-guarded
 * block. A full re-test replaces type, addresses and port range, while single address checks
 * refine ports and addresses in between: send_data picks a server and builds the request, the
 * caller sends it, and recv_data takes the answer. Name lookups happen in re_test and send_data,
 * which fill the address cache; recv_data only reads it, so a named server's answers count only
 * after one of those has run.
 */
#include "nat/nat_test.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "nat/debug_text.hpp"
#include "nat/random.hpp"
#include "nat/resolve.hpp"
#include "nat/stun_test.hpp"
#include "util/log.hpp"

namespace lyr::nat {
namespace {

const log::Logger kLog("lyr::nat");

// The first re-test may run at once: the last one counts as long past.
constexpr std::chrono::seconds kInitialAge{100};

}  // namespace

bool UpdateGate::try_claim(Clock::time_point now) {
  Clock::rep last = last_.load();
  const Clock::rep now_rep = now.time_since_epoch().count();
  // Exactly 10 s is still too soon; the initial age of 100 s lets the first claim through.
  if (Clock::duration(now_rep - last) <= kInterval) return false;
  // Fails when another thread stored its claim after the load above, so one of several concurrent
  // callers wins and the losers do not retry.
  return last_.compare_exchange_strong(last, now_rep);
}

// State common to all copies of a NatTest. Each mutex guards the field after it, gate is atomic
// and needs none, and no method holds both mutexes at once, so there is no lock order to keep.
struct NatTest::Shared {
  Shared(NatInfo initial, std::size_t server_count)
      : info(std::move(initial)),
        gate(UpdateGate::Clock::now() - kInitialAge),
        server_addrs(server_count) {}

  mutable std::mutex info_mutex;
  NatInfo info;
  UpdateGate gate;
  // IPv4 addresses of each configured server from its latest lookup, in server order. Filled
  // off the receive path so that recv_data only compares.
  mutable std::mutex cache_mutex;
  std::vector<std::vector<SocketAddr>> server_addrs;
};

NatTest::NatTest(std::vector<std::string> stun_servers, std::vector<std::uint16_t> local_udp_ports,
                 std::shared_ptr<Shared> shared, std::uint16_t local_tcp_port,
                 bool update_local_ipv4)
    : stun_servers_(std::move(stun_servers)),
      local_udp_ports_(std::move(local_udp_ports)),
      shared_(std::move(shared)),
      local_tcp_port_(local_tcp_port),
      update_local_ipv4_(update_local_ipv4) {}

NatTest NatTest::new_(std::vector<std::string> stun_servers, std::optional<Ipv4Addr> local_ipv4,
                      std::optional<Ipv6Octets> ipv6, std::vector<std::uint16_t> local_udp_ports,
                      std::uint16_t local_tcp_port, bool update_local_ipv4,
                      PunchModel punch_model) {
  NatInfo info =
      NatInfo::new_({}, std::vector<std::uint16_t>(local_udp_ports.size(), 0), 0, local_ipv4, ipv6,
                    local_udp_ports, local_tcp_port, 0, NatType::Cone, punch_model);
  // Reads the server count before the next statement moves the list away; the cache needs one slot
  // per server for cache_addresses to index.
  auto shared = std::make_shared<Shared>(std::move(info), stun_servers.size());
  NatTest test(std::move(stun_servers), std::move(local_udp_ports), std::move(shared),
               local_tcp_port, update_local_ipv4);
  for (std::size_t i = 0; i < test.stun_servers_.size(); ++i) {
    if (auto literal = SocketAddr::parse(test.stun_servers_[i]))
      test.cache_addresses(i, {*literal});
  }
  return test;
}

bool NatTest::can_update() {
  return shared_->gate.try_claim(UpdateGate::Clock::now());
}

void NatTest::cache_addresses(std::size_t index, const std::vector<SocketAddr>& addrs) {
  std::vector<SocketAddr> v4;
  for (const SocketAddr& addr : addrs) {
    if (addr.is_ipv4()) v4.push_back(addr);
  }
  const std::lock_guard lock(shared_->cache_mutex);
  // The new list replaces the old entry, so a server that now has only IPv6 addresses ends up with
  // an empty one. index must be below the server count; it is not checked.
  shared_->server_addrs[index] = std::move(v4);
}

void NatTest::refresh_address_cache() {
  for (std::size_t i = 0; i < stun_servers_.size(); ++i) {
    // A failed lookup keeps the addresses from the last good one.
    if (auto addrs = resolve_server(stun_servers_[i])) cache_addresses(i, *addrs);
  }
}

bool NatTest::is_cached_server_address(const SocketAddr& source) const {
  const std::lock_guard lock(shared_->cache_mutex);
  for (const auto& addrs : shared_->server_addrs) {
    if (std::find(addrs.begin(), addrs.end(), source) != addrs.end()) return true;
  }
  return false;
}

Result<NatInfo> NatTest::re_test(std::optional<Ipv4Addr> local_ipv4, std::optional<Ipv6Octets> ipv6,
                                 LocalInterface iface) {
  refresh_address_cache();
  std::vector<std::string> servers = stun_servers_;
  if (servers.size() > kMaxStunServers) {
    // Only the copy is shuffled: positions in stun_servers_ must keep matching the cache slots.
    // With 8 servers, all 8 are looked up but 5 are tested.
    std::shuffle(servers.begin(), servers.end(), RandomBits{});
    servers.resize(kMaxStunServers);
    kLog.info("stun_server truncate {}", debug_list(servers));
  }
  // Runs before info_mutex is taken, so readers and the receive path are not held up by the
  // network test.
  StunTestResult result = stun_test_nat(servers, iface);
  if (result.public_ips.empty()) return Error("public_ips.is_empty");
  const std::lock_guard lock(shared_->info_mutex);
  NatInfo& info = shared_->info;
  info.nat_type = result.nat_type;
  info.public_ips = std::move(result.public_ips);
  info.public_port_range = result.port_range;
  if (local_ipv4) info.local_ipv4 = local_ipv4;
  // Unlike local_ipv4, a missing ipv6 clears the stored one. public_ports keeps what the address
  // checks taught it.
  info.ipv6 = ipv6;
  return info;
}

NatInfo NatTest::nat_info() const {
  const std::lock_guard lock(shared_->info_mutex);
  return shared_->info;
}

bool NatTest::update_addr(std::size_t index, Ipv4Addr ip, std::uint16_t port) {
  const std::lock_guard lock(shared_->info_mutex);
  return shared_->info.update_addr(index, ip, port);
}

void NatTest::update_tcp_port(std::uint16_t port) {
  const std::lock_guard lock(shared_->info_mutex);
  shared_->info.public_tcp_port = port;
}

bool NatTest::is_local_tcp(Ipv4Addr ip, std::uint16_t port) const {
  if (port != local_tcp_port_) return false;
  const std::lock_guard lock(shared_->info_mutex);
  // An unset local_ipv4 compares unequal to every address, so the answer is then false.
  return shared_->info.local_ipv4 == ip;
}

bool NatTest::is_local_udp(Ipv4Addr ip, std::uint16_t port) const {
  if (std::find(local_udp_ports_.begin(), local_udp_ports_.end(), port) == local_udp_ports_.end()) {
    return false;
  }
  const std::lock_guard lock(shared_->info_mutex);
  return shared_->info.local_ipv4 == ip;
}

bool NatTest::is_local_address(bool is_tcp, const SocketAddr& addr) const {
  if (const auto ip = addr.ipv4()) {
    return is_tcp ? is_local_tcp(*ip, addr.port()) : is_local_udp(*ip, addr.port());
  }
  const bool own_port = is_tcp ? addr.port() == local_tcp_port_
                               : std::find(local_udp_ports_.begin(), local_udp_ports_.end(),
                                           addr.port()) != local_udp_ports_.end();
  if (!own_port) return false;
  const std::lock_guard lock(shared_->info_mutex);
  return shared_->info.ipv6 && *shared_->info.ipv6 == to_octets(*addr.ipv6());
}

Result<std::pair<StunRequest, SocketAddr>> NatTest::send_data() {
  if (stun_servers_.empty()) return Error("no stun server", ErrorKind::NotFound);
  std::size_t index = 0;
  if (stun_servers_.size() > 1) {
    RandomBits bits;
    index = std::uniform_int_distribution<std::size_t>(0, stun_servers_.size() - 1)(bits);
  }
  const std::string& server = stun_servers_[index];
  auto addrs = resolve_server(server);
  if (!addrs) {
    return std::move(addrs).error().context(fmt::format("stun error {}", debug_quoted(server)));
  }
  // Cached before the caller can send, so that recv_data recognises the answer even when the name
  // now resolves to a new address.
  cache_addresses(index, *addrs);
  // The checks leave from IPv4 main sockets: an IPv6 address of the server is no use to them.
  const auto v4 =
      std::find_if(addrs->begin(), addrs->end(), [](const SocketAddr& a) { return a.is_ipv4(); });
  if (v4 == addrs->end()) return Error(fmt::format("stun error {}", debug_quoted(server)));
  return std::pair{send_stun_request(), *v4};
}

bool NatTest::recv_data(std::size_t index, const SocketAddr& source,
                        std::span<const std::uint8_t> data) {
  // Only a Binding Success Response is ours; anything else is an overlay packet.
  if (data.size() < 2 || data[0] != 0x01 || data[1] != 0x01) return false;
  const auto mapped = recv_stun_response(data);
  if (!mapped || !mapped->is_ipv4()) return true;
  // A dual-stack socket reports an IPv4 sender in the ::ffff: mapped form, while the cache holds
  // plain IPv4 entries.
  const SocketAddr from = source.unmapped();
  if (!from.is_ipv4() || !is_cached_server_address(from)) return true;
  const Ipv4Addr ip = *mapped->ipv4();
  // update_addr would skip a non-global address but still store the port, so such an answer is
  // dropped whole.
  if (!is_global_ipv4(ip)) return true;
  if (update_addr(index, ip, mapped->port())) kLog.info("回应地址{},来源stun {}", *mapped, from);
  return true;
}

}  // namespace lyr::nat
