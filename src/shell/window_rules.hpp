#pragma once
// How the program leaves the screen and how it ends: a close request minimises (with a
// notification) or exits, as the settings say; a second start brings the window back; the one
// exit path stops the local server and the engine, then ends the event loop, once per process.

#include "platform/desktop_app.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_state.hpp"
#include "shell/show_queue.hpp"

namespace vek {

// Runs at most once per process (a second caller returns at once); blocks until the services
// have stopped. Call it on the run time, never on the main thread.
void cleanup_and_exit(AppHandle& app, const AppState& state);

// Starts cleanup_and_exit as a task of its own and returns at once, also on a pool thread: a
// command that ends the program answers before the shutdown begins.
void start_exit(Runtime& runtime, AppHandle& app, AppState state);

// A close request of the window "main": true lets it close (an exit is under way), false vetoes
// it after minimising (the notice goes to `notices`, shown off the window's thread) or after
// starting the exit.
bool handle_close_request(AppHandle& app, const AppState& state, ShowQueue& notices,
                          Runtime& runtime);

void handle_second_launch(AppHandle& app);

}  // namespace vek
