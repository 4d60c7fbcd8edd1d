#pragma once
// Device writes held back for the length of one receive batch of a thread (the datagrams of one
// receive call, the frames of one TCP read). With a device that takes joined writes, the TCP
// segments of one flow then leave in one write instead of one each (packet::Coalescer), the
// others in order as they came; with any other device nothing is held and every write goes out
// at once, as without a batch.
//
// The batch belongs to the thread: every DeviceAdapter::write made on it while it is open goes
// into it, from whichever handler.
//
//   WriteBatch::open();
//   for (...) handler.handle(...);   // DeviceAdapter::write holds the packets
//   WriteBatch::close();             // and here they go out
//
// A held packet is reported written at once; a write that then fails is logged when the batch
// goes out, like the failed write of a single packet ("not tun device" included).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "packet/coalesce.hpp"
#include "tun_tap_device/device.hpp"
#include "util/result.hpp"

namespace lyr::tun_tap_device {

// The shared slot of a DeviceAdapter: at most one device, swapped under the mutex, which every
// write holds.
struct DeviceSlot {
  mutable std::mutex mutex;
  std::shared_ptr<Device> device;
};

class WriteBatch {
 public:
  // Opens this thread's batch. Opens nest: only the outermost close writes.
  static void open();
  // Writes what the batch holds and closes it.
  static void close();
  // This thread's open batch, or none.
  static WriteBatch* current();

  // Holds a copy of the packet for the slot's device, or writes it at once when the device
  // takes no joined writes. "not tun device" without a device, as a write.
  Result<std::size_t> write(const std::shared_ptr<DeviceSlot>& slot,
                            std::span<const std::uint8_t> packet);
  // Writes everything held, in order.
  void flush();

 private:
  WriteBatch() = default;

  int depth_ = 0;
  std::shared_ptr<DeviceSlot> slot_;  // whose device the held packets are for
  packet::Coalescer coalescer_;
};

// Writes one packet to the slot's device under its lock.
Result<std::size_t> write_now(const DeviceSlot& slot, std::span<const std::uint8_t> packet);

}  // namespace lyr::tun_tap_device
