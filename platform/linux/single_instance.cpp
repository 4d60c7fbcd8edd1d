/*
 * Keeps one copy running per desktop user by means of a listening abstract Unix socket. A starting
 * copy enters acquire, which tries to bind the name; when the name is taken it sends the holder
 * one line and waits for "ok", looping until it owns the name, is answered, or gives up and runs
 * unguarded. The running copy takes such lines through accept, which checks the peer's uid before
 * it reads, and Caller::answer sends the "ok". Both ends share make_address, the line helpers and
 * the socket timeouts.
 */
#include "single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "user_files/desktop_user.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"

namespace vek::linux_shell {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::single_instance");
constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// Only a borrowed number: the descriptor belongs to a SingleInstance and must not be closed
// through this.
std::atomic<int> g_fd{-1};

// Any local user can connect to the abstract name as often as it likes.
lyr::log::LogThrottle& ignored_starts() {
  static lyr::log::LogThrottle throttle(kLog, lyr::log::Level::Warn,
                                        "ignored a start on the single-instance socket");
  return throttle;
}

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.data(), n);
  // An abstract name is exactly the bytes covered by the length, with no terminator. Passing
  // sizeof addr would count the zero padding as part of the name, so bind and connect must both
  // use this length.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
}

// Bounds connect (a full backlog), send and receive.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 us. A zero timeval would mean no time limit at all, so the
  // timeout must be at least 1 ms.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel records these credentials itself, so the peer cannot choose them by what it sends.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  // Stops at the newline, at 64 bytes, at end of file, or on an error or time-out, and returns
  // what has arrived so far. A peer that sends "o" and stalls yields "o", which matches no
  // message.
  while (line.size() < 64) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error; otherwise SIGPIPE
    // could end the process. send may also take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Told {
  Answered,   // the running copy said "ok"
  NoAnswer,   // nobody listens, or the holder closed, broke off or did not answer in time
  Untrusted,  // the name is held by a process of another user
};

struct Telling {
  Told told;
  // Meaningful only with Told::Untrusted.
  uid_t holder = 0;
};

// Sends `message` to the holder of the name and waits, at most `wait`, for its "ok".
Telling tell_running_copy(const std::string& name, std::string_view message,
                          std::chrono::milliseconds wait) {
  lyr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Told::NoAnswer};
  set_timeouts(fd.get(), wait);
  sockaddr_un addr{};
  const socklen_t len = make_address(name, addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {Told::NoAnswer};
  const auto holder = peer_uid(fd.get());
  if (!holder) return {Told::NoAnswer};
  // Checked before anything is sent, so a stranger's "ok" can never make this copy end.
  if (!desktop_user().trusts(*holder)) return {Told::Untrusted, *holder};
  if (!write_all(fd.get(), std::string(message) + "\n")) return {Told::NoAnswer};
  // EOF, a reset or a time-out before "ok": the holder is going away (its loop has ended and the
  // socket is about to close) or is stuck; the caller tries again.
  return {read_line(fd.get()) == "ok" ? Told::Answered : Told::NoAnswer};
}

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The lower limit keeps the timeout above zero, which would mean waiting forever: -20 ms left
  // gives 100 ms. The upper one keeps a stuck holder from using up a long bound in one wait: 30 s
  // left gives 5 s.
  return std::clamp(left, std::chrono::milliseconds(100), std::chrono::milliseconds(kAnswerWait));
}

}  // namespace

std::string SingleInstance::socket_name(std::string_view identifier) {
  // The NUL is built by count because a "\0" literal would convert to an empty string.
  return std::string(1, '\0') + std::string(identifier) + ".single-instance." +
         std::to_string(desktop_user().uid);
}

lyr::Result<std::optional<SingleInstance>> SingleInstance::acquire(
    std::string_view identifier, bool relaunched, std::chrono::milliseconds wait_bound) {
  const std::string name = socket_name(identifier);
  const auto deadline = std::chrono::steady_clock::now() + wait_bound;
  const auto unguarded = [](std::string_view why) {
    kLog.warn("{}; starting without the single-instance guard", why);
    return std::optional<SingleInstance>(SingleInstance(lyr::UniqueFd()));
  };
  bool announced = false;
  while (true) {
    lyr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return lyr::Error::from_errno(errno, "failed to create the single-instance socket");
    sockaddr_un addr{};
    const socklen_t len = make_address(name, addr);
    // bind both tests and takes the name in one step, so of two copies starting together only one
    // can win.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd.get(), 64) != 0) {
        return lyr::Error::from_errno(errno, "failed to listen on the single-instance socket");
      }
      return std::optional<SingleInstance>(SingleInstance(std::move(fd)));
    }
    if (errno != EADDRINUSE) {
      return lyr::Error::from_errno(errno, "failed to bind the single-instance socket");
    }
    // Once the bound has passed, a relaunched copy falls through to the "focus" path and is
    // treated like an ordinary start.
    const bool in_time = std::chrono::steady_clock::now() < deadline;
    if (relaunched && in_time) {
      // Tell the first copy that the administrator copy runs, then wait for it to go.
      if (!announced) {
        const auto told = tell_running_copy(name, "relaunched", remaining(deadline));
        if (told.told == Told::Untrusted) {
          return unguarded("the single-instance socket is held by uid " +
                           std::to_string(told.holder));
        }
        // Once the message is answered, later rounds only retry bind; an unanswered one is sent
        // again.
        announced = told.told == Told::Answered;
      }
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    const auto told = tell_running_copy(name, "focus", remaining(deadline));
    switch (told.told) {
      case Told::Answered:
        // An empty optional inside a successful result: the caller should end, not report an
        // error.
        return std::optional<SingleInstance>();
      case Told::Untrusted:
        return unguarded("the single-instance socket is held by uid " +
                         std::to_string(told.holder));
      case Told::NoAnswer:
        break;
    }
    // Tested after the attempt, so even a zero bound gives the holder one chance to answer.
    if (std::chrono::steady_clock::now() >= deadline) {
      return unguarded("the running copy did not answer");
    }
    // The running copy is closing its socket: take it over, or reach its successor.
    std::this_thread::sleep_for(kRetryPause);
  }
}

std::optional<SingleInstance::Caller> SingleInstance::accept(int listener_fd) {
  // On Linux the accepted socket does not inherit the listener's non-blocking mode, so reads from
  // it wait, limited by the timeout set below.
  lyr::UniqueFd peer(::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return std::nullopt;
  const auto uid = peer_uid(peer.get());
  if (!uid || !desktop_user().trusts(*uid)) {
    ignored_starts().log("ignored a start of uid {} on the single-instance socket",
                         uid ? std::to_string(*uid) : std::string("?"));
    return std::nullopt;
  }
  set_timeouts(peer.get(), std::chrono::seconds(1));
  std::string message = read_line(peer.get());
  // Returning here closes the peer unanswered, which the other side sees as NoAnswer and may
  // retry.
  if (message.empty() || (message == "relaunched" && *uid != 0)) return std::nullopt;
  return Caller(std::move(peer), std::move(message));
}

void SingleInstance::release() {
  // The kernel frees an abstract name when its socket closes, so a waiting copy's next bind can
  // succeed.
  listener_.reset();
  ignored_starts().flush();
}

void SingleInstance::Caller::answer() {
  // A failed send needs no handling: the other side misses its "ok" and tries again.
  write_all(peer_.get(), "ok\n");
  peer_.reset();
}

std::string SingleInstance::accept_message() const {
  return accept_single_instance_message(listener_.get());
}

std::string accept_single_instance_message(int listener_fd) {
  auto caller = SingleInstance::accept(listener_fd);
  if (!caller) return "";
  // The answer goes out before the caller sees the message, so use SingleInstance::accept directly
  // where the start may have to be left unanswered.
  caller->answer();
  return caller->message();
}

int current_single_instance_fd() {
  return g_fd.load();
}
void set_current_single_instance_fd(int fd) {
  g_fd.store(fd);
}

}  // namespace vek::linux_shell
