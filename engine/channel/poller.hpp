#pragma once
// Readiness poller over epoll, with a cross-thread waker on an eventfd under token 0.
//
//   LYR_TRY_ASSIGN(Poller poller, Poller::new_());
//   LYR_TRY_ASSIGN(auto waker, Waker::new_(poller));   // hand `waker` to other threads
//   LYR_TRY(poller.add(sock.get(), 1));
//   std::vector<epoll_event> events;
//   events.reserve(1024);                               // at most this many per wait
//   LYR_TRY(poller.wait(events, -1));                   // token: events[i].data.u64

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace lyr::channel {

class Poller;

// Wakes a poller from any thread. Owns its eventfd; the poller it was made for keeps a reference
// so the descriptor stays open while registered.
class Waker {
 public:
  static constexpr std::uint64_t kToken = 0;

  // Creates the eventfd and registers it for readability in `poller` under token 0. One waker
  // per poller.
  static Result<std::shared_ptr<Waker>> new_(Poller& poller);

  // Makes the poller's wait report token 0.
  Status wake() const;
  // Reads the eventfd until it would block; the poller does this itself when token 0 fires.
  Status drain() const;

  int fd() const { return fd_.get(); }

  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

class Poller {
 public:
  static Result<Poller> new_();

  Poller(Poller&&) = default;
  Poller& operator=(Poller&&) = default;

  // Registers `fd` for readability (level-triggered) under `token`; token 0 is the waker's.
  Status add(int fd, std::uint64_t token);
  Status remove(int fd);

  // Waits up to `timeout_ms` (-1: no limit) and fills `events` with at most its capacity (at
  // least 1) ready events; an empty list is a time-out. When the waker fired its eventfd is
  // drained before returning. An interrupted wait fails with kind Interrupted.
  Status wait(std::vector<epoll_event>& events, int timeout_ms);

  int fd() const { return epoll_.get(); }

 private:
  friend class Waker;
  explicit Poller(UniqueFd epoll) : epoll_(std::move(epoll)) {}
  Status ctl(int op, int fd, std::uint64_t token);

  UniqueFd epoll_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace lyr::channel
