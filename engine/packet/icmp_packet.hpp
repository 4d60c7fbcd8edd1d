#pragma once
// IcmpPacket: a view over the ICMP message (RFC 792) that is the payload of an IPv4 packet:
// type, code, checksum, then the rest. Byte as for IpV4Packet.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "packet/checksum.hpp"
#include "protocol/big_endian.hpp"
#include "util/result.hpp"

namespace lyr::packet {

// Numbered in order of the ICMP type they stand for; every type not listed is Unknown.
enum class IcmpKind : std::uint8_t {
  EchoReply = 0,               // type 0
  DestinationUnreachable = 1,  // 3
  SourceQuench = 2,            // 4
  Redirect = 3,                // 5
  EchoRequest = 4,             // 8
  RouterAdvertisement = 5,     // 9
  RouterSolicitation = 6,      // 10
  TimeExceeded = 7,            // 11
  ParameterProblem = 8,        // 12
  Timestamp = 9,               // 13
  TimestampReply = 10,         // 14
  InformationRequest = 11,     // 15
  InformationReply = 12,       // 16
  AddressMaskRequest = 13,     // 17
  AddressMaskReply = 14,       // 18
  Traceroute = 15,             // 30
  Unknown = 16,
};

constexpr IcmpKind icmp_kind(std::uint8_t type) {
  switch (type) {
    case 0:
      return IcmpKind::EchoReply;
    case 3:
      return IcmpKind::DestinationUnreachable;
    case 4:
      return IcmpKind::SourceQuench;
    case 5:
      return IcmpKind::Redirect;
    case 30:
      return IcmpKind::Traceroute;
    default:
      break;
  }
  // Types 8 to 18 map in one run.
  if (type >= 8 && type <= 18) return static_cast<IcmpKind>(type - 8 + 4);
  return IcmpKind::Unknown;
}

template <class Byte = std::uint8_t>
class IcmpPacket {
  static_assert(std::is_same_v<std::remove_const_t<Byte>, std::uint8_t>);
  static constexpr bool kMutable = !std::is_const_v<Byte>;

 public:
  static constexpr std::size_t kHeaderLen = 8;

  // Over the IPv4 payload; fewer than 8 bytes is invalid data.
  static Result<IcmpPacket> new_(std::span<Byte> bytes) {
    if (bytes.size() < kHeaderLen) {
      return Error::invalid_data(std::string(to_string(ErrorKind::InvalidData)));
    }
    return IcmpPacket(bytes);
  }

  std::uint8_t icmp_type() const { return bytes_[0]; }
  std::uint8_t code() const { return bytes_[1]; }
  std::uint16_t checksum() const { return load_be16(bytes_.data() + 2); }
  IcmpKind kind() const { return icmp_kind(bytes_[0]); }
  std::span<const std::uint8_t> buffer() const { return bytes_; }

  void set_type(std::uint8_t type) requires kMutable { bytes_[0] = type; }
  // Checksum over the whole message, with the checksum field zeroed first.
  void update_checksum() requires kMutable {
    store_be16(bytes_.data() + 2, 0);
    store_be16(bytes_.data() + 2, cal_checksum(bytes_));
  }

 private:
  explicit IcmpPacket(std::span<Byte> bytes) : bytes_(bytes) {}

  std::span<Byte> bytes_;
};

}  // namespace lyr::packet
