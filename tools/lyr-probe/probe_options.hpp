#pragma once
// Command line of lyr-probe. The defaults are the values the desktop client gives the engine
// (server encryption on, ChaCha20-Poly1305, no finger, relay only, LZ4); each flag changes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::probe {

struct ProbeOptions {
  std::string server;  // "tcp://IP:PORT" unless the flag carried its own scheme
  std::string token;
  std::string device_id = "lyr-probe";
  std::string name = "lyr-probe";
  std::string password;
  std::string cipher = "chacha20_poly1305";
  bool server_encrypt = true;
  bool finger = false;
  std::string policy = "relay";
  std::string compressor = "lz4";
  std::optional<std::uint32_t> mtu;
  std::optional<Ipv4Addr> ip;
  std::vector<std::string> stun_servers;
  // Interface the engine's sockets use; its IPv4 address is the LAN address peers punch at.
  std::optional<std::string> interface;
  bool help = false;
};

// The STUN servers the client configures. With the relay policy nothing is ever sent to them.
const std::vector<std::string>& default_stun_servers();

// Flags as "--flag value" or "--flag=value". --server and --token are required (unless
// --help). Errors name the flag.
Result<ProbeOptions> parse_options(const std::vector<std::string_view>& args);

std::string_view usage();

}  // namespace lyr::probe
