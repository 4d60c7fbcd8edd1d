#pragma once
// HeartbeatPacket: the payload of a `Heartbeat` or `HeartbeatAck`, a 16-bit millisecond time and
// a 16-bit device-list epoch. Round-trip times are 16-bit differences of such times.

#include <cstdint>
#include <span>

#include "protocol/big_endian.hpp"
#include "util/result.hpp"

namespace lyr {

class HeartbeatPacket {
 public:
  static constexpr std::size_t kLen = 4;

  static Result<HeartbeatPacket> new_(std::span<const std::uint8_t> payload) {
    if (payload.size() < kLen) return Error::invalid_data("len < 4");
    return HeartbeatPacket(payload);
  }

  std::uint16_t time() const { return load_be16(payload_.data()); }
  std::uint16_t epoch() const { return load_be16(payload_.data() + 2); }

  static Status write(std::span<std::uint8_t> payload, std::uint16_t time, std::uint16_t epoch) {
    if (payload.size() < kLen) return Error::invalid_data("len < 4");
    store_be16(payload.data(), time);
    store_be16(payload.data() + 2, epoch);
    return ok();
  }

 private:
  explicit HeartbeatPacket(std::span<const std::uint8_t> payload) : payload_(payload) {}

  std::span<const std::uint8_t> payload_;
};

}  // namespace lyr
