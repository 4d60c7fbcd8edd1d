#pragma once
// TunDeviceHelper: starts and stops the TUN sessions of one engine. A session owns a device and
// a read loop; at most one runs at a time, and the server packet handler always stops the old
// one before it creates the next device. Copies share the session slot.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "channel/context.hpp"
#include "cipher/cipher.hpp"
#include "compression/compressor.hpp"
#include "external_route/external_route.hpp"
#include "handle/current_device.hpp"
#include "handle/peer_table.hpp"
#include "handle/tun_tap/platform.hpp"
#include "tun_tap_device/device.hpp"
#include "tun_tap_device/device_adapter.hpp"
#include "tun_tap_device/device_stop.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/result.hpp"

namespace lyr::tun_tap_device {

namespace detail {
inline constexpr log::Logger kHelperLog("lyr::tun_tap_device::tun_create_helper");
// How often a stop that has not taken effect yet is repeated: the read loop may not have
// installed its stop action when the first request comes.
inline constexpr std::chrono::milliseconds kRestopPeriod{300};
}  // namespace detail

// Context is the channel context; tests put a recording one in its place.
template <class Context = channel::ChannelContext>
class TunDeviceHelper {
 public:
  static TunDeviceHelper new_(StopManager stop_manager, Context context,
                              handle::SharedCurrentDevice current_device,
                              ExternalRoute external_route, cipher::Cipher peer_cipher,
                              cipher::Cipher server_cipher, handle::SharedPeerTable peer_table,
                              compression::Compressor compressor, DeviceAdapter device_adapter) {
    auto inner = std::make_shared<Inner>(
        std::move(stop_manager), std::move(context), std::move(current_device),
        std::move(external_route), std::move(peer_cipher), std::move(server_cipher),
        std::move(peer_table), compressor, std::move(device_adapter));
    return TunDeviceHelper(std::move(inner));
  }

  // Puts the device into the adapter and starts its read loop. A thread that cannot be started
  // is the error returned; the session then counts as stopped.
  Status start(std::shared_ptr<Device> device, bool allow_wire_guard) const {
    detail::kHelperLog.info("starting tun device session");
    inner_->device_adapter.insert(device);
    DeviceStop device_stop;
    {
      std::lock_guard lock(inner_->session_mutex);
      inner_->session = device_stop;
    }
    Session session = copy_parts(std::move(device), device_stop, allow_wire_guard);
    auto started = handle::tun_tap::start(std::move(session));
    if (!started) device_stop.set_stopped();
    return started;
  }

  // Stops the running session, if any, and returns once its read loop has ended. The device is
  // out of the adapter from the start, so received packets fail "not tun device" meanwhile.
  void stop() const {
    std::lock_guard lock(inner_->session_mutex);
    if (!inner_->session) return;
    const DeviceStop device_stop = std::move(*inner_->session);
    inner_->session.reset();
    detail::kHelperLog.info("stopping current tun device session");
    inner_->device_adapter.remove();
    do {
      device_stop.stop();
    } while (!device_stop.wait_stopped(detail::kRestopPeriod));
  }

 private:
  using Session = handle::tun_tap::TunSession<Context>;

  struct Inner {
    Inner(StopManager stop_manager_, Context context_, handle::SharedCurrentDevice current_device_,
          ExternalRoute external_route_, cipher::Cipher peer_cipher_, cipher::Cipher server_cipher_,
          handle::SharedPeerTable peer_table_, compression::Compressor compressor_,
          DeviceAdapter device_adapter_)
        : stop_manager(std::move(stop_manager_)),
          context(std::move(context_)),
          current_device(std::move(current_device_)),
          external_route(std::move(external_route_)),
          peer_cipher(std::move(peer_cipher_)),
          server_cipher(std::move(server_cipher_)),
          peer_table(std::move(peer_table_)),
          compressor(compressor_),
          device_adapter(std::move(device_adapter_)) {}

    const StopManager stop_manager;
    const Context context;
    const handle::SharedCurrentDevice current_device;
    const ExternalRoute external_route;
    const cipher::Cipher peer_cipher;
    const cipher::Cipher server_cipher;
    const handle::SharedPeerTable peer_table;
    const compression::Compressor compressor;
    DeviceAdapter device_adapter;
    // Serialises the copies handed to a new read loop.
    std::mutex parts_mutex;
    // Held during the whole of `stop`, waits included.
    std::mutex session_mutex;
    std::optional<DeviceStop> session;
  };

  explicit TunDeviceHelper(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  Session copy_parts(std::shared_ptr<Device> device, const DeviceStop& device_stop,
                     bool allow_wire_guard) const {
    std::lock_guard lock(inner_->parts_mutex);
    return Session{
        inner_->stop_manager,
        inner_->current_device,
        std::move(device),
        {inner_->context, inner_->external_route, inner_->peer_cipher, inner_->server_cipher,
         inner_->peer_table, inner_->compressor, allow_wire_guard},
        device_stop};
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace lyr::tun_tap_device
