#pragma once
// A Notifier that records every notification, or refuses them all when told to.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.hpp"

namespace vek::test {

class RecordingNotifier : public Notifier {
 public:
  using Shown = std::pair<std::string, std::string>;  // title, body

  lyr::Status show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    if (failure_) return lyr::Error(*failure_);
    shown_.emplace_back(title, body);
    return lyr::ok();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<Shown> shown_;
};

}  // namespace vek::test
