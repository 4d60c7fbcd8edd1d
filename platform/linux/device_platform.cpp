// The Linux body of the engine's device platform: the TUN device and `ip route`.
#include "tun_tap_device/device_platform.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/linux/tun_device.hpp"

namespace lyr::tun_tap_device {

namespace {

// The offloads are on unless LYR_TUN_OFFLOAD is "off": the way to run the one-packet-per-call
// path on a kernel that has them.
bool offload_wanted() {
  const char* setting = std::getenv("LYR_TUN_OFFLOAD");
  return setting == nullptr || std::string_view(setting) != "off";
}

Result<std::shared_ptr<Device>> create_system_device(const DeviceConfig& config) {
  if (config.mtu > std::numeric_limits<std::uint16_t>::max()) {
    return Error(fmt::format("mtu {} out of range", config.mtu), ErrorKind::InvalidInput);
  }
  platform::TunConfig tun{config.virtual_ip, config.virtual_netmask, config.device_name,
                          static_cast<std::uint16_t>(config.mtu), offload_wanted()};
  LYR_TRY_ASSIGN(auto device, platform::TunDevice::create(tun));
  return std::shared_ptr<Device>(std::move(device));
}

}  // namespace

DevicePlatform DevicePlatform::system() {
  return DevicePlatform{create_system_device, platform::add_route};
}

}  // namespace lyr::tun_tap_device
