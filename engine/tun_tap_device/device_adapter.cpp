/*
 * Sends each packet into the calling thread's open WriteBatch or straight to the device, and swaps
 * that device under the slot mutex.
 */
#include "tun_tap_device/device_adapter.hpp"

#include <utility>

namespace lyr::tun_tap_device {

Result<std::size_t> DeviceAdapter::write(std::span<const std::uint8_t> packet) {
  if (WriteBatch* batch = WriteBatch::current()) return batch->write(slot_, packet);
  return write_now(*slot_, packet);
}

void DeviceAdapter::insert(std::shared_ptr<Device> device) {
  std::lock_guard lock(slot_->mutex);
  slot_->device = std::move(device);
}

void DeviceAdapter::remove() {
  std::shared_ptr<Device> old;
  {
    std::lock_guard lock(slot_->mutex);
    // Moving out leaves the slot null, so has_device and later writes see no device from here on.
    old = std::move(slot_->device);
  }
  // The last reference may close the device: not under the writers' lock.
}

bool DeviceAdapter::has_device() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->device != nullptr;
}

}  // namespace lyr::tun_tap_device
