#pragma once
// A server's connection settings, as the config server sends them encrypted for one device and
// one time window: ChaCha20-Poly1305 (RFC 8439) under SHA-256(machine code + window number),
// the first 12 digest bytes as nonce, no associated data. The window number is the server time
// divided by the key-window length, truncated toward zero.
//
// ServerConfig holds the network token and password: it has no formatter and must never be
// logged. The key material lives only inside one decryption and is wiped after it.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "types/json_read.hpp"
#include "util/result.hpp"

namespace vek::client_workflow {

inline constexpr std::uint16_t kDefaultServerApiPort = 18080;

struct ServerConfig {
  std::string server_id;
  std::string server_name;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::uint16_t server_api_port = kDefaultServerApiPort;
  std::string token;
  std::string password;

  // The plaintext's record: object or 7-element array; server_api_port may be missing (18080).
  static lyr::Result<ServerConfig> read(const Json& value);
  bool operator==(const ServerConfig&) const = default;
};

// Test output shows where a config differs without showing its secrets.
void PrintTo(const ServerConfig& config, std::ostream* out);

// The deployment's key-window length in milliseconds (build option TESSALINE_KEY_WINDOW_MS).
std::int64_t key_window_ms();
// server_time / key_window_ms(), truncated toward zero.
std::int64_t key_window_number(std::int64_t server_time);

// The plaintext: one JSON object (or a 7-element array); server_api_port may be missing (18080).
lyr::Result<ServerConfig> read_server_config(std::string_view plaintext);

// Fails with "failed to decode encrypted config ciphertext", "failed to decode encrypted config
// auth tag", "failed to decrypt config payload" or "failed to parse decrypted server config".
lyr::Result<ServerConfig> decrypt_server_config(std::string_view machine_code,
                                                std::int64_t server_time,
                                                std::string_view encrypted_config_hex,
                                                std::string_view auth_tag_hex);

}  // namespace vek::client_workflow
