#include "tun_tap_device/write_batch.hpp"

#include <utility>

#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace lyr::tun_tap_device {

namespace {

const log::Logger kLog("lyr::tun_tap_device::write_batch");

// Made at the thread's first batch, kept for its life: the joining room is reused.
thread_local std::unique_ptr<WriteBatch> t_batch;

Error no_device() {
  return Error("not tun device", ErrorKind::NotFound);
}

}  // namespace

Result<std::size_t> write_now(const DeviceSlot& slot, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(slot.mutex);
  if (!slot.device) return no_device();
  return slot.device->write(packet);
}

void WriteBatch::open() {
  if (!t_batch) t_batch.reset(new WriteBatch());
  t_batch->depth_++;
}

void WriteBatch::close() {
  if (!t_batch || t_batch->depth_ == 0) return;
  if (--t_batch->depth_ == 0) t_batch->flush();
}

WriteBatch* WriteBatch::current() {
  return t_batch && t_batch->depth_ > 0 ? t_batch.get() : nullptr;
}

Result<std::size_t> WriteBatch::write(const std::shared_ptr<DeviceSlot>& slot,
                                      std::span<const std::uint8_t> packet) {
  if (slot != slot_) flush();
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->device) return no_device();
    if (!slot->device->takes_segmented()) return slot->device->write(packet);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (coalescer_.add(packet)) {
      slot_ = slot;
      return packet.size();
    }
    flush();  // no room: what is held goes first
  }
  return write_now(*slot, packet);  // larger than the whole room
}

void WriteBatch::flush() {
  // The slot is let go with what was held: a batch kept for the thread's life holds no device.
  const std::shared_ptr<DeviceSlot> slot = std::move(slot_);
  if (coalescer_.empty()) return;
  std::lock_guard lock(slot->mutex);
  const std::shared_ptr<Device>& device = slot->device;
  coalescer_.drain([&](std::span<const std::span<const std::uint8_t>> pieces,
                       packet::Segmentation s) {
    auto written = device ? device->write_segmented(pieces, s) : Result<std::size_t>(no_device());
    if (!written) {
      kLog.error("[{}]-tun write {}", current_thread_name(), written.error().to_string());
    }
  });
}

}  // namespace lyr::tun_tap_device
