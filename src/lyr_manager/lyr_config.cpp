/*
 * Maps a start request to the engine's arguments and lets the engine's own check turn them into a
 * Config. Token, device name, server address and password come from the request and the device id
 * from the caller; everything else is fixed here.
 */
#include "lyr_manager/lyr_config.hpp"

#include <fmt/format.h>

namespace vek {

// Built once on first use, which C++ makes thread-safe; the reference stays valid until static
// objects are destroyed at exit.
const std::vector<std::string>& default_stun_servers() {
  static const std::vector<std::string> servers = {"stun.miwifi.com", "stun.qq.com",
                                                   "stun.chat.bilibili.com", "stun.hitv.com"};
  return servers;
}

lyr::core::ConfigArgs lyr_config_args(const StartLyrRequest& request, std::string machine_code) {
  lyr::core::ConfigArgs args;
  args.token = request.token;
  args.device_id = std::move(machine_code);
  args.name = request.device_name;
  args.server_address = fmt::format("tcp://{}:{}", request.server_ip, request.server_port);
  args.name_servers = {};
  args.stun_server = default_stun_servers();
  args.in_ips = {};
  args.out_ips = {};
  args.password = request.password;  // present even when empty
  args.mtu = std::nullopt;
  args.ip = std::nullopt;
  args.server_encrypt = true;
  args.cipher_model = lyr::cipher::CipherModel::Chacha20Poly1305;
  args.finger = false;
  args.punch_model = lyr::nat::PunchModel::All;
  args.ports = std::nullopt;
  args.first_latency = false;
  args.device_name = std::nullopt;
  args.use_channel_type = lyr::channel::UseChannelType::Relay;
  args.packet_loss_rate = std::nullopt;
  args.packet_delay = 0;
  args.compressor = lyr::compression::Compressor::Lz4;
  args.enable_traffic = false;
  args.allow_wire_guard = false;
  args.local_interface_name = std::nullopt;
  return args;
}

lyr::Result<lyr::core::Config> build_lyr_config(const StartLyrRequest& request,
                                                std::string machine_code) {
  // Nothing in the request is checked before this call, so a bad value shows up as the error
  // returned here.
  return lyr::core::Config::new_(lyr_config_args(request, std::move(machine_code)));
}

}  // namespace vek
