#pragma once
// Protocol and transport numbers of the overlay header (bytes 1 and 2).

#include <cstdint>

namespace lyr::protocol {

enum class Protocol : std::uint8_t {
  Service = 1,
  Error = 2,
  Control = 3,
  IpTurn = 4,
  OtherTurn = 5,
};

namespace service {
enum : std::uint8_t {
  RegistrationRequest = 1,
  RegistrationResponse = 2,
  DeviceListQuery = 3,
  PushDeviceList = 4,
  HandshakeRequest = 5,
  HandshakeResponse = 6,
  SecretHandshakeRequest = 7,
  SecretHandshakeResponse = 8,
  ClientStatusInfo = 9,
};
}

namespace error {
enum : std::uint8_t {
  TokenError = 1,
  Disconnect = 2,
  AddressExhausted = 3,
  IpAlreadyExists = 4,
  InvalidIp = 5,
  MissingSessionKey = 6,
};
}

namespace control {
enum : std::uint8_t {
  Heartbeat = 1,
  HeartbeatAck = 2,
  PunchRequest = 3,
  PunchResponse = 4,
  AddrQuery = 5,
  AddrReply = 6,
};
}

namespace ip_turn {
enum : std::uint8_t {
  Ipv4Data = 4,
  WireGuardIpv4 = 5,
  ServerBroadcast = 201,
};
}

namespace other_turn {
enum : std::uint8_t {
  PunchInfoRelay = 1,
};
}

// Starting TTL values (both nibbles) per kind of packet.
namespace ttl {
inline constexpr std::uint8_t kControl = 15;
inline constexpr std::uint8_t kIpData = 6;
inline constexpr std::uint8_t kHeartbeat = 5;
inline constexpr std::uint8_t kPunch = 1;
}  // namespace ttl

inline constexpr std::size_t kHeaderLen = 12;
// Spare bytes behind data_len that send buffers keep for the compression tail and cipher trailer.
inline constexpr std::size_t kSpareLen = 60;

}  // namespace lyr::protocol
