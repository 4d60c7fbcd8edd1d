#pragma once
// The page's 34 commands: a table from name to handler. Ten are synchronous (answered before
// dispatch() returns, none of them waits on anything but short locks); the others run on the run
// time's blocking pool and answer when done, open_external among them (it waits for the desktop's
// handler, which must never hold up the window's thread). show_notification answers at once and
// hands the notification to the dispatcher's ShowQueue: the notification service may take up to
// 25 s to answer, and a failure is only logged anyway. An unknown name (matched exactly) is
// declined: dispatch() returns false and nothing is answered.
//
// Arguments are read from the JSON object the page sends, in the order of the command's table
// row; the first missing or mistyped one ends the command with
//   invalid argument `KEY` of command `NAME`: READER MESSAGE
// and nothing of its body runs. Extra keys are ignored. Commands that need the shared state answer
// "the application state is not ready" until the setup hook has registered it.

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/desktop_app.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/show_queue.hpp"

namespace vek {

// What the command bodies reach, besides the shared state.
struct ShellServices {
  Runtime& runtime;
  AppHandle& app;
  Notifier& notifier;
  Opener& opener;
};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(ShellServices services);
  // Waits for a notification still being shown: the notifier is no longer used afterwards.
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // The setup hook registers the one AppState; it is never replaced.
  void register_state(AppState state);
  std::shared_ptr<const AppState> state() const;

  bool dispatch(std::string_view name, const nlohmann::ordered_json& args,
                CommandResponder respond) const;

  // The window's notifications (the page's and the minimise notice), shown off its thread.
  ShowQueue& notifications() const { return *shows_; }

 private:
  ShellServices services_;
  std::shared_ptr<ShowQueue> shows_;
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
};

}  // namespace vek
