#pragma once
// Settings the window's web view reads from the environment. The program sets the ones the user
// has not set before GTK and WebKit start; the programs it starts for the user (the browser
// xdg-open picks) get the environment back without them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vek::linux_shell {

// Names the view's settings the program added to its environment before it started again with
// them (see view_environment_early.cpp); the user's own values are not in it. Only a note
// carrying this process's id counts: one from elsewhere would pass the user's values for ours.
inline constexpr char kViewSettingsAddedVariable[] = "VEK_VIEW_SETTINGS_ADDED";

// The environment to start this program again with: `env` (a null-terminated "NAME=value" array)
// with each view setting it lacks added, and kViewSettingsAddedVariable naming those after the
// process id ("PID:NAME,NAME"); nothing when `env` holds them all.
std::optional<std::vector<std::string>> environment_with_view_settings(const char* const* env,
                                                                       pid_t process_id);

// Sets each of the view's settings the environment does not already hold, and takes over the
// note of those the program added before it started again. Call it once, before gtk_init and
// before any other thread starts.
void tune_view_environment();

// This process's environment ("NAME=value" each) without the settings tune_view_environment set.
std::vector<std::string> environment_for_user_programs();

}  // namespace vek::linux_shell
