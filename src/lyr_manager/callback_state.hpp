#pragma once
// CallbackState: what one engine session reported, shared between the engine's threads (through
// EmbeddedLyrCallback) and the engine manager (its start wait, its refresh task, get_info).
//
// It turns reports into two flags (connected, stopped), a stop reason, a fatal start error and
// the assigned virtual IP, and builds the engine-state record (LyrInfoResponse). The record is
// synced into the runtime state on every emit_current_state and sent to the page as
// "lyr-state-updated" only when it differs from the last one sent.
//
// Ownership: the engine keeps the callback, which keeps this state; this state keeps only a weak
// reference to the engine, so neither keeps the other alive. A state whose session is no longer
// the newest of its SessionGate neither syncs the runtime state nor sends events; publishing
// goes through the gate one at a time, and a record built before one already published is
// dropped, so the page and the runtime state never get an older record last.
//
// Threads: any. Each slot has its own mutex, held only for that slot; the flags are sequentially
// consistent atomics so the start wait polls them without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lyr_manager/lyr_engine.hpp"
#include "lyr_manager/session_gate.hpp"
#include "runtime/event_emitter.hpp"
#include "runtime_state/app_runtime_state.hpp"
#include "types/lyr_records.hpp"

namespace vek {

inline constexpr const char* kLyrStateUpdatedEvent = "lyr-state-updated";
inline constexpr const char* kEngineStoppedText = "内核已停止";

class CallbackState {
 public:
  // A state with a gate of its own: always the current session.
  CallbackState();
  // The newest session of `gate` when created, until the gate opens the next one.
  explicit CallbackState(std::shared_ptr<SessionGate> gate);
  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;

  void attach_lyr(const std::shared_ptr<LyrEngine>& engine);
  void set_app_handle(std::shared_ptr<EventEmitter> emitter);
  void set_runtime_state(AppRuntimeState state);

  // The address kept from registration; else the engine's current address unless 0.0.0.0.
  std::optional<std::string> current_ip(const LyrEngine* engine) const;
  LyrInfoResponse snapshot(const LyrEngine* engine) const;
  void emit_current_state();

  // Reports (EmbeddedLyrCallback).
  void report_success();
  void report_register(lyr::Ipv4Addr virtual_ip);
  // `message` goes to the stop reason; `fatal` also makes it the start error. A device-creation
  // failure stays: a later success report neither clears it nor counts as connected.
  void report_error(std::string message, bool fatal, bool device_failure);
  void report_stop();

  bool connected() const { return connected_.load(); }
  bool stopped() const { return stopped_.load(); }
  std::optional<std::string> start_error() const;
  std::optional<std::string> stop_reason() const;

 private:
  template <class T>
  struct Slot {
    mutable std::mutex mutex;
    T value{};
    T get() const {
      std::lock_guard lock(mutex);
      return value;
    }
    void set(T v) {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
  };

  std::shared_ptr<SessionGate> gate_;
  std::uint64_t session_ = 0;

  Slot<std::optional<std::string>> assigned_ip_;
  Slot<std::optional<std::string>> stop_reason_;
  Slot<std::optional<std::string>> start_error_;
  Slot<std::optional<std::string>> device_failure_;
  Slot<std::shared_ptr<EventEmitter>> app_handle_;
  Slot<std::weak_ptr<LyrEngine>> engine_;
  Slot<std::optional<LyrInfoResponse>> last_emitted_;
  Slot<std::optional<AppRuntimeState>> runtime_state_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopped_{false};
};

// The peers shown: online, not this device, not a "[Service]" node; sorted by name, then by
// the address text.
std::vector<PeerDeviceResponse> collect_peer_devices(const LyrEngine& engine,
                                                     const std::optional<std::string>& own_ip);

}  // namespace vek
