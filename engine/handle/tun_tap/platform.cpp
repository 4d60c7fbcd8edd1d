/*
 * Shuts the TUN device down for the stop listener; a failure is logged, not returned.
 */
#include "handle/tun_tap/platform.hpp"

namespace lyr::handle::tun_tap::detail {

void shut_down_device(tun_tap_device::Device& device) {
  kPlatformLog.info("received tun device shutdown request");
  if (auto s = device.shutdown(); !s) kPlatformLog.warn("{}", s.error().to_string());
}

}  // namespace lyr::handle::tun_tap::detail
