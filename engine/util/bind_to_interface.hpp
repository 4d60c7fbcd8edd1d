#pragma once
// Ties a socket's IPv4 traffic to one network interface, so it leaves there whatever the routes
// say. The body for each system is in platform/<os>/engine_os/.

#include <cstdint>

#include "util/result.hpp"

namespace lyr {

// `index` is the interface index (not 0). Errors name the system's option.
Status bind_to_interface_v4(int fd, std::uint32_t index);

}  // namespace lyr
