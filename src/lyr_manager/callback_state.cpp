/*
 * Gathers what the engine reports into slots and flags, and derives from them the record shown to
 * the page. Each report stores its facts first and then calls emit_current_state, which takes a
 * gate ticket, copies the slots, builds a snapshot and publishes it through the gate. The slots
 * are locked one after another, so a snapshot is not a single atomic view; the ticket taken
 * beforehand lets the gate order competing records.
 */
#include "lyr_manager/callback_state.hpp"

#include <algorithm>
#include <exception>

#include "types/json_write.hpp"
#include "util/log.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::lyr_manager");

// Compared byte for byte at the very start of the name: "[Service]a" is hidden, "[service]a" is
// shown.
constexpr std::string_view kServiceNodePrefix = "[Service]";
constexpr const char* kRouteUnknownText = "检测中";

}  // namespace

CallbackState::CallbackState() : CallbackState(std::make_shared<SessionGate>()) {}

// gate_ is declared before session_, so it is already set when open_next() runs; the parameter has
// been moved from by then.
CallbackState::CallbackState(std::shared_ptr<SessionGate> gate)
    : gate_(std::move(gate)), session_(gate_->open_next()) {}

void CallbackState::attach_lyr(const std::shared_ptr<LyrEngine>& engine) {
  engine_.set(engine);
}

void CallbackState::set_app_handle(std::shared_ptr<EventEmitter> emitter) {
  app_handle_.set(std::move(emitter));
}

void CallbackState::set_runtime_state(AppRuntimeState state) {
  runtime_state_.set(std::move(state));
}

std::optional<std::string> CallbackState::current_ip(const LyrEngine* engine) const {
  if (auto assigned = assigned_ip_.get()) return assigned;
  if (engine) {
    const lyr::Ipv4Addr ip = engine->current_virtual_ip();
    if (!ip.is_unspecified()) return ip.to_string();
  }
  return std::nullopt;
}

LyrInfoResponse CallbackState::snapshot(const LyrEngine* engine) const {
  std::optional<std::string> ip = current_ip(engine);
  // Moves ip into the record, so it may run only once per snapshot; both uses return at once.
  const auto disconnected = [&] {
    return LyrInfoResponse{
        false, "disconnected", {}, std::move(ip), stop_reason_.get().value_or(kEngineStoppedText)};
  };
  // Tested before the engine pointer, so a session that reported its stop reads as disconnected
  // even when its engine is already gone.
  if (stopped_.load()) return disconnected();
  // Without an engine (not attached yet, or the weak reference has expired) and without a stop
  // report, the session counts as still starting.
  if (!engine) return LyrInfoResponse{true, "connecting", {}, std::move(ip), std::nullopt};
  if (engine->is_stopped()) return disconnected();
  const std::string status = engine->is_connected() ? "connected" : "connecting";
  auto peers = collect_peer_devices(*engine, ip);
  return LyrInfoResponse{true, status, std::move(peers), std::move(ip), std::nullopt};
}

void CallbackState::emit_current_state() {
  // Before anything the record is built from is read: see SessionGate.
  const std::uint64_t ticket = gate_->ticket();
  const std::shared_ptr<EventEmitter> emitter = app_handle_.get();
  std::optional<AppRuntimeState> runtime_state = runtime_state_.get();
  // Holds the engine until this call returns, so it cannot vanish while the snapshot queries it.
  const std::shared_ptr<LyrEngine> engine = engine_.get().lock();
  const LyrInfoResponse record = snapshot(engine.get());

  gate_->publish_if_current(session_, ticket, [&] {
    // Must stand before the duplicate check: the return there leaves the whole lambda and would
    // skip the sync.
    if (runtime_state) runtime_state->sync_from_lyr_state(record);
    {
      std::lock_guard lock(last_emitted_.mutex);
      if (last_emitted_.value == record) return;
      last_emitted_.value = record;
    }
    if (!emitter) return;
    // A failed event is only logged; the runtime state is already synced, and the reporting thread
    // goes on.
    try {
      emitter->emit(kLyrStateUpdatedEvent, Json(record));
    } catch (const std::exception& e) {
      kLog.debug("failed to emit LYR state update: {}", e.what());
    }
  });
}

void CallbackState::report_success() {
  if (auto failure = device_failure_.get()) {
    // Registered, but without a TUN device nothing can flow: the start must fail.
    stop_reason_.set(failure);
    // The start wait polls this slot and ends the start with its text.
    start_error_.set(failure);
  } else {
    connected_.store(true);
    stopped_.store(false);
    stop_reason_.set(std::nullopt);
    start_error_.set(std::nullopt);
  }
  emit_current_state();
}

void CallbackState::report_register(lyr::Ipv4Addr virtual_ip) {
  stopped_.store(false);
  assigned_ip_.set(virtual_ip.to_string());
  emit_current_state();
}

void CallbackState::report_error(std::string message, bool fatal, bool device_failure) {
  if (device_failure) device_failure_.set(message);
  // Copied, because the next line may move the message away.
  stop_reason_.set(message);
  if (fatal) start_error_.set(std::move(message));
  emit_current_state();
}

void CallbackState::report_stop() {
  stopped_.store(true);
  emit_current_state();
}

std::optional<std::string> CallbackState::start_error() const {
  return start_error_.get();
}

std::optional<std::string> CallbackState::stop_reason() const {
  return stop_reason_.get();
}

std::vector<PeerDeviceResponse> collect_peer_devices(const LyrEngine& engine,
                                                     const std::optional<std::string>& own_ip) {
  // Without an own address no peer is taken for this device. Addresses are compared parsed, not as
  // text.
  const std::optional<lyr::Ipv4Addr> own =
      own_ip ? lyr::Ipv4Addr::parse(*own_ip) : std::optional<lyr::Ipv4Addr>();
  std::vector<PeerDeviceResponse> peers;
  for (const EnginePeer& peer : engine.device_list()) {
    if (!peer.online || (own && *own == peer.virtual_ip)) continue;
    if (peer.name.compare(0, kServiceNodePrefix.size(), kServiceNodePrefix) == 0) continue;
    const std::optional<std::int64_t> rt = engine.route_rt(peer.virtual_ip);
    // A time of 12 becomes "12" and 0 becomes "0"; no route or a negative time gives the
    // placeholder text.
    std::string ping = rt && *rt >= 0 ? std::to_string(*rt) : kRouteUnknownText;
    peers.push_back({peer.name, peer.virtual_ip.to_string(), std::move(ping)});
  }
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
    if (a.device_name != b.device_name) return a.device_name < b.device_name;
    return a.ip < b.ip;
  });
  return peers;
}

}  // namespace vek
