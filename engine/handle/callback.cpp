/*
 * Turns the reports for the host into text. The display methods give short readable lines, while
 * the debug_text methods print every field in a struct-like form. Both forms of an error take its
 * name from to_string, and optional parts are either left out (display) or shown as absent
 * (debug_text).
 */
#include "handle/callback.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace lyr::handle {

std::string_view to_string(ErrorType type) {
  // There is no default label, so compilers that check enum switches can point out a newly added
  // enumerator. The return after the switch covers values outside the enumerators, such as 9 cast
  // to ErrorType.
  switch (type) {
    case ErrorType::TokenError:
      return "TokenError";
    case ErrorType::Disconnect:
      return "Disconnect";
    case ErrorType::AddressExhausted:
      return "AddressExhausted";
    case ErrorType::IpAlreadyExists:
      return "IpAlreadyExists";
    case ErrorType::InvalidIp:
      return "InvalidIp";
    case ErrorType::LocalIpExists:
      return "LocalIpExists";
    case ErrorType::FailedToCrateDevice:
      return "FailedToCrateDevice";
    case ErrorType::Warn:
      return "Warn";
    case ErrorType::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

namespace callback {

std::string HandshakeInfo::display() const {
  // Without a fingerprint the line says no_secret; this test also guards the dereference below.
  if (!finger) return fmt::format("no_secret server version={}", version);
  return fmt::format("finger={} ,server version={}", *finger, version);
}

std::string HandshakeInfo::debug_text() const {
  // Only the presence of the key is shown, never its contents.
  return fmt::format("HandshakeInfo {{ public_key: {}, finger: {}, version: {} }}",
                     public_key ? "Some(RsaCipher)" : "None", debug_optional_text(finger),
                     debug_quote(version));
}

std::string RegisterInfo::debug_text() const {
  return fmt::format("RegisterInfo {{ virtual_ip: {}, virtual_netmask: {}, virtual_gateway: {} }}",
                     virtual_ip, virtual_netmask, virtual_gateway);
}

std::string DeviceInfo::display() const {
  return fmt::format("name={} ,version={}", name, version);
}

std::string DeviceInfo::debug_text() const {
  return fmt::format("DeviceInfo {{ name: {}, version: {} }}", debug_quote(name),
                     debug_quote(version));
}

std::string ConnectInfo::display() const {
  return fmt::format("count={} ,address={}", count, address);
}

std::string ConnectInfo::debug_text() const {
  return fmt::format("ConnectInfo {{ count: {}, address: {} }}", count, address);
}

std::string ErrorInfo::display() const {
  // Each part ends in its own space and the optional ones start with a comma, so a bare Disconnect
  // gives "ErrorType=Disconnect " with the trailing space.
  std::string out = fmt::format("ErrorType={} ", to_string(code));
  if (msg) out += fmt::format(",msg={} ", debug_quote(*msg));
  if (source) out += fmt::format(",source={} ", source->to_string());
  return out;
}

std::string ErrorInfo::debug_text() const {
  return fmt::format("ErrorInfo {{ code: {}, msg: {}, source: {} }}", to_string(code),
                     debug_optional_text(msg),
                     source ? fmt::format("Some({})", source->to_string()) : std::string("None"));
}

}  // namespace callback
}  // namespace lyr::handle
