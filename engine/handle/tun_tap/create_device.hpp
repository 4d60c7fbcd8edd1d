#pragma once
// Creates the TUN device for an assigned virtual address and adds its routes: broadcast,
// multicast and the external networks reached through peers. Route failures only warn; the
// device is used anyway.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "external_route/external_route.hpp"
#include "handle/callback.hpp"
#include "tun_tap_device/device.hpp"
#include "tun_tap_device/device_platform.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::tun_tap_device {

using CreatedDevice = std::variant<std::shared_ptr<Device>, handle::callback::ErrorInfo>;

namespace detail {
// `warn` receives the Warn error of each failed external route.
CreatedDevice create_device(const DeviceConfig& config, const DevicePlatform& platform,
                            const std::function<void(const handle::callback::ErrorInfo&)>& warn);
}  // namespace detail

// The new device, or a FailedToCrateDevice error for the caller to report.
template <handle::LyrCallback C>
CreatedDevice create_device(const DeviceConfig& config, const std::shared_ptr<C>& callback,
                            const DevicePlatform& platform = DevicePlatform::system()) {
  return detail::create_device(config, platform,
                               [&](const handle::callback::ErrorInfo& e) { callback->error(e); });
}

}  // namespace lyr::tun_tap_device
