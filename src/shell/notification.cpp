/*
 * Merges the two ways a Notifier can fail, a returned error Status and a thrown std::exception,
 * into one Status, so a single check afterwards logs either.
 */
#include "shell/notification.hpp"

#include <exception>

#include "util/log.hpp"

namespace vek {
namespace {
const lyr::log::Logger kLog("vek_desk_client_lib::notification");
}

void show_native_notification(Notifier& notifier, std::string_view title, std::string_view body) {
  lyr::Status shown = [&]() -> lyr::Status {
    try {
      return notifier.show(title, body);
    } catch (const std::exception& e) {
      return lyr::Error(e.what());
    }
  }();
  if (!shown) kLog.warn("failed to show native notification: {}", shown.error().to_string());
}

}  // namespace vek
