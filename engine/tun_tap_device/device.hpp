#pragma once
// The engine's view of a TUN device: bare IPv4 packets in and out, and a shutdown that makes a
// read blocked on another thread return. Platform devices and the test device implement it.
//
// A device may also offload segmentation (read_offloaded, write_segmented): the system then hands
// over a large TCP or UDP packet whole where it would have sent many MTU-sized ones, or leaves a
// transport checksum for us to finish, and takes joined TCP segments in one write. The engine
// cuts and finishes every such packet before handling it, so each packet is still handled on its
// own; a device without offloads does one packet per call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "packet/segment_offload.hpp"
#include "util/result.hpp"

namespace lyr::tun_tap_device {

// What one offloaded read handed over.
struct OffloadedRead {
  std::size_t len = 0;
  // SegmentKind::None: one packet; else a large one to cut into segments.
  packet::Segmentation segmentation;
  // One packet whose transport checksum the system left partial: the field at start + offset
  // holds the pseudo header's sum (see packet::complete_checksum).
  struct Partial {
    std::size_t start;
    std::size_t offset;
  };
  std::optional<Partial> partial;
};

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

  // As read, but with the device's offloads: `buffer` must hold 65,535 bytes, the largest packet
  // the system hands over whole. Without offloads, one read.
  virtual Result<OffloadedRead> read_offloaded(std::span<std::uint8_t> buffer) {
    LYR_TRY_ASSIGN(const std::size_t n, read(buffer));
    return OffloadedRead{n, {}, std::nullopt};
  }
  // Whether write_segmented takes joined TCP segments.
  virtual bool takes_segmented() const { return false; }
  // Writes one packet given in pieces, which the system cuts as `segmentation` says (None: one
  // packet as it is). Without offloads only one piece and no segmentation.
  virtual Result<std::size_t> write_segmented(std::span<const std::span<const std::uint8_t>> pieces,
                                              packet::Segmentation segmentation) {
    if (pieces.size() != 1 || segmentation.kind != packet::SegmentKind::None) {
      return Error("device takes no segmented writes", ErrorKind::Unsupported);
    }
    return write(pieces.front());
  }

 protected:
  Device() = default;
  Device(const Device&) = default;
  Device& operator=(const Device&) = default;
};

}  // namespace lyr::tun_tap_device
