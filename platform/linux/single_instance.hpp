#pragma once
// One running copy per desktop user: the running copy owns an abstract Unix socket named after
// the application identifier and the desktop user's uid (the root copy of an administrator
// relaunch and the user's own copies share it; session-bus names do not reach across). A later
// start connects and says "focus"; the running copy answers "ok" and shows its window. The copy
// started by the administrator relaunch says "relaunched" and then waits, bounded, until the
// first copy has exited and released the socket.
//
// Abstract names have no permissions, so both ends check who is on the other side (SO_PEERCRED):
// the running copy hears only root and the desktop user (another user's starts are logged, a few
// per interval: util/log_throttle.hpp), and a starting copy believes only a running copy of root
// or the desktop user. A name held by anyone else, or a running copy that
// does not answer before the bound, never stops a start: the copy then runs without the guard.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace vek::linux_shell {

class SingleInstance {
 public:
  // This copy's guard when it is the one to run (holding the socket, or unguarded as above);
  // none when the message reached the running copy (this copy should end with status 0).
  static lyr::Result<std::optional<SingleInstance>> acquire(std::string_view identifier,
                                                            bool relaunched,
                                                            std::chrono::milliseconds wait_bound);
  // The listening socket (non-blocking); -1 when this copy runs without the guard.
  int fd() const { return listener_.get(); }
  bool guarding() const { return listener_.valid(); }
  // Stops answering: later starts no longer reach this copy and take the socket over. The count
  // of ignored starts left out of the log is written now.
  void release();

  // A start that reached this copy, not yet answered. Answering "ok" tells it that this copy
  // runs on (it then ends); dropping it unanswered tells it that this copy is ending (it then
  // takes the socket over once this copy has closed it).
  class Caller {
   public:
    const std::string& message() const { return message_; }
    void answer();

   private:
    friend class SingleInstance;
    Caller(lyr::UniqueFd peer, std::string message)
        : peer_(std::move(peer)), message_(std::move(message)) {}
    lyr::UniqueFd peer_;
    std::string message_;
  };

  // Accepts one connection and reads its one-line message; none on a broken or untrusted peer,
  // or when no connection is waiting. "relaunched" is believed from root only (the relaunched
  // copy is root's).
  static std::optional<Caller> accept(int listener_fd);
  // Accepts one connection and answers it at once; its message ("" as above).
  std::string accept_message() const;

  // The socket's name for the identifier and this process's desktop user (leading NUL: abstract
  // namespace).
  static std::string socket_name(std::string_view identifier);

 private:
  explicit SingleInstance(lyr::UniqueFd listener) : listener_(std::move(listener)) {}
  lyr::UniqueFd listener_;
};

// The listening descriptor of the running copy's SingleInstance (-1 before it exists); the
// administrator relaunch waits on it for the new copy's "relaunched".
int current_single_instance_fd();
// SingleInstance::accept_message on a listener's descriptor.
std::string accept_single_instance_message(int listener_fd);
void set_current_single_instance_fd(int fd);

}  // namespace vek::linux_shell
