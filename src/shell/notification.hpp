#pragma once
// Every notification the program raises goes through here: the service's failure is logged
// (warning, target vek_desk_client_lib::notification) and never reaches the caller.

#include <string_view>

#include "platform/notifier.hpp"

namespace vek {

void show_native_notification(Notifier& notifier, std::string_view title, std::string_view body);

}  // namespace vek
