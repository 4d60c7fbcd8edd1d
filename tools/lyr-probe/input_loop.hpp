#pragma once
// Waits on standard input and the stop signals at once. SIGTERM and SIGINT are blocked in every
// thread (block_stop_signals, called before any thread starts) and read from a signalfd, so no
// handler ever runs on an engine thread.

#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace lyr::probe {

// Blocks SIGTERM and SIGINT for this thread and the threads it starts later; ignores SIGPIPE.
Status block_stop_signals();

enum class InputEnd { EndOfInput, Signal };

// Calls `on_line` with each line read from `fd` (without its newline) until the input ends or a
// blocked stop signal arrives.
Result<InputEnd> run_input_loop(int fd, const std::function<void(std::string_view)>& on_line);

}  // namespace lyr::probe
