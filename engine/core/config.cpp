/*
 * Turns the caller's raw values into a finished Config, and derives two things from a finished
 * one: the client secret hash and a masked text for the log. Config::new_ is a chain in which
 * later steps read what earlier ones wrote, and the first step that fails returns its error, so
 * the Config it returns has passed all of them. The name lookup depends on two earlier steps: the
 * name servers must have their ports and the address must have lost its scheme.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include <span>

#include "cipher/sha256.hpp"
#include "cipher/simple_hash.hpp"
#include "util/address_choose.hpp"
#include "util/debug_text.hpp"
#include "util/dns_query_all.hpp"
#include "util/log.hpp"

namespace lyr::core {
namespace {

const log::Logger kLog("lyr::core");

// The span borrows the text's memory, so the string behind it must outlive the use of the result.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The second half of a 32-byte digest.
std::array<std::uint8_t, 16> second_half(const std::array<std::uint8_t, 32>& digest) {
  std::array<std::uint8_t, 16> out{};
  std::copy(digest.begin() + 16, digest.end(), out.begin());
  return out;
}

// item_text supplies the text of one item; the separator goes before each item but the first.
// Ports 80 and 443 become "[80, 443]", and an empty list becomes "[]".
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F item_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += item_text(items[i]);
  }
  return out + "]";
}

std::string debug_texts(const std::vector<std::string>& texts) {
  return debug_list(texts, [](const std::string& t) { return debug_quote(t); });
}

}  // namespace

Result<Config> Config::new_(ConfigArgs args) {
  // Both lists are completed in place before anything reads them, because dns_query_all below is
  // handed these same name servers.
  complete_stun_servers(args.stun_server);
  complete_name_servers(args.name_servers);
  LYR_TRY(check_identity(args.token, args.device_id, args.name));
  LYR_TRY_ASSIGN(auto address, split_server_scheme(args.server_address));

  // The lookup is never tied to the chosen local interface.
  LYR_TRY_ASSIGN(auto candidates, dns_query_all(address.text, args.name_servers, LocalInterface{}));
  LYR_TRY_ASSIGN(auto server_address, choose_server_address(std::move(candidates)));

  normalize_in_ips(args.in_ips);

  // Stays empty when no interface was named. LyrInner::new_device0 then looks for a local address
  // itself and passes the NAT tester a flag that says none was configured.
  std::optional<Ipv4Addr> local_ipv4;
  LocalInterface local_interface;
  if (args.local_interface_name) {
    LYR_TRY_ASSIGN(auto found, get_interface(*args.local_interface_name));
    local_interface = found.first;
    local_ipv4 = found.second;
    kLog.info("default_interface = {} local_ip= {}", local_interface, found.second);
  }

  // The initialisers must keep the declaration order of Config. Moving address.text out leaves
  // address.protocol intact, so reading it further down is fine.
  return Config{
      .token = std::move(args.token),
      .device_id = std::move(args.device_id),
      .name = std::move(args.name),
      .server_address = server_address,
      .server_address_str = std::move(address.text),
      .name_servers = std::move(args.name_servers),
      .stun_server = std::move(args.stun_server),
      .in_ips = std::move(args.in_ips),
      .out_ips = std::move(args.out_ips),
      .password = std::move(args.password),
      .mtu = args.mtu,
      .protocol = address.protocol,
      .ip = args.ip,
      .server_encrypt = args.server_encrypt,
      .cipher_model = args.cipher_model,
      .finger = args.finger,
      .punch_model = args.punch_model,
      .ports = std::move(args.ports),
      .first_latency = args.first_latency,
      .device_name = std::move(args.device_name),
      .use_channel_type = args.use_channel_type,
      .packet_loss_rate = args.packet_loss_rate,
      .packet_delay = args.packet_delay,
      .compressor = args.compressor,
      .enable_traffic = args.enable_traffic,
      .allow_wire_guard = args.allow_wire_guard,
      .local_ipv4 = local_ipv4,
      .local_interface = local_interface,
  };
}

// Password and token both enter the hash, so the same password under another token gives another
// value. The result is bytes 16 to 31 of a 32-byte digest.
std::optional<std::array<std::uint8_t, 16>> Config::password_hash() const {
  if (!password) return std::nullopt;
  switch (cipher_model) {
    // Hashes one joined text: password "abc" with token "t1" gives the input "Xorabct1".
    case cipher::CipherModel::Xor: {
      const std::string input = "Xor" + *password + token;
      return second_half(cipher::simple_hash(bytes_of(input)));
    }
    case cipher::CipherModel::None:
      return std::nullopt;
    // The model's name is hashed first, so the same password and token give different hashes under
    // models with different names.
    default:
      return second_half(cipher::sha256(
          {bytes_of(cipher::to_string(cipher_model)), bytes_of(*password), bytes_of(token)}));
  }
}

// Arguments match the placeholders by position, so a new field needs its placeholder and its
// argument at the same place in both lists. Secret fields pass kSecretMask in place of their
// value.
std::string Config::debug_text() const {
  const auto in_ips_text = debug_list(in_ips, [](const InIp& r) {
    return fmt::format("({}, {}, {})", r.destination, r.mask, r.next_hop);
  });
  const auto out_ips_text = debug_list(
      out_ips, [](const OutIp& r) { return fmt::format("({}, {})", r.network, r.mask); });
  // Absent ports print as None, while a configured but empty list prints as Some([]).
  const auto ports_text =
      ports ? fmt::format("Some({})",
                          debug_list(*ports, [](std::uint16_t p) { return std::to_string(p); }))
            : std::string("None");
  return fmt::format(
      "Config {{ token: {}, device_id: {}, name: {}, server_address: {}, server_address_str: {}, "
      "name_servers: {}, stun_server: {}, in_ips: {}, out_ips: {}, password: {}, mtu: {}, "
      "protocol: {}, ip: {}, server_encrypt: {}, cipher_model: {:?}, finger: {}, punch_model: {}, "
      "ports: {}, first_latency: {}, device_name: {}, use_channel_type: {}, "
      "packet_loss_rate: {}, packet_delay: {}, compressor: {}, enable_traffic: {}, "
      "allow_wire_guard: {}, local_ipv4: {}, local_interface: {} }}",
      kSecretMask, kSecretMask, debug_quote(name), server_address, debug_quote(server_address_str),
      debug_texts(name_servers), debug_texts(stun_server), in_ips_text, out_ips_text, kSecretMask,
      debug_optional(mtu), channel::to_string(protocol), debug_optional(ip), server_encrypt,
      cipher_model, finger, punch_model, ports_text, first_latency,
      debug_optional_text(device_name), channel::to_string(use_channel_type),
      debug_optional(packet_loss_rate), packet_delay, compressor, enable_traffic, allow_wire_guard,
      debug_optional(local_ipv4), local_interface);
}

}  // namespace lyr::core
