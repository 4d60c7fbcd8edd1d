/*
 * Passes engine reports on to the session's CallbackState or the log, and words engine errors for
 * the user. Every callback body runs inside guarded, which keeps a per-thread nesting count and
 * turns exceptions into log lines. in_engine_callback reads that count, so the engine's owner can
 * tell when it is being destroyed on an engine thread. An error code goes through two separate
 * switches, one for its text and one for whether it ends a start; a new code needs a place in
 * both.
 */
#include "lyr_manager/embedded_lyr_callback.hpp"

#include <exception>

#include "util/log.hpp"

namespace vek {
namespace {

using lyr::handle::ErrorType;
namespace cb = lyr::handle::callback;

const lyr::log::Logger kLog("vek_desk_client_lib::lyr_manager");

// A count rather than a flag: if one callback runs inside another, it goes 1, 2, 1, and the thread
// stays marked until the outer one ends.
thread_local int callback_depth = 0;

// Marks the thread as an engine thread for the call; no exception leaves the engine's callback.
template <class F>
auto guarded(const char* what, F&& body) -> decltype(body()) {
  ++callback_depth;
  // Declared outside the try block, so the thread is still marked while a handler logs, and the
  // count drops on every way out.
  struct Leave {
    ~Leave() { --callback_depth; }
  } leave;
  try {
    return body();
  } catch (const std::exception& e) {
    kLog.error("{} callback failed: {}", what, e.what());
  } catch (...) {
    kLog.error("{} callback failed", what);
  }
  // A bool callback that threw answers true, the same answer handshake and register_ give
  // normally; void callbacks return nothing.
  if constexpr (!std::is_void_v<decltype(body())>) return true;
}

// Changes only A to Z, whatever the locale; the bytes of UTF-8 text beyond ASCII stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string device_creation_message(const std::optional<std::string>& msg) {
  const std::string text = ascii_lower(msg.value_or(""));
  // The needles must be in lower case, since the text has been lowered. This test comes first, so
  // a message that matches both lists gets the DLL text.
  if (contains_any(text, {"loadlibraryexw", "source: 126", "module could not be found"})) {
    return "Wintun 运行时 DLL 加载失败，请尝试重新安装客户端";
  }
  if (contains_any(text, {"permission denied", "access is denied", "operation not permitted"})) {
    return "需要管理员或 root 权限才能创建虚拟网卡";
  }
  return "创建虚拟网卡失败，请确认没有其他实例占用";
}

}  // namespace

bool in_engine_callback() {
  return callback_depth > 0;
}

bool is_fatal_for_start(ErrorType code) {
  // There is no default label, so a compiler that checks enum switches can point out a new code. A
  // code that is not fatal leaves the start waiting for success, a stop or the deadline.
  switch (code) {
    case ErrorType::TokenError:
    case ErrorType::AddressExhausted:
    case ErrorType::IpAlreadyExists:
    case ErrorType::InvalidIp:
    case ErrorType::LocalIpExists:
    case ErrorType::FailedToCrateDevice:
      return true;
    case ErrorType::Disconnect:
    case ErrorType::Warn:
    case ErrorType::Unknown:
      break;
  }
  return false;
}

std::string lyr_error_message(const cb::ErrorInfo& info) {
  switch (info.code) {
    case ErrorType::TokenError:
      return "连接令牌无效";
    case ErrorType::Disconnect:
      return "与服务器断开连接";
    case ErrorType::AddressExhausted:
      return "可分配地址已耗尽";
    case ErrorType::IpAlreadyExists:
      return "虚拟 IP 已存在";
    case ErrorType::InvalidIp:
      return "服务端返回了无效的虚拟 IP";
    case ErrorType::LocalIpExists:
      return "本地存在冲突 IP";
    case ErrorType::FailedToCrateDevice:
      return device_creation_message(info.msg);
    case ErrorType::Warn:
    case ErrorType::Unknown:
      break;
  }
  // Warn and Unknown have no fixed text: the engine's own message is used if there is one, else
  // its display form.
  if (info.msg && !info.msg->empty()) return *info.msg;
  return info.display();
}

void EmbeddedLyrCallback::success() {
  guarded("success", [&] { state_->report_success(); });
}

void EmbeddedLyrCallback::create_tun(const cb::DeviceInfo& info) {
  guarded("create_tun", [&] { kLog.info("create_tun {}", info.display()); });
}

void EmbeddedLyrCallback::connect(const cb::ConnectInfo& info) {
  guarded("connect", [&] { kLog.info("connect {}", info.display()); });
}

bool EmbeddedLyrCallback::handshake(const cb::HandshakeInfo& info) {
  return guarded("handshake", [&] {
    kLog.info("handshake {}", info.display());
    return true;
  });
}

bool EmbeddedLyrCallback::register_(const cb::RegisterInfo& info) {
  return guarded("register", [&] {
    state_->report_register(info.virtual_ip);
    return true;
  });
}

void EmbeddedLyrCallback::error(const cb::ErrorInfo& info) {
  guarded("error", [&] {
    state_->report_error(lyr_error_message(info), is_fatal_for_start(info.code),
                         info.code == ErrorType::FailedToCrateDevice);
  });
}

void EmbeddedLyrCallback::peer_client_list(const std::vector<lyr::handle::PeerClientInfo>& peers) {
  guarded("peer_client_list", [&] {
    kLog.info("peer_client_list count={}", peers.size());
    // The list passed in is only counted; the record reads the peers again from the engine's
    // device list.
    state_->emit_current_state();
  });
}

void EmbeddedLyrCallback::stop() {
  guarded("stop", [&] { state_->report_stop(); });
}

}  // namespace vek
