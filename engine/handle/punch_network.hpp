#pragma once
// What a punch job reads of the device cell: the virtual network and netmask, nothing more.

#include <utility>

#include "channel/punch.hpp"
#include "handle/current_device.hpp"

namespace lyr::handle {

inline channel::OwnNetworkSource own_network_of(SharedCurrentDevice current) {
  return [current = std::move(current)] {
    const CurrentDeviceInfo own = current->load();
    return channel::OwnNetwork{own.virtual_network, own.virtual_netmask};
  };
}

}  // namespace lyr::handle
