#include "single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vek::linux_shell {
namespace {

std::atomic<int> g_fd{-1};

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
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
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `message` to the running copy and waits for its "ok". errno-style result: 0 on success.
int tell_running_copy(const std::string& name, std::string_view message) {
  lyr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  sockaddr_un addr{};
  const socklen_t len = make_address(name, addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return errno;
  set_timeouts(fd.get(), std::chrono::seconds(5));
  if (!write_all(fd.get(), std::string(message) + "\n")) return errno ? errno : EPIPE;
  return read_line(fd.get()) == "ok" ? 0 : EPROTO;
}

}  // namespace

std::string SingleInstance::socket_name(std::string_view identifier) {
  return std::string(1, '\0') + std::string(identifier) + ".single-instance";
}

lyr::Result<std::optional<SingleInstance>> SingleInstance::acquire(
    std::string_view identifier, bool relaunched, std::chrono::milliseconds wait_bound) {
  const std::string name = socket_name(identifier);
  const auto deadline = std::chrono::steady_clock::now() + wait_bound;
  bool announced = false;
  while (true) {
    lyr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return lyr::Error::from_errno(errno, "failed to create the single-instance socket");
    sockaddr_un addr{};
    const socklen_t len = make_address(name, addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd.get(), 8) != 0) {
        return lyr::Error::from_errno(errno, "failed to listen on the single-instance socket");
      }
      return std::optional<SingleInstance>(SingleInstance(std::move(fd)));
    }
    if (errno != EADDRINUSE) {
      return lyr::Error::from_errno(errno, "failed to bind the single-instance socket");
    }
    const bool waiting = relaunched && std::chrono::steady_clock::now() < deadline;
    if (waiting) {
      // Tell the first copy that the administrator copy runs, then wait for it to go.
      if (!announced) announced = tell_running_copy(name, "relaunched") == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int told = tell_running_copy(name, "focus");
    if (told == 0) return std::optional<SingleInstance>();
    if (told == ECONNREFUSED && std::chrono::steady_clock::now() < deadline) {
      // The running copy is just closing its socket: try to take it over.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return lyr::Error::from_errno(told, "failed to reach the running copy");
  }
}

std::string SingleInstance::accept_message() const {
  return accept_single_instance_message(listener_.get());
}

std::string accept_single_instance_message(int listener_fd) {
  lyr::UniqueFd peer(::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return "";
  set_timeouts(peer.get(), std::chrono::seconds(1));
  std::string message = read_line(peer.get());
  write_all(peer.get(), "ok\n");
  return message;
}

int current_single_instance_fd() {
  return g_fd.load();
}
void set_current_single_instance_fd(int fd) {
  g_fd.store(fd);
}

}  // namespace vek::linux_shell
