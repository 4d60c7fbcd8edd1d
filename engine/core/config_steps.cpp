/*
 * Rewrites and checks the raw configuration values with plain text and integer work. The list
 * helpers edit the caller's vectors in place, while the identity check and the scheme reader
 * report bad input through their result. Config::new_ calls them in sequence and stops at the
 * first error.
 */
#include "core/config_steps.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace lyr::core {
namespace {

// inet_pton accepts only the address itself, so "::1" passes while "[::1]:53" and "::1:host" do
// not.
bool is_bare_ipv6(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool has_port_separator(std::string_view text) {
  return text.find(':') != std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts bytes, not characters: 65 two-byte UTF-8 characters make 130 bytes and are refused.
bool identity_len_ok(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentityLen;
}

}  // namespace

void complete_stun_servers(std::vector<std::string>& servers) {
  for (auto& server : servers) {
    if (!has_port_separator(server)) server += ":3478";
  }
}

void complete_name_servers(std::vector<std::string>& servers) {
  for (auto& server : servers) {
    if (is_bare_ipv6(server)) {
      server = "[" + server + "]:53";
    } else if (!has_port_separator(server)) {
      server += ":53";
    }
  }
}

Status check_identity(std::string_view token, std::string_view device_id, std::string_view name) {
  if (!identity_len_ok(token)) return Error("token too long", ErrorKind::InvalidInput);
  if (!identity_len_ok(device_id)) return Error("device_id too long", ErrorKind::InvalidInput);
  if (!identity_len_ok(name)) return Error("name too long", ErrorKind::InvalidInput);
  return ok();
}

Result<ServerAddressText> split_server_scheme(std::string_view address) {
  std::string text = ascii_lower(address);
  // Removes the prefix only when the text starts with it, and tells whether it did. The prefixes
  // are lower case, which is why the text is lowered first.
  auto strip = [&text](std::string_view prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    text.erase(0, prefix.size());
    return true;
  };
  if (strip("ws://")) return Error("Ws not supported", ErrorKind::Unsupported);
  if (strip("wss://")) return Error("Wss not supported", ErrorKind::Unsupported);
  if (strip("udp://")) return ServerAddressText{channel::ConnectProtocol::UDP, std::move(text)};
  if (strip("tcp://")) return ServerAddressText{channel::ConnectProtocol::TCP, std::move(text)};
  return ServerAddressText{channel::ConnectProtocol::UDP, std::move(text)};
}

void normalize_in_ips(std::vector<InIp>& in_ips) {
  for (auto& entry : in_ips) entry.destination &= entry.mask;
  std::stable_sort(in_ips.begin(), in_ips.end(),
                   [](const InIp& a, const InIp& b) { return a.destination > b.destination; });
}

}  // namespace lyr::core
