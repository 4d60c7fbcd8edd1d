/*
 * Every callback appends its name to one list, so a test can check the order of events across
 * kinds; connect and error also keep their details in lists of their own. One mutex guards all
 * three lists.
 */
#pragma once
// A host callback that keeps what it is told, for checks from the test thread.

#include <mutex>
#include <string>
#include <vector>

#include "handle/callback.hpp"

namespace lyr::test {

class CallbackLog {
 public:
  void success() { add("success"); }
  void create_tun(const handle::callback::DeviceInfo&) { add("create_tun"); }
  void connect(const handle::callback::ConnectInfo& info) {
    // Name and details go in under one lock, so no reader sees one without the other between
    // calls.
    std::lock_guard lock(mutex_);
    names_.push_back("connect");
    connects_.push_back(info);
  }
  bool handshake(const handle::callback::HandshakeInfo&) { return add("handshake"); }
  bool register_(const handle::callback::RegisterInfo&) { return add("register"); }
  void error(const handle::callback::ErrorInfo& info) {
    std::lock_guard lock(mutex_);
    names_.push_back("error");
    errors_.push_back(info);
  }
  void peer_client_list(const std::vector<handle::PeerClientInfo>&) { add("peer_client_list"); }
  void stop() { add("stop"); }

  // Returns a copy, which stays valid while further callbacks arrive.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<handle::callback::ConnectInfo> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  std::vector<handle::callback::ErrorInfo> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  // The result is always true, and handshake and register_ pass it on as their answer.
  bool add(const char* name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<handle::callback::ConnectInfo> connects_;
  std::vector<handle::callback::ErrorInfo> errors_;
};

// Reports a mismatch with the callback concept here instead of deep inside a template that uses
// it.
static_assert(handle::LyrCallback<CallbackLog>);

}  // namespace lyr::test
