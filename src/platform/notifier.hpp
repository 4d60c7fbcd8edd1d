#pragma once
// Desktop notifications: show one notification with a title and a body. The texts are shown as
// plain text exactly as given (never interpreted as markup). show() may be called from any thread,
// also concurrently; it returns once the notification service has taken the request or refused it.

#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace vek {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual lyr::Status show(std::string_view title, std::string_view body) = 0;
};

// The desktop's notification service (libnotify on Linux), named after the application.
std::unique_ptr<Notifier> make_desktop_notifier(std::string_view app_name);

}  // namespace vek
