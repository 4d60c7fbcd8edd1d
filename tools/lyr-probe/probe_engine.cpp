/*
 * Maps parsed options to the engine's configuration and turns the state of an engine into one JSON
 * object. Option names become enum values through comparisons whose last return takes whatever is
 * left, which relies on parse_options() having refused unknown names. The status is built in two
 * passes: peers are listed first and their addresses collected, then a route is looked up for each
 * address.
 */
#include "probe_engine.hpp"

#include <set>

namespace lyr::probe {

namespace {

// Of the names the parser lets through, just "chacha20_poly1305" reaches the last return. A cipher
// added to kCiphers without a branch here would silently run as that one.
cipher::CipherModel cipher_model(std::string_view name) {
  if (name == "aes_gcm") return cipher::CipherModel::AesGcm;
  if (name == "chacha20") return cipher::CipherModel::Chacha20;
  if (name == "xor") return cipher::CipherModel::Xor;
  if (name == "none") return cipher::CipherModel::None;
  return cipher::CipherModel::Chacha20Poly1305;
}

channel::UseChannelType policy(std::string_view name) {
  if (name == "p2p") return channel::UseChannelType::P2p;
  if (name == "all") return channel::UseChannelType::All;
  return channel::UseChannelType::Relay;
}

nlohmann::ordered_json route_json(Ipv4Addr ip, const channel::Route& r) {
  return {{"ip", ip.to_string()}, {"protocol", channel::to_string(r.protocol)},
          {"index", r.index},     {"addr", r.addr.to_string()},
          {"metric", r.metric},   {"rt", r.rt}};
}

}  // namespace

// Fields set from literals, such as punch_model and packet_delay, cannot be changed from the
// command line.
core::ConfigArgs config_args(const ProbeOptions& o) {
  core::ConfigArgs a;
  a.token = o.token;
  a.device_id = o.device_id;
  a.name = o.name;
  a.server_address = o.server;
  a.stun_server = o.stun_servers;
  a.password = o.password;
  a.mtu = o.mtu;
  a.ip = o.ip;
  a.server_encrypt = o.server_encrypt;
  a.cipher_model = cipher_model(o.cipher);
  a.finger = o.finger;
  a.punch_model = nat::PunchModel::All;
  a.first_latency = false;
  a.use_channel_type = policy(o.policy);
  a.packet_delay = 0;
  a.compressor =
      o.compressor == "none" ? compression::Compressor::None : compression::Compressor::Lz4;
  a.enable_traffic = false;
  a.allow_wire_guard = false;
  a.local_interface_name = o.interface;
  return a;
}

nlohmann::ordered_json status_json(const core::LyrInner<ProbeCallback>& engine) {
  const handle::CurrentDeviceInfo d = engine.current_device();
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  // A set, so an address that is both the gateway and a listed peer is looked up once.
  std::set<Ipv4Addr> addresses = {d.virtual_gateway, Ipv4Addr(0, 0, 0, 1)};
  for (const auto& p : engine.device_list()) {
    auto entry = peer_json(handle::PeerClientInfo::from(p));
    entry["wireguard"] = p.wireguard;
    peers.push_back(entry);
    addresses.insert(p.virtual_ip);
  }
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (Ipv4Addr ip : addresses) {
    // An unspecified address names no host, so no route is looked up for it.
    if (ip.is_unspecified()) continue;
    // Addresses without a route are left out, so "routes" can be shorter than "peers".
    if (auto r = engine.route(ip)) routes.push_back(route_json(ip, *r));
  }
  return {{"cb", "status"},
          {"device",
           {{"virtual_ip", d.virtual_ip.to_string()},
            {"virtual_netmask", d.virtual_netmask.to_string()},
            {"virtual_gateway", d.virtual_gateway.to_string()},
            {"virtual_network", d.virtual_network.to_string()},
            {"broadcast_ip", d.broadcast_ip.to_string()},
            {"connect_server", d.connect_server.to_string()},
            {"status", handle::to_string(d.status)}}},
          {"connection_status", handle::to_string(engine.connection_status())},
          {"peers", peers},
          {"routes", routes},
          {"is_stopped", engine.is_stopped()}};
}

}  // namespace lyr::probe
