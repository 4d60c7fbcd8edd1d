#pragma once
// Bodies of check_for_updates, download_update and install_update. Blocking; every outcome is
// the answer, none fails as a command.
//
// check_for_updates asks the config server at `base_url` (read from the environment at each
// check by the caller) for the latest version, updates the UpdateManager and, after a
// successful check, the runtime state's latest client version. The machine-code service and the
// runtime state are template parameters: `get_or_generate() -> lyr::Result<std::string>` and
// `set_latest_client_version(std::optional<LatestClientVersion>)`.
// install_update hands the installer to the opener and, only then, calls `start_exit` (which
// starts the shutdown as its own task and returns at once).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/opener.hpp"
#include "runtime/event_emitter.hpp"
#include "types/generic_result.hpp"
#include "types/runtime_state_records.hpp"
#include "types/update_records.hpp"
#include "update/update_check.hpp"
#include "update/update_manager.hpp"

namespace vek {

// The latest version the page shows after a check: present only for an available update.
std::optional<LatestClientVersion> response_to_latest_version(const UpdateCheckResponse& response);

template <class MachineCodes, class RuntimeState>
UpdateCheckResponse check_for_updates(UpdateManager& updates, const MachineCodes& machine_codes,
                                      RuntimeState& runtime_state, std::string_view base_url,
                                      const std::string& current_version) {
  UpdateCheckResponse response =
      update::run_update_check(updates, base_url, machine_codes.get_or_generate(), current_version);
  if (response.success)
    runtime_state.set_latest_client_version(response_to_latest_version(response));
  return response;
}

GenericResult download_update(UpdateManager& updates, EventEmitter& events);

GenericResult install_update(UpdateManager& updates, Opener& opener,
                             const std::function<void()>& start_exit);

}  // namespace vek
