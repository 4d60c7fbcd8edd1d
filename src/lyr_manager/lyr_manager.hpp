#pragma once
// LyrManager: the client's single owner of the embedded engine. It holds at most one engine
// session, starts one and waits (15 s at most, polling every 100 ms) until the engine is
// registered or has failed, stops it with a bounded wait (5 s), and keeps a task that brings the
// engine state to the page every 2 seconds (sent only when it changed).
//
// A cheap-to-copy handle: every copy shares the session, the event emitter and the runtime
// state slots. start, stop and kill_all block (engine creation and stop run as blocking jobs of
// the run time) and belong on the blocking pool; get_info and set_connected_server_name do not
// wait. Each slot has its own mutex, never held across a wait nor together with another.
// Starts are one at a time: a start while another is still starting answers as if an engine
// were running. The Runtime must outlive every use of the manager.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lyr_manager/lyr_engine.hpp"
#include "runtime/event_emitter.hpp"
#include "runtime/runtime.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "types/generic_result.hpp"
#include "types/lyr_records.hpp"
#include "util/result.hpp"

namespace vek {

inline constexpr const char* kEngineAlreadyRunningText = "已有内核正在运行";
inline constexpr const char* kNoEngineRunningText = "没有正在运行的内核";
inline constexpr const char* kEngineConnectTimeoutText = "内核连接服务器超时";

struct LyrManagerTimings {
  std::chrono::milliseconds start_deadline{15000};
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds refresh_period{2000};
  std::chrono::milliseconds stop_wait{5000};
};

class LyrManager {
 public:
  explicit LyrManager(Runtime& runtime, LyrEngineFactory factory = start_embedded_lyr,
                      LyrManagerTimings timings = {});

  // Used by sessions started afterwards.
  void set_app_handle(std::shared_ptr<EventEmitter> emitter);
  void set_runtime_state(AppRuntimeState state);

  GenericResult set_connected_server_name(std::string name);
  // The running session's engine state; a session whose engine is disconnected is removed.
  LyrInfoResponse get_info();

  StartLyrResponse start(const StartLyrRequest& request, std::string machine_code);
  // Fails only when the blocking stop job could not be joined.
  lyr::Result<GenericResult> stop();
  KillAllLyrResponse kill_all();

 private:
  struct Shared;
  StartLyrResponse start_session(const StartLyrRequest& request, std::string machine_code);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vek
