#pragma once
// The complete description of one engine session. Built once by Config::new_ from the caller's
// raw values (ports completed, identity checked, server address resolved, routes normalised,
// local interface looked up), then copied whole by everyone who needs it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/route_table.hpp"
#include "cipher/cipher_model.hpp"
#include "compression/compressor.hpp"
#include "core/config_steps.hpp"
#include "nat/nat_types.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"
#include "util/socket.hpp"
#include "util/socket_addr.hpp"

namespace lyr::core {

// The caller's values, as given; Config::new_ completes and checks them.
struct ConfigArgs {
  std::string token;
  std::string device_id;
  std::string name;
  std::string server_address;  // "[udp://|tcp://]host:port", "txt:domain" or an address
  std::vector<std::string> name_servers;
  std::vector<std::string> stun_server;
  std::vector<InIp> in_ips;
  std::vector<OutIp> out_ips;
  std::optional<std::string> password;
  std::optional<std::uint32_t> mtu;
  std::optional<Ipv4Addr> ip;
  bool server_encrypt = false;
  cipher::CipherModel cipher_model = cipher::CipherModel::AesGcm;
  bool finger = false;
  nat::PunchModel punch_model = nat::PunchModel::All;
  std::optional<std::vector<std::uint16_t>> ports;
  bool first_latency = false;
  std::optional<std::string> device_name;
  channel::UseChannelType use_channel_type = channel::UseChannelType::All;
  std::optional<double> packet_loss_rate;
  std::uint32_t packet_delay = 0;
  compression::Compressor compressor = compression::Compressor::None;
  bool enable_traffic = false;
  bool allow_wire_guard = false;
  std::optional<std::string> local_interface_name;
};

struct Config {
  std::string token;
  std::string device_id;
  std::string name;
  SocketAddr server_address;
  std::string server_address_str;
  std::vector<std::string> name_servers;
  std::vector<std::string> stun_server;
  std::vector<InIp> in_ips;
  std::vector<OutIp> out_ips;
  std::optional<std::string> password;
  std::optional<std::uint32_t> mtu;
  channel::ConnectProtocol protocol = channel::ConnectProtocol::UDP;
  std::optional<Ipv4Addr> ip;
  bool server_encrypt = false;
  cipher::CipherModel cipher_model = cipher::CipherModel::AesGcm;
  bool finger = false;
  nat::PunchModel punch_model = nat::PunchModel::All;
  std::optional<std::vector<std::uint16_t>> ports;
  bool first_latency = false;
  std::optional<std::string> device_name;
  channel::UseChannelType use_channel_type = channel::UseChannelType::All;
  std::optional<double> packet_loss_rate;
  std::uint32_t packet_delay = 0;
  compression::Compressor compressor = compression::Compressor::None;
  bool enable_traffic = false;
  bool allow_wire_guard = false;
  std::optional<Ipv4Addr> local_ipv4;
  LocalInterface local_interface;

  // Completes and checks the caller's values. Blocks while the server name is resolved; the
  // lookup and the interface search report their own errors unchanged.
  static Result<Config> new_(ConfigArgs args);

  // The 16-byte client secret hash every registration carries; none without a password or with
  // the none model.
  std::optional<std::array<std::uint8_t, 16>> password_hash() const;

  // Every field in declaration order; the token, the device id (the host's machine credential)
  // and the password are masked.
  std::string debug_text() const;
};

}  // namespace lyr::core
