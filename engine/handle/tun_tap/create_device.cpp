/*
 * Creates the device through the platform interface, then adds its routes by device name. The
 * result is either the device or an error for the host, and once the device has a name nothing
 * later turns it into an error. Broadcast and multicast route failures are only logged, while a
 * failed external route is also passed to the warn callback.
 */
#include "handle/tun_tap/create_device.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace lyr::tun_tap_device {

namespace {

const log::Logger kLog("lyr::tun_tap_device::create_device");

using handle::ErrorType;
using handle::callback::ErrorInfo;

const Ipv4Addr kBroadcast(0xFFFFFFFFu);
const Ipv4Addr kMulticast(0xE0000000u);
const Ipv4Addr kMulticastMask(0xF0000000u);

}  // namespace

namespace detail {

CreatedDevice create_device(const DeviceConfig& config, const DevicePlatform& platform,
                            const std::function<void(const ErrorInfo&)>& warn) {
  auto created = platform.create(config);
  if (!created) {
    return ErrorInfo::new_msg(ErrorType::FailedToCrateDevice,
                              fmt::format("create device {}", created.error().to_string()));
  }
  std::shared_ptr<Device> device = std::move(created).value();
  // A device always knows its name here; an empty one is all a platform could report instead.
  const std::string name = device->name();
  // Checked before any route is added, because each add_route call finds the device by this name.
  if (name.empty()) {
    return ErrorInfo::new_msg(ErrorType::FailedToCrateDevice,
                              "create device: the device has no name");
  }

  if (auto s = platform.add_route(name, kBroadcast, kBroadcast); !s) {
    kLog.warn("添加广播路由失败 ={}", s.error().to_string());
  }
  if (auto s = platform.add_route(name, kMulticast, kMulticastMask); !s) {
    kLog.warn("添加组播路由失败 ={}", s.error().to_string());
  }
  // One failed route does not end the loop: the remaining ones are still tried, and each failure
  // gives its own warning.
  for (const auto& route : config.external_route) {
    auto s = platform.add_route(name, route.address, route.mask);
    if (s) continue;
    const std::string text = s.error().to_string();
    kLog.warn("添加路由失败,请检查-i参数是否和现有路由冲突 ={}", text);
    warn(ErrorInfo::new_msg(
        ErrorType::Warn,
        fmt::format("警告！ 添加路由失败,请检查-i参数是否和现有路由冲突 ={}", text)));
  }
  return device;
}

}  // namespace detail

}  // namespace lyr::tun_tap_device
