#pragma once
// The writer through which every receive handler delivers IP packets to the TUN device. A TUN
// session swaps the device in and out underneath; without one, writes fail "not tun device".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "tun_tap_device/device.hpp"
#include "tun_tap_device/write_batch.hpp"
#include "util/result.hpp"

namespace lyr::tun_tap_device {

// The engine's device-writer interface.
class DeviceWrite {
 public:
  virtual ~DeviceWrite() = default;
  // Writes one IP packet; returns the number of bytes written.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> packet) = 0;

 protected:
  DeviceWrite() = default;
  DeviceWrite(const DeviceWrite&) = default;
  DeviceWrite& operator=(const DeviceWrite&) = default;
};

// A shared slot holding at most one device. Copies share the slot.
class DeviceAdapter final : public DeviceWrite {
 public:
  DeviceAdapter() : slot_(std::make_shared<DeviceSlot>()) {}

  // With no device: a NotFound error "not tun device". The lock is held during the write, so a
  // device is never written to after `remove` has returned. While this thread has a WriteBatch
  // open, the batch holds the packet and writes it when it closes (under the same lock).
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override;
  // Puts the device into the slot; the previous session must have been stopped.
  void insert(std::shared_ptr<Device> device);
  // Takes the device out and drops this reference to it.
  void remove();
  bool has_device() const;

 private:
  std::shared_ptr<DeviceSlot> slot_;
};

}  // namespace lyr::tun_tap_device
