// Notifications through libnotify on the session bus. The summary is plain text by the
// specification; the body may be read as markup by servers that announce "body-markup", so it is
// escaped for them and a peer's text shows exactly as sent.
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/notifier.hpp"

namespace vek {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LibnotifyNotifier() override {
    if (notify_is_initted()) notify_uninit();
  }

  lyr::Status show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);  // libnotify's set-up is not thread-safe
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return lyr::Error("failed to initialise libnotify");
    }
    const std::string summary(title);
    std::string text(body);
    if (body_is_markup()) {
      gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* notification =
        notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (shown) return lyr::ok();
    lyr::Error failure(error != nullptr ? error->message : "notification not shown");
    if (error != nullptr) g_error_free(error);
    return failure;
  }

 private:
  bool body_is_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* it = caps; it != nullptr; it = it->next) {
      if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

  std::string app_name_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Notifier> make_desktop_notifier(std::string_view app_name) {
  return std::make_unique<LibnotifyNotifier>(std::string(app_name));
}

}  // namespace vek
