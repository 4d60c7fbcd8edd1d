#pragma once
// What creating a TUN device needs of the operating system, and the settings it gets. The body
// of `DevicePlatform::system()` lives in platform/<os>/ (library lyr_platform).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "external_route/external_route.hpp"
#include "tun_tap_device/device.hpp"
#include "util/ipv4_addr.hpp"
#include "util/result.hpp"

namespace lyr::tun_tap_device {

struct DeviceConfig {
  std::vector<Ipv4Network> external_route;  // ExternalRoute::to_route
  std::optional<std::string> device_name;
  std::uint32_t mtu = 1420;
  Ipv4Addr virtual_ip;
  Ipv4Addr virtual_netmask;
  Ipv4Addr virtual_gateway;
  Ipv4Addr virtual_network;
};

// What creating a device needs of the operating system. `system()` is the real one; tests put a
// socketpair device and a recording route adder in its place.
struct DevicePlatform {
  std::function<Result<std::shared_ptr<Device>>(const DeviceConfig&)> create;
  std::function<Status(std::string_view name, Ipv4Addr destination, Ipv4Addr mask)> add_route;

  static DevicePlatform system();
};

}  // namespace lyr::tun_tap_device
