#pragma once
// Readiness poller with a cross-thread waker under token 0. The system's readiness queue (epoll,
// kqueue) is the body in platform/<os>/engine_os/; this side keeps the waker contract.
//
//   LYR_TRY_ASSIGN(Poller poller, Poller::new_());
//   LYR_TRY_ASSIGN(auto waker, Waker::new_(poller));   // hand `waker` to other threads
//   LYR_TRY(poller.add(sock.get(), 1));
//   std::vector<PollEvent> events;
//   events.reserve(1024);                               // at most this many per wait
//   LYR_TRY(poller.wait(events, -1));                   // token: events[i].token

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/wake_event.hpp"

namespace lyr::channel {

// One ready descriptor: the token it was added under and what it is ready for. Hang-up and
// error are reported whether asked for or not.
struct PollEvent {
  std::uint64_t token = 0;
  bool readable = false;
  bool writable = false;
  bool hangup = false;
  bool error = false;

  // "Event { token: 3, readable: true, writable: false, hangup: false, error: false }"
  std::string to_string() const;
};

class Poller;

// Wakes a poller from any thread. Owns its wake event; the poller it was made for keeps a
// reference so the descriptor stays open while registered.
class Waker {
 public:
  static constexpr std::uint64_t kToken = 0;

  // Creates the wake event and registers it for readability in `poller` under token 0. One
  // waker per poller.
  static Result<std::shared_ptr<Waker>> new_(Poller& poller);

  // Makes the poller's wait report token 0.
  Status wake() const { return event_.signal(); }
  // Drains the wake event; the poller does this itself when token 0 fires.
  Status drain() const { return event_.drain(); }

  int fd() const { return event_.fd(); }

  explicit Waker(WakeEvent event) : event_(std::move(event)) {}

 private:
  WakeEvent event_;
};

class Poller {
 public:
  static Result<Poller> new_();

  Poller(Poller&&) noexcept;
  Poller& operator=(Poller&&) noexcept;
  ~Poller();

  // Registers `fd` for readability (level-triggered) under `token`; token 0 is the waker's.
  Status add(int fd, std::uint64_t token);
  Status remove(int fd);

  // Waits up to `timeout_ms` (-1: no limit) and fills `events` with at most its capacity (at
  // least 1) ready events; an empty list is a time-out. When the waker fired its wake event is
  // drained before returning. An interrupted wait fails with kind Interrupted.
  Status wait(std::vector<PollEvent>& events, int timeout_ms);

  // The readiness queue's own descriptor.
  int fd() const;

 private:
  friend class Waker;

  // The system's readiness queue and its buffers; defined with the members below that touch
  // it, by the body in platform/<os>/engine_os/.
  struct Os;
  explicit Poller(std::unique_ptr<Os> os);
  Status add_any(int fd, std::uint64_t token);
  Status wait_any(std::vector<PollEvent>& events, int timeout_ms);

  std::unique_ptr<Os> os_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace lyr::channel
