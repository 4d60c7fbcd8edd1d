#pragma once
// One latency measurement: the system's iputils ping, run once by its full path with one echo
// request and three seconds of waiting for the reply, under a limit of five seconds for the
// whole process (killed when the limit passes). Never fails: every problem is an outcome.
//
// The host goes to ping as one element of an argument vector, never through a shell; a host
// that begins with "-" (it would be read as an option by a process running as root) or holds a
// NUL byte is refused before anything runs, as a process that could not be run. The child gets
// a fixed environment with LC_ALL=C so its messages are the English ones the reader knows.

#include <chrono>
#include <string>
#include <vector>

#include "types/speed_test_records.hpp"

namespace vek::ping {

// The arguments after the program: "-c", "1", "-W", "3", host (iputils reads -W in seconds).
std::vector<std::string> ping_args(const std::string& host);

// The ping program found at first use (/usr/bin/ping, then /bin/ping); empty when neither is
// executable.
const std::string& ping_program();

PingResponse ping_host(const std::string& host);

// ping_host with another program path and limit, for tests.
PingResponse ping_host_with(const std::string& program, const std::string& host,
                            std::chrono::milliseconds limit);

}  // namespace vek::ping
