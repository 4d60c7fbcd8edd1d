#pragma once
// What the engine reports to its host. The host's type is bound at compile time: every engine
// component that reports is a template over a type satisfying `LyrCallback`.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handle/peer_table.hpp"
#include "util/error.hpp"
#include "util/ipv4_addr.hpp"
#include "util/socket_addr.hpp"

namespace lyr::cipher {
class RsaCipher;
}

namespace lyr::handle {

enum class ErrorType : std::uint8_t {
  TokenError = 0,
  Disconnect = 1,
  AddressExhausted = 2,
  IpAlreadyExists = 3,
  InvalidIp = 4,
  LocalIpExists = 5,
  FailedToCrateDevice = 6,
  Warn = 7,
  Unknown = 8,
};
std::string_view to_string(ErrorType type);

namespace callback {

struct HandshakeInfo {
  std::shared_ptr<const cipher::RsaCipher> public_key;  // null: none
  std::optional<std::string> finger;
  std::string version;

  std::string display() const;
  std::string debug_text() const;
};

struct RegisterInfo {
  Ipv4Addr virtual_ip;
  Ipv4Addr virtual_netmask;
  Ipv4Addr virtual_gateway;

  std::string debug_text() const;
};

// The TUN device that was created (not the device-list message of the same name).
struct DeviceInfo {
  std::string name;
  std::string version;

  std::string display() const;
  std::string debug_text() const;
};

struct ConnectInfo {
  std::uint64_t count = 0;
  SocketAddr address;

  std::string display() const;
  std::string debug_text() const;
};

struct ErrorInfo {
  ErrorType code = ErrorType::Unknown;
  std::optional<std::string> msg;
  std::optional<Error> source;

  static ErrorInfo new_(ErrorType code) { return ErrorInfo{code, std::nullopt, std::nullopt}; }
  static ErrorInfo new_msg(ErrorType code, std::string msg) {
    return ErrorInfo{code, std::move(msg), std::nullopt};
  }
  std::string display() const;
  std::string debug_text() const;
};

}  // namespace callback

// The host's side. `register_` stands for the register report (`register` is a keyword).
template <class C>
concept LyrCallback = requires(C& c, const callback::DeviceInfo& device,
                               const callback::ConnectInfo& connect,
                               const callback::HandshakeInfo& handshake,
                               const callback::RegisterInfo& reg, const callback::ErrorInfo& error,
                               const std::vector<PeerClientInfo>& peers) {
  c.success();
  c.create_tun(device);
  c.connect(connect);
  { c.handshake(handshake) } -> std::convertible_to<bool>;
  { c.register_(reg) } -> std::convertible_to<bool>;
  c.error(error);
  c.peer_client_list(peers);
  c.stop();
};

}  // namespace lyr::handle
