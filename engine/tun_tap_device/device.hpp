#pragma once
// The engine's view of a TUN device: bare IPv4 packets in and out, and a shutdown that makes a
// read blocked on another thread return. Platform devices and the test device implement it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.hpp"

namespace lyr::tun_tap_device {

class Device {
 public:
  virtual ~Device() = default;

  // The interface name the system gave the device.
  virtual const std::string& name() const = 0;
  // Blocks until one packet is there and copies it into `buffer`; returns its length. Fails once
  // the device is shut down (also when the read was already waiting) or on a device error.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Writes one packet; returns the number of bytes written.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> packet) = 0;
  // Makes every current and later read fail. Idempotent and callable from any thread.
  virtual Status shutdown() = 0;

 protected:
  Device() = default;
  Device(const Device&) = default;
  Device& operator=(const Device&) = default;
};

}  // namespace lyr::tun_tap_device
