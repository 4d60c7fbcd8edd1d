#pragma once
// The engine configuration of one start, the way the desktop client always sets it: relay only,
// ChaCha20-Poly1305 with the request's password, LZ4, encrypted server link, TCP to
// "tcp://{serverIp}:{serverPort}", the machine code as the device id.

#include <string>
#include <vector>

#include "core/config.hpp"
#include "types/lyr_records.hpp"
#include "util/result.hpp"

namespace vek {

// Host names without a port (the engine appends 3478). Not contacted while the channel policy
// is relay only.
const std::vector<std::string>& default_stun_servers();

// The arguments handed to the engine's configuration check.
lyr::core::ConfigArgs lyr_config_args(const StartLyrRequest& request, std::string machine_code);

// The checked configuration, or the engine's validation error unchanged.
lyr::Result<lyr::core::Config> build_lyr_config(const StartLyrRequest& request,
                                                std::string machine_code);

}  // namespace vek
