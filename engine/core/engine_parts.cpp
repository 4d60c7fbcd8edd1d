/*
 * Translates a finished Config into the forms the engine's parts take, and stops a half-built
 * engine when its construction fails. The conversions only read the Config and return new values,
 * so they can run before any thread exists. StopOnFailure acts in its destructor unless release()
 * was called first.
 */
#include "core/engine_parts.hpp"

#include "util/log.hpp"

namespace lyr::core {

namespace {
const log::Logger kLog("lyr::core");
constexpr std::uint32_t kDefaultMtu = 1420;
}  // namespace

handle::BaseConfigInfo base_config_info(const Config& config) {
  handle::BaseConfigInfo base;
  base.name = config.name;
  base.token = config.token;
  base.ip = config.ip;
  base.client_secret_hash = config.password_hash();
  base.server_secret = config.server_encrypt;
  base.device_id = config.device_id;
  base.server_addr = config.server_address_str;
  base.name_servers = config.name_servers;
  // An MTU the caller left out becomes 1420 here; a given value passes through unchecked.
  base.mtu = config.mtu.value_or(kDefaultMtu);
  base.device_name = config.device_name;
  base.allow_wire_guard = config.allow_wire_guard;
  base.default_interface = config.local_interface;
  return base;
}

// An empty list counts as no list. Port 0 asks the system for a free port, and since the vector
// has at least one entry, resize(1) only ever cuts: {5000, 5001} becomes {5000} under Relay.
std::vector<std::uint16_t> main_udp_ports(const Config& config) {
  std::vector<std::uint16_t> ports =
      config.ports && !config.ports->empty() ? *config.ports : std::vector<std::uint16_t>{0, 0};
  if (config.use_channel_type == channel::UseChannelType::Relay) ports.resize(1);
  return ports;
}

std::vector<ExternalRouteEntry> external_route_entries(const Config& config) {
  std::vector<ExternalRouteEntry> out;
  out.reserve(config.in_ips.size());
  // Keeps the order that normalize_in_ips set.
  for (const InIp& in : config.in_ips) {
    out.push_back({Ipv4Addr(in.destination), Ipv4Addr(in.mask), in.next_hop});
  }
  return out;
}

std::vector<Ipv4Network> allowed_networks(const Config& config) {
  std::vector<Ipv4Network> out;
  out.reserve(config.out_ips.size());
  for (const OutIp& o : config.out_ips) out.push_back({Ipv4Addr(o.network), Ipv4Addr(o.mask)});
  return out;
}

// Blocks the failing constructor's caller for at most kWait; threads that outlast it are only
// logged.
StopOnFailure::~StopOnFailure() {
  if (!armed_) return;
  manager_.stop();
  if (!manager_.wait_timeout(kWait)) {
    kLog.warn("engine threads still running {}s after a failed start", kWait.count());
  }
}

}  // namespace lyr::core
