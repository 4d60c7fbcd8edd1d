#pragma once
// What the server handler needs of the TUN session manager: stop the running read session and
// start one on a new device.

#include <concepts>
#include <memory>

#include "tun_tap_device/device.hpp"
#include "util/result.hpp"

namespace lyr::handle::recv_data {

template <class T>
concept TunSession = std::copyable<T> &&
    requires(T& t, std::shared_ptr<tun_tap_device::Device> device, bool wg) {
  { t.start(device, wg) } -> std::same_as<Status>;
  t.stop();
};

}  // namespace lyr::handle::recv_data
