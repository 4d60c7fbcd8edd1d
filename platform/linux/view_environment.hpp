#pragma once
// Settings the window's web view reads from the environment. The program sets the ones the user
// has not set before GTK and WebKit start; the programs it starts for the user (the browser
// xdg-open picks) get the environment back without them.

#include <string>
#include <vector>

namespace vek::linux_shell {

// Sets each of the view's settings the environment does not already hold. Call it once, before
// gtk_init and before any other thread starts.
void tune_view_environment();

// WebKit's library starts its allocator as it loads, before main runs, so the "Malloc" setting
// reaches the web processes but not this one, whose allocator then keeps a scavenger thread
// waking up to ten times a second. When the program chose the system allocator (the user did not
// set "Malloc"), stops that scavenger here, by the library's own switch for it; false when this
// WebKit has no such switch (it is not part of its public interface) or the user chose. It holds
// the allocator until the scavenger's current turn ends: call it off the main thread, once the
// start is over.
bool stop_allocator_scavenger_here();

// This process's environment ("NAME=value" each) without the settings tune_view_environment set.
std::vector<std::string> environment_for_user_programs();

}  // namespace vek::linux_shell
