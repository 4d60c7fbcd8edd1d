#pragma once
// From the probe's options to a running engine, and the engine's state as one JSON line.

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/lyr.hpp"
#include "probe_callback.hpp"
#include "probe_options.hpp"

namespace lyr::probe {

using ProbeLyr = core::Lyr<ProbeCallback>;

// The configuration exactly as the desktop client builds it, with the probe's changes.
core::ConfigArgs config_args(const ProbeOptions& options);

// {"cb":"status","device":{...},"peers":[...],"routes":[...],"is_stopped":...}
nlohmann::ordered_json status_json(const core::LyrInner<ProbeCallback>& engine);

}  // namespace lyr::probe
