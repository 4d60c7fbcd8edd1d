#pragma once
// Events to the page. Client services push named events with a JSON payload through this
// interface; the desktop shell implements it and delivers them on its main thread in the order
// they were emitted. emit() may be called from any thread and never blocks on the page.

#include <nlohmann/json.hpp>
#include <string_view>

namespace vek {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

}  // namespace vek
