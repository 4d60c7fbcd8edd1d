#pragma once
// The desktop window side of the program: one window "main" showing the embedded front end,
// the page's commands coming in, replies and events going out, the single-instance guard.
//
// Threads: every hook runs on the main (GUI) thread. A CommandResponder and AppHandle::emit may be
// called from any thread; replies and events reach the page on the main thread in the order they
// were handed over. The other AppHandle members are for the main thread unless stated.

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/event_emitter.hpp"
#include "util/result.hpp"

namespace vek {

struct EmbeddedAsset;

class AppHandle : public EventEmitter {
 public:
  // Each returns false when the window "main" does not exist.
  virtual bool minimize_main_window() = 0;
  virtual bool show_main_window() = 0;  // show, unminimise, focus
  // Sends the window a close request (the close hook decides); any thread.
  virtual lyr::Status request_close_main_window() = 0;
  // Ends the event loop; run_desktop_app() then returns `status`. Any thread.
  virtual void exit(int status) = 0;
};

// A command's answer: its JSON result, or its failure text.
using CommandReply = std::variant<nlohmann::ordered_json, std::string>;
// Answers one invocation; call exactly once, from any thread.
using CommandResponder = std::function<void(CommandReply)>;

struct DesktopHooks {
  // Once, when the loop runs and the window exists; an error ends the program.
  std::function<lyr::Status(AppHandle&)> setup;
  // A close request of "main": true lets the window close, false vetoes it.
  std::function<bool(AppHandle&)> close_requested;
  // SIGTERM, SIGINT or SIGHUP arrived: the program should end as by its own exit path.
  std::function<void(AppHandle&)> terminate_requested;
  // The event loop has ended; the AppHandle is still valid during this call and never after it.
  std::function<void()> loop_ended;
  // The program was started again while this copy runs. False when this copy is ending: the new
  // start is then not answered and runs itself once this copy has gone.
  std::function<bool(AppHandle&)> second_launch;
  // A command from the page. False declines it (the page gets "unknown command {name}").
  std::function<bool(std::string_view name, const nlohmann::ordered_json& args,
                     CommandResponder respond)>
      command;
};

struct DesktopOptions {
  std::string_view identifier;  // names the single-instance socket
  std::string_view title;
  int width = 0;
  int height = 0;
  bool resizable = false;
  std::string_view init_script;  // runs first in every page load
  std::span<const EmbeddedAsset> assets;
  bool automation = false;  // let WebKitWebDriver drive the window
  // The copy started by the administrator relaunch: wait (bounded) for the first copy to release
  // the single-instance socket instead of handing over to it.
  bool relaunched = false;
};

// Runs the program's window until exit() or the window closes. A second copy hands over to the
// running one (which then runs its second_launch hook) and returns 0 at once.
int run_desktop_app(const DesktopOptions& options, DesktopHooks hooks);

}  // namespace vek
