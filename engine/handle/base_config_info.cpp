/*
 * Renders the configuration record as one line of text for diagnostics, with secrets replaced by a
 * mask.
 */
#include "handle/base_config_info.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace lyr::handle {

std::string BaseConfigInfo::debug_text() const {
  std::string servers = "[";
  for (std::size_t i = 0; i < name_servers.size(); ++i) {
    if (i) servers += ", ";
    servers += debug_quote(name_servers[i]);
  }
  servers += "]";
  // Arguments are matched to placeholders by position, so a new field needs both in the same
  // place. An absent hash prints None and a present one the mask, which shows whether it is set.
  return fmt::format(
      "BaseConfigInfo {{ name: {}, token: {}, ip: {}, client_secret_hash: {}, server_secret: {}, "
      "device_id: {}, server_addr: {}, name_servers: {}, mtu: {}, device_name: {}, "
      "allow_wire_guard: {}, default_interface: {} }}",
      debug_quote(name), kSecretMask, debug_optional(ip),
      client_secret_hash ? std::string(kSecretMask) : std::string("None"), server_secret,
      kSecretMask, debug_quote(server_addr), servers, mtu, debug_optional_text(device_name),
      allow_wire_guard, default_interface.to_string());
}

}  // namespace lyr::handle
