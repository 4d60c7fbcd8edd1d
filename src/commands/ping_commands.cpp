/*
 * Hands the address to the ping module and returns its answer.
 */
#include "commands/ping_commands.hpp"

namespace vek {

PingResponse ping_server(const std::string& server_ip) {
  return ping::ping_host(server_ip);
}

}  // namespace vek
