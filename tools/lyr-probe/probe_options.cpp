/*
 * Turns command-line arguments into ProbeOptions with two lookup tables, one for flags that take a
 * value and one for plain switches. The loop splits an inline "=value" off an argument, finds the
 * flag and runs its setter, and the first error ends the parse. What depends on the whole command
 * line, namely the mandatory flags and the default STUN servers, is settled after the loop.
 * Setters write straight into the result, so a repeated flag overwrites the earlier value, except
 * --stun, which adds to a list.
 */
#include "probe_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <span>

namespace lyr::probe {

namespace {

// These lists drive both the check and the error text. A new name also needs a branch in
// probe_engine.cpp, where unmatched names fall back to a default.
constexpr std::array<std::string_view, 5> kCiphers = {"aes_gcm", "chacha20_poly1305", "chacha20",
                                                      "xor", "none"};
constexpr std::array<std::string_view, 3> kPolicies = {"relay", "p2p", "all"};
constexpr std::array<std::string_view, 2> kCompressors = {"lz4", "none"};

Status one_of(std::string_view flag, std::string_view value,
              std::span<const std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return ok();
  std::string list;
  // The separator is empty before the first name, so lz4 and none give "lz4, none".
  for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  return Error(fmt::format("{}: \"{}\" is not one of {}", flag, value, list),
               ErrorKind::InvalidInput);
}

std::string with_scheme(std::string_view server) {
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "tcp://" + std::string(server);
}

Status check_nonempty(std::string_view flag, const std::string& value) {
  if (!value.empty()) return ok();
  return Error(std::string(flag) + " is required", ErrorKind::InvalidInput);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<std::string>& default_stun_servers() {
  static const std::vector<std::string> servers = {
      "stun.l.google.com:19302", "stun1.l.google.com:19302", "stun2.l.google.com:19302",
      "stun.cloudflare.com:3478"};
  return servers;
}

// Choices and defaults are repeated here as plain text, so a change to the lists above has to be
// made here too.
std::string_view usage() {
  return "usage: lyr-probe --server IP:PORT --token TOKEN [options]\n"
         "  --password PASSWORD   group password (default empty)\n"
         "  --device-id ID        device identity (default lyr-probe)\n"
         "  --name NAME           device name (default lyr-probe)\n"
         "  --cipher MODEL        aes_gcm|chacha20_poly1305|chacha20|xor|none "
         "(default chacha20_poly1305)\n"
         "  --no-server-encrypt   talk to the server unencrypted\n"
         "  --finger              tag peer packets with the token's finger\n"
         "  --policy POLICY       relay|p2p|all (default relay)\n"
         "  --compressor NAME     lz4|none (default lz4)\n"
         "  --mtu N               TUN MTU (default 1420)\n"
         "  --ip A.B.C.D          virtual address to ask for\n"
         "  --stun HOST[:PORT]    STUN server, repeatable (replaces the defaults)\n"
         "  --interface NAME      network interface for the engine's sockets\n"
         "Prints one JSON line per engine callback; answers \"status\" and \"stop\" lines on\n"
         "standard input;\n"
         "stops on SIGTERM or end of input.\n";
}

Result<ProbeOptions> parse_options(const std::vector<std::string_view>& args) {
  ProbeOptions o;
  using Setter = std::function<Status(std::string_view)>;
  // The setter keeps a reference to a field of `o`, so it must not outlive this call; the tables
  // that hold it are local for that reason.
  const auto text = [](std::string& field) -> Setter {
    return [&field](std::string_view v) -> Status {
      field = v;
      return ok();
    };
  };
  // Takes the flag's name as well, for the error message. The field is assigned after the check,
  // so a refused value does not reach it.
  const auto choice = [](std::string_view flag, std::span<const std::string_view> allowed,
                         std::string& field) -> Setter {
    return [flag, allowed, &field](std::string_view v) -> Status {
      LYR_TRY(one_of(flag, v, allowed));
      field = v;
      return ok();
    };
  };
  const std::map<std::string_view, Setter, std::less<>> with_value = {
      {"--server",
       [&](std::string_view v) -> Status {
         o.server = with_scheme(v);
         return ok();
       }},
      {"--token", text(o.token)},
      {"--device-id", text(o.device_id)},
      {"--name", text(o.name)},
      {"--password", text(o.password)},
      {"--cipher", choice("--cipher", kCiphers, o.cipher)},
      {"--policy", choice("--policy", kPolicies, o.policy)},
      {"--compressor", choice("--compressor", kCompressors, o.compressor)},
      {"--mtu",
       [&](std::string_view v) -> Status {
         std::uint32_t mtu = 0;
         const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mtu);
         // The whole text must be a number: "14x" parses as 14 but stops at the x, so `end` falls
         // short. "0" parses fully and is refused by the last test, and a value too large for 32
         // bits sets `ec`.
         if (ec != std::errc() || end != v.data() + v.size() || mtu == 0) {
           return Error(fmt::format("--mtu: \"{}\" is not a positive number", v),
                        ErrorKind::InvalidInput);
         }
         o.mtu = mtu;
         return ok();
       }},
      {"--ip",
       [&](std::string_view v) -> Status {
         o.ip = Ipv4Addr::parse(v);
         if (!o.ip) {
           return Error(fmt::format("--ip: \"{}\" is not an IPv4 address", v),
                        ErrorKind::InvalidInput);
         }
         return ok();
       }},
      {"--stun",
       [&](std::string_view v) -> Status {
         // Appends, so several --stun flags add up in order.
         o.stun_servers.emplace_back(v);
         return ok();
       }},
      {"--interface",
       [&](std::string_view v) -> Status {
         o.interface = std::string(v);
         return ok();
       }},
  };
  const std::map<std::string_view, std::function<void()>, std::less<>> switches = {
      {"--no-server-encrypt", [&] { o.server_encrypt = false; }},
      {"--finger", [&] { o.finger = true; }},
      {"--help", [&] { o.help = true; }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so "--password=a=b" gives the flag "--password" and the value
    // "a=b".
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (const auto s = switches.find(flag); s != switches.end()) {
      if (inline_value) {
        return Error(fmt::format("{} takes no value", flag), ErrorKind::InvalidInput);
      }
      s->second();
      continue;
    }
    const auto v = with_value.find(flag);
    if (v == with_value.end()) {
      // Quotes the argument as typed, including any "=value" part.
      return Error(fmt::format("unknown argument \"{}\"", args[i]), ErrorKind::InvalidInput);
    }
    if (!inline_value) {
      if (i + 1 == args.size()) {
        return Error(fmt::format("{} needs a value", flag), ErrorKind::InvalidInput);
      }
      // The next argument is taken as it stands, even if it looks like a flag, and the increment
      // keeps the loop from parsing it again. In "--name --token t" the name becomes "--token" and
      // "t" is refused as unknown.
      inline_value = args[++i];
    }
    LYR_TRY(v->second(*inline_value));
  }
  // Comes before the mandatory checks so that --help works alone; an error found in the loop still
  // takes precedence.
  if (o.help) return o;
  LYR_TRY(check_nonempty("--server", o.server));
  LYR_TRY(check_nonempty("--token", o.token));
  // Filled in after the loop, since defaults present from the start would be added to by --stun
  // instead of replaced.
  if (o.stun_servers.empty()) o.stun_servers = default_stun_servers();
  return o;
}

}  // namespace lyr::probe
