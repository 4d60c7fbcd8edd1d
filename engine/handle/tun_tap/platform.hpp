#pragma once
// The read loop of one TUN session, on its own thread "tunHandlerS". It registers the stop
// listener "tun_device" (which shuts the device down, ending the blocked read), installs the
// session's stop action, and hands every packet read to the outgoing path. A loop that ends by
// itself (the device failed) stops the whole engine.

#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "channel/held_wakes.hpp"
#include "channel/send_batch.hpp"
#include "handle/current_device.hpp"
#include "handle/tun_tap/tun_handler.hpp"
#include "packet/segment_offload.hpp"
#include "tun_tap_device/device.hpp"
#include "tun_tap_device/device_stop.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/result.hpp"
#include "util/thread_name.hpp"

namespace lyr::handle::tun_tap {

inline constexpr const char* kThreadName = "tunHandlerS";
inline constexpr const char* kListenerName = "tun_device";

namespace detail {
inline constexpr log::Logger kPlatformLog("lyr::handle::tun_tap::platform");
inline constexpr log::Logger kHandlerLog("lyr::handle::tun_tap::tun_handler");

// Holds the session's Worker until either the stop action or the loop's own end takes it.
class WorkerCell {
 public:
  explicit WorkerCell(Worker worker) : worker_(std::move(worker)) {}
  std::optional<Worker> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(worker_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Worker> worker_;
};

void shut_down_device(tun_tap_device::Device& device);
}  // namespace detail

template <class Context>
struct TunSession {
  StopManager stop_manager;
  SharedCurrentDevice current_device;
  std::shared_ptr<tun_tap_device::Device> device;
  TunParts<Context> parts;
  tun_tap_device::DeviceStop device_stop;
};

namespace detail {

// The device may hand over a packet of up to 65,535 bytes whole, to be cut: the read room is a
// little larger than the packet buffer's IP area. Only such a packet ever reaches past it.
inline constexpr std::size_t kReadSlack = 16;

// A held packet's send that failed when its batch went out: logged as if it had failed at once.
inline void log_send_failure(const Error& error) {
  kPlatformLog.warn("tun/tap {}", error.to_string());
}

// One IP packet at offset 12 of `packet`'s buffer, `len` bytes.
template <class Context>
void handle_one(TunSession<Context>& session, SpanPacket& packet, SpanPacket& compressed,
                std::size_t len) {
  (void)packet.set_data_len(protocol::kHeaderLen + len);
  const CurrentDeviceInfo current = session.current_device->load();
  auto s = handle(session.parts, *session.device, packet, compressed, current);
  if (!s) kPlatformLog.warn("tun/tap {}", s.error().to_string());
}

template <class Context>
void read_packets(TunSession<Context>& session, std::optional<Error>& read_error) {
  std::vector<std::uint8_t> packet_buffer(kBufferLen + kReadSlack);
  std::vector<std::uint8_t> compressed_buffer(kBufferLen);
  std::vector<std::uint8_t> segment_buffer;  // made at the first large packet
  auto packet = SpanPacket::new_(std::span<std::uint8_t>(packet_buffer).first(kBufferLen));
  auto compressed = SpanPacket::new_(std::span<std::uint8_t>(compressed_buffer));
  const auto read_room = std::span<std::uint8_t>(packet_buffer).subspan(protocol::kHeaderLen);
  for (;;) {
    auto read = session.device->read_offloaded(read_room);
    if (!read) {
      read_error = std::move(read).error();
      return;
    }
    const auto bytes = read_room.first(read->len);
    // What one read handed over wakes each TCP writer once, after its last packet, and leaves
    // for a peer's UDP path in as few sends as the system allows.
    channel::HeldWakes held;
    channel::SendBatch sends(log_send_failure);
    if (read->segmentation.kind == packet::SegmentKind::None) {
      // A packet the system left unfinished or too long is dropped like any malformed one.
      if (read->len > kMaxIpPacketLen) continue;
      if (read->partial &&
          !packet::complete_checksum(bytes, read->partial->start, read->partial->offset)) {
        continue;
      }
      handle_one(session, *packet, *compressed, read->len);
      continue;
    }
    // Every segment is handled as the packet the system would otherwise have handed over.
    auto plan = packet::SegmentPlan::new_(bytes, read->segmentation);
    if (!plan) continue;
    if (segment_buffer.empty()) segment_buffer.resize(kBufferLen);
    auto segment = SpanPacket::new_(std::span<std::uint8_t>(segment_buffer));
    const auto segment_room = std::span<std::uint8_t>(segment_buffer).subspan(protocol::kHeaderLen);
    for (std::size_t i = 0; i < plan->count(); ++i) {
      auto len = plan->write(i, segment_room);
      if (!len) break;
      handle_one(session, *segment, *compressed, *len);
    }
  }
}
}  // namespace detail

// Runs the read loop until the device fails to read, then sets the session's stopped flag. Fails
// only when the stop listener cannot be registered (the engine is stopping); the flag is then
// the caller's to set.
template <class Context>
Status start_simple(TunSession<Context> session) {
  auto registered = session.stop_manager.add_listener(
      kListenerName, [device = session.device] { detail::shut_down_device(*device); });
  if (!registered) return std::move(registered).error();
  auto cell = std::make_shared<detail::WorkerCell>(std::move(*registered));
  // Dropping the Worker runs the listener, whose device shutdown ends the blocked read.
  session.device_stop.set_stop_action([cell] { (void)cell->take(); });

  std::optional<Error> read_error;
  detail::read_packets(session, read_error);
  detail::kPlatformLog.error("{}", read_error ? read_error->to_string() : std::string());
  // Free this thread's OpenSSL state before anyone can see the session's end: a waiter may end
  // the process while the thread is still exiting.
  OPENSSL_thread_stop();
  session.device_stop.set_stopped();
  if (auto worker = cell->take()) {
    // Nobody asked this session to stop: the device is gone, so is the engine.
    session.stop_manager.stop();
  }
  return ok();
}

// Starts the thread; fails only when it cannot be started.
template <class Context>
Status start(TunSession<Context> session) {
  try {
    std::thread([session = std::move(session)]() mutable {
      set_current_thread_name(kThreadName);
      const tun_tap_device::DeviceStop device_stop = session.device_stop;
      auto s = start_simple(std::move(session));
      if (!s) {
        detail::kHandlerLog.warn("stop:{}", s.error().to_string());
        // Last: whoever waits for the flag sees the session's end complete.
        device_stop.set_stopped();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("tunHandlerS: ") + e.what());
  }
  return ok();
}

}  // namespace lyr::handle::tun_tap
