#pragma once
// One running copy per computer: the running copy owns an abstract Unix socket named after the
// application identifier (it works between a root copy and a user copy, unlike session-bus
// names). A later start connects and says "focus"; the running copy answers "ok" and shows its
// window. The copy started by the administrator relaunch says "relaunched" and then waits,
// bounded, until the first copy has exited and released the socket.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace vek::linux_shell {

class SingleInstance {
 public:
  // The listening socket when this copy is the one to run; none when the message went to a
  // running copy (this copy should end with status 0).
  static lyr::Result<std::optional<SingleInstance>> acquire(std::string_view identifier,
                                                            bool relaunched,
                                                            std::chrono::milliseconds wait_bound);
  int fd() const { return listener_.get(); }

  // Accepts one connection and reads its one-line message ("" on a broken peer); answers "ok".
  std::string accept_message() const;

  // The socket's name for the identifier (leading NUL: abstract namespace).
  static std::string socket_name(std::string_view identifier);

 private:
  explicit SingleInstance(lyr::UniqueFd listener) : listener_(std::move(listener)) {}
  lyr::UniqueFd listener_;
};

// The listening descriptor of the running copy's SingleInstance (-1 before it exists); the
// administrator relaunch waits on it for the new copy's "relaunched".
int current_single_instance_fd();
// Accepts one connection on a single-instance listener, reads its one-line message ("" on a
// broken peer) and answers "ok".
std::string accept_single_instance_message(int listener_fd);
void set_current_single_instance_fd(int fd);

}  // namespace vek::linux_shell
