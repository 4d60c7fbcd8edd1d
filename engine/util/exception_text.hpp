#pragma once
// What an exception in flight says, for the log line of a boundary that catches everything
// (a thread body, a per-packet call into handlers and host callbacks).

#include <string>

namespace lyr {

// Only inside a catch block: the what() text of a std::exception, else "unknown exception".
std::string current_exception_text();

}  // namespace lyr
