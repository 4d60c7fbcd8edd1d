#pragma once
// Bodies of the engine commands. Blocking: they run on the run time's blocking pool.
//
// start_lyr: the machine code, then the engine start; a machine-code failure answers
//   `success` false with its outermost message.
// stop_lyr: the engine stop; only when it stopped a session, the connected server is forgotten
//   and the runtime state shows the disconnect. A failed stop answers its outermost message.
// kill_all_lyr: the manager's kill-all answer, unchanged.
//
// The machine-code service and the connected-server session store are template parameters so
// this header needs only their calls: `get_or_generate() -> lyr::Result<std::string>` and
// `clear()`.

#include <string>
#include <utility>

#include "lyr_manager/lyr_manager.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "types/generic_result.hpp"
#include "types/lyr_records.hpp"

namespace vek {

template <class MachineCodes>
StartLyrResponse start_lyr(LyrManager& manager, const MachineCodes& machine_codes,
                           const StartLyrRequest& request) {
  lyr::Result<std::string> code = machine_codes.get_or_generate();
  if (!code) return StartLyrResponse{false, std::nullopt, code.error().message()};
  return manager.start(request, std::move(code).value());
}

template <class SessionStore>
GenericResult stop_lyr(LyrManager& manager, SessionStore& sessions, AppRuntimeState& runtime) {
  lyr::Result<GenericResult> stopped = manager.stop();
  if (!stopped) return GenericResult::failure(stopped.error().message());
  if (stopped->success) {
    sessions.clear();
    runtime.apply_disconnect();
  }
  return std::move(stopped).value();
}

inline KillAllLyrResponse kill_all_lyr(LyrManager& manager) {
  return manager.kill_all();
}

}  // namespace vek
