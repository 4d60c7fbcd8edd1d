#pragma once
// Administrator relaunch: start a copy of this program as root in the user's session, after the
// user has given administrator credentials. Returns success once the new copy is running (it then
// takes over; the caller exits), or the failure (the user refused, no agent) as an error.
// Runs on the main thread and blocks while the system prompt is shown.

#include "util/result.hpp"

namespace vek {

lyr::Status request_admin_relaunch();

}  // namespace vek
