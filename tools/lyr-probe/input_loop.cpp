/*
 * Waits on an input descriptor and a signalfd with one poll() and passes complete lines to a
 * callback. block_stop_signals() has to run first, since an unblocked signal takes its default
 * action instead of waiting for the signalfd. Both functions use the same signal set, so what is
 * blocked is also what is read.
 */
#include "input_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/unique_fd.hpp"

namespace lyr::probe {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Status block_stop_signals() {
  const sigset_t set = stop_signals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Error::from_errno(err, "pthread_sigmask");
  }
  // Writing to a closed pipe now fails with EPIPE instead of killing the process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return Error::from_errno(errno, "signal");
  return ok();
}

Result<InputEnd> run_input_loop(int fd, const std::function<void(std::string_view)>& on_line) {
  const sigset_t set = stop_signals();
  UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sfd) return Error::from_errno(errno, "signalfd");

  std::string pending;
  std::array<char, 4096> buf{};
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{sfd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno, "poll");
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      // Taking the signal off the queue keeps it from firing once the mask is lifted.
      (void)!::read(sfd.get(), &info, sizeof info);
      return InputEnd::Signal;
    }
    // A hangup may come without POLLIN, so any event leads to read(), which then reports the end.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::from_errno(errno, "read");
    }
    if (n == 0) {
      if (!pending.empty()) on_line(pending);
      return InputEnd::EndOfInput;
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string_view line(pending.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The view points into `pending` and dies with the erase below, so the callback must copy
      // what it keeps.
      on_line(line);
      pending.erase(0, nl + 1);
    }
  }
}

}  // namespace lyr::probe
