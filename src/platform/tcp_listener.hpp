#pragma once
// Listening TCP sockets and the connections they accept, as descriptors that are close-on-exec
// and non-blocking from the moment they exist. The program starts other processes (the opener,
// ping, the engine's tools) from any thread: a descriptor flagged only after it was made could
// leak into a child started in between.

#include <sys/socket.h>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace vek::platform {

// A TCP socket of `address`'s family, bound to it (address reuse on, so a restart binds at once)
// and listening. The error is the system's.
lyr::Result<lyr::UniqueFd> listen_tcp(const sockaddr* address, socklen_t length);

struct Accepted {
  enum class Outcome {
    connection,        // `fd` and `peer` hold it
    none_waiting,      // nothing to accept now
    connection_lost,   // one was waiting but failed before it was accepted: try the next
    out_of_resources,  // no descriptor or memory for it now: try again later
    failed,            // the listener itself failed (`error`)
  };
  Outcome outcome = Outcome::failed;
  lyr::UniqueFd fd;
  sockaddr_storage peer{};
  int error = 0;  // the system's error of the outcomes other than `connection`
};

// Accepts one waiting connection of the listening socket `listener`.
Accepted accept_connection(int listener);

}  // namespace vek::platform
