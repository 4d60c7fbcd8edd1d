#pragma once
// Names the calling thread as tools (top -H, gdb, /proc/<pid>/task/*/comm) show it.

#include <string>
#include <string_view>

namespace lyr {

// Longer names are cut to the kernel's 15 bytes.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace lyr
