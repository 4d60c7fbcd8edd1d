/*
 * Starts, watches and stops the engine session and answers queries about it. start claims the
 * right to start, then start_session builds the configuration, the callback state and the engine,
 * stores the session and polls the callback state until it connects, fails or runs out of time.
 * Creating and stopping an engine run as blocking jobs that the caller joins. Sessions are moved
 * out of their slot under session_mutex and released after the lock; no two of the three mutexes
 * are held together.
 */
#include "lyr_manager/lyr_manager.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "core/config.hpp"
#include "lyr_manager/callback_state.hpp"
#include "lyr_manager/embedded_lyr_callback.hpp"
#include "lyr_manager/lyr_config.hpp"
#include "lyr_manager/session_gate.hpp"
#include "util/log.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::lyr_manager");

StartLyrResponse start_failure(std::string message) {
  return StartLyrResponse{false, std::nullopt, std::move(message)};
}

}  // namespace

// One running engine session.
struct LyrSession {
  std::shared_ptr<LyrEngine> engine;
  std::shared_ptr<CallbackState> callback_state;
  std::optional<std::string> server_name;  // lives and ends with the session
  RepeatingTask refresh_task;
};

struct LyrManager::Shared {
  // Not owned: the Runtime given to the constructor must outlive its use here.
  Runtime* runtime;
  LyrEngineFactory factory;
  LyrManagerTimings timings;
  // One gate for all sessions of this manager, so opening a new session silences the state of the
  // one before.
  std::shared_ptr<SessionGate> gate = std::make_shared<SessionGate>();

  std::mutex session_mutex;
  std::optional<LyrSession> session;
  // Covers the time in which a start is running but no session is stored yet; without it two
  // callers could each create an engine.
  bool starting = false;  // under session_mutex

  std::mutex app_handle_mutex;
  std::shared_ptr<EventEmitter> app_handle;

  std::mutex runtime_state_mutex;
  std::optional<AppRuntimeState> runtime_state;

  std::optional<LyrSession> take_session() {
    std::lock_guard lock(session_mutex);
    // Exchange leaves the slot truly empty; a plain move would leave an engaged optional holding a
    // moved-from session.
    return std::exchange(session, std::nullopt);
  }
};

LyrManager::LyrManager(Runtime& runtime, LyrEngineFactory factory, LyrManagerTimings timings)
    : shared_(std::make_shared<Shared>()) {
  shared_->runtime = &runtime;
  shared_->factory = std::move(factory);
  shared_->timings = timings;
}

// Takes effect at the next start: a running session keeps the emitter it was given. The same holds
// for set_runtime_state.
void LyrManager::set_app_handle(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(shared_->app_handle_mutex);
  shared_->app_handle = std::move(emitter);
}

void LyrManager::set_runtime_state(AppRuntimeState state) {
  std::lock_guard lock(shared_->runtime_state_mutex);
  shared_->runtime_state = std::move(state);
}

GenericResult LyrManager::set_connected_server_name(std::string name) {
  std::lock_guard lock(shared_->session_mutex);
  if (!shared_->session) return GenericResult::failure(kNoEngineRunningText);
  shared_->session->server_name = std::move(name);
  return GenericResult::ok();
}

// Not a pure query: a session found disconnected is removed here. That call still returns its last
// record with the stop reason; the next one answers that no engine is running.
LyrInfoResponse LyrManager::get_info() {
  std::optional<LyrSession> removed;
  LyrInfoResponse record;
  {
    std::lock_guard lock(shared_->session_mutex);
    if (!shared_->session) {
      return LyrInfoResponse{false, "disconnected", {}, std::nullopt, kNoEngineRunningText};
    }
    record = shared_->session->callback_state->snapshot(shared_->session->engine.get());
    if (!record.success && record.status == "disconnected") {
      removed = std::exchange(shared_->session, std::nullopt);
    }
  }
  // Dropped outside the lock: the last engine reference tears the engine down.
  if (removed) removed->refresh_task.abort();
  return record;
}

StartLyrResponse LyrManager::start(const StartLyrRequest& request, std::string machine_code) {
  std::optional<LyrSession> stale;
  {
    std::lock_guard lock(shared_->session_mutex);
    if (shared_->starting) return start_failure(kEngineAlreadyRunningText);
    if (shared_->session) {
      // A session whose engine has ended by itself does not block a new start; it is taken out and
      // cleared away below.
      if (!shared_->session->engine->is_stopped()) {
        return start_failure(kEngineAlreadyRunningText);
      }
      stale = std::exchange(shared_->session, std::nullopt);
    }
    // Set under the same lock as the checks above, so only one of two simultaneous callers gets
    // past them.
    shared_->starting = true;
  }
  // However the start ends, an answer or an exception, the next one may go ahead.
  struct StartingReset {
    Shared& shared;
    ~StartingReset() {
      std::lock_guard lock(shared.session_mutex);
      shared.starting = false;
    }
  } reset{*shared_};
  // Done without the lock, because dropping the last engine reference tears the engine down, and
  // before the new engine is created.
  if (stale) {
    stale->refresh_task.abort();
    stale.reset();
  }
  return start_session(request, std::move(machine_code));
}

StartLyrResponse LyrManager::start_session(const StartLyrRequest& request,
                                           std::string machine_code) {
  // Comes before the CallbackState, so a rejected configuration opens no new session at the gate.
  auto config = build_lyr_config(request, std::move(machine_code));
  if (!config) {
    kLog.warn("failed to build LYR config: {}", config.error().to_string());
    return start_failure(config.error().message());
  }

  auto state = std::make_shared<CallbackState>(shared_->gate);
  {
    // The emitter and the runtime state must be in place before the engine is created, since it
    // may call back before the factory returns.
    std::lock_guard lock(shared_->app_handle_mutex);
    if (shared_->app_handle) state->set_app_handle(shared_->app_handle);
  }
  {
    std::lock_guard lock(shared_->runtime_state_mutex);
    if (shared_->runtime_state) state->set_runtime_state(*shared_->runtime_state);
  }

  auto callback = std::make_shared<EmbeddedLyrCallback>(state);
  auto joined = shared_->runtime
                    ->spawn_blocking([factory = shared_->factory, config = std::move(*config),
                                      callback = std::move(callback)]() mutable {
                      return factory(config, std::move(callback));
                    })
                    .join();
  // Two results are nested: the outer one tells whether the job could be joined, the inner one is
  // the factory's own answer.
  if (!joined) {
    auto error = std::move(joined).error().context("failed to join embedded LYR startup task");
    kLog.error("{}", error.to_string());
    return start_failure(error.message());
  }
  if (!*joined) {
    kLog.error("failed to start embedded LYR: {}", joined->error().to_string());
    return start_failure(joined->error().message());
  }
  std::shared_ptr<LyrEngine> engine = std::move(*joined).value();

  // Reports that arrived before this had no engine to ask, so their records carried no peers; the
  // emit that follows fills them in.
  state->attach_lyr(engine);
  state->emit_current_state();
  // Picks up changes that come without a report, such as new round-trip times. The task holds the
  // engine and the state until it ends: it emits once more after a stop and then returns false.
  RepeatingTask refresh =
      shared_->runtime->spawn_repeating(shared_->timings.refresh_period, [state, engine] {
        state->emit_current_state();
        return !(state->stopped() || engine->is_stopped());
      });
  std::optional<LyrSession> replaced;
  {
    // Stored before the wait below, so get_info and stop already reach the session while it is
    // connecting.
    std::lock_guard lock(shared_->session_mutex);
    replaced = std::exchange(shared_->session, LyrSession{engine, state, std::nullopt, refresh});
  }
  // Released only after the lock is gone, as this may be the last reference to an engine.
  replaced.reset();

  const auto deadline = std::chrono::steady_clock::now() + shared_->timings.start_deadline;
  for (;;) {
    // Tested first, so a success wins over an error reported earlier.
    if (state->connected()) {
      std::optional<std::string> ip = state->current_ip(engine.get());
      if (!ip) ip = engine->current_virtual_ip().to_string();
      state->emit_current_state();
      return StartLyrResponse{true, std::move(ip), std::nullopt};
    }
    if (auto fatal = state->start_error()) {
      (void)stop();
      return start_failure(std::move(*fatal));
    }
    if (state->stopped()) {
      // Read before stop(), because reports arriving during the stop can replace the reason.
      std::string reason = state->stop_reason().value_or(kEngineStoppedText);
      (void)stop();
      return start_failure(std::move(reason));
    }
    // Tested after the flags, so a connection made during the last sleep still counts even if the
    // deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)stop();
      return start_failure(kEngineConnectTimeoutText);
    }
    std::this_thread::sleep_for(shared_->timings.poll_interval);
  }
}

// The session is taken out first, so of two simultaneous calls only one stops the engine. The
// other gets an ordinary failure answer; an Error is returned only when the stop job cannot be
// joined.
lyr::Result<GenericResult> LyrManager::stop() {
  std::optional<LyrSession> session = shared_->take_session();
  if (!session) return GenericResult::failure(kNoEngineRunningText);
  auto joined = shared_->runtime
                    ->spawn_blocking([engine = session->engine, wait = shared_->timings.stop_wait] {
                      // The wait is bounded by stop_wait, and running past it does not change the
                      // answer.
                      engine->stop();
                      (void)engine->wait_timeout(wait);
                    })
                    .join();
  if (!joined) {
    // The refresh task ends by itself once it sees the engine stopped.
    return std::move(joined).error().context("failed to stop embedded LYR");
  }
  session->refresh_task.abort();
  return GenericResult::ok();
}

// Finding no engine is not an error here: it gives {true, false, none}. A stop that ran gives
// {true, true, none}, and a stop job that failed gives {false, false, message}.
KillAllLyrResponse LyrManager::kill_all() {
  auto stopped = stop();
  if (!stopped) return KillAllLyrResponse{false, false, stopped.error().message()};
  return KillAllLyrResponse{true, stopped->success, std::nullopt};
}

}  // namespace vek
