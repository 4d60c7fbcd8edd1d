#pragma once
// AddrPacket: the payload of an `AddrReply`, the public address and port a peer or the server
// saw this device's packet come from.

#include <cstdint>
#include <span>

#include "protocol/big_endian.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr {

class AddrPacket {
 public:
  static constexpr std::size_t kLen = 6;

  static Result<AddrPacket> new_(std::span<const std::uint8_t> payload) {
    if (payload.size() < kLen) return Error::invalid_data("len < 6");
    return AddrPacket(payload);
  }

  Ipv4Addr ipv4() const { return Ipv4Addr::from_octets(payload_.data()); }
  std::uint16_t port() const { return load_be16(payload_.data() + 4); }

  // Writes address and port into the first 6 bytes of an answer's payload.
  static Status write(std::span<std::uint8_t> payload, Ipv4Addr ip, std::uint16_t port) {
    if (payload.size() < kLen) return Error::invalid_data("len < 6");
    ip.write_to(payload.data());
    store_be16(payload.data() + 4, port);
    return ok();
  }

 private:
  explicit AddrPacket(std::span<const std::uint8_t> payload) : payload_(payload) {}

  std::span<const std::uint8_t> payload_;
};

}  // namespace lyr
