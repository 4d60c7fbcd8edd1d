#pragma once

#include <string_view>

namespace lyr::handle {

// The protocol version this engine speaks; the server sees it in handshakes and registrations.
inline constexpr std::string_view kEngineVersion = "1.2.16";

}  // namespace lyr::handle
