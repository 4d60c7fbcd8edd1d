#pragma once
// Wakes of queue consumers held back until the current thread's batch ends. A producer that
// queues many packets in a row (every packet of one read of the TUN device, say) then wakes each
// consumer once, after the last of them, instead of once per packet: every wake costs a system
// call on both sides and a hand-over between threads. Queues half full wake their consumer at
// once, so holding never leaves a producer refused for want of room that only the consumer can
// make (a batch may bring more packets than a queue holds).
//
//   {
//     HeldWakes held;        // this thread's wakes wait from here on
//     for (...) sender.try_send(packet);
//   }                        // every consumer that was asleep is woken now, once

#include <array>
#include <cstddef>
#include <memory>

namespace lyr::channel {

// What a held wake calls when the batch ends.
class HeldWake {
 public:
  virtual void release_wake() = 0;

 protected:
  ~HeldWake() = default;
};

class HeldWakes {
 public:
  // Beyond this many consumers in one batch the next ones are woken at once.
  static constexpr std::size_t kCapacity = 8;

  // Holds this thread's wakes until the end of the scope; inside another, the outer one holds.
  HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;
  ~HeldWakes();

  // Wakes what was held so far; later wakes are held again.
  void release();

  // Whether this thread has a batch open.
  static bool is_open();
  // For producers: keeps the wake (and the consumer's state alive) until the batch ends. False
  // when no batch is open on this thread or it is full: wake now.
  static bool hold(std::shared_ptr<HeldWake> wake);

 private:
  bool outermost_;
  std::size_t count_ = 0;
  std::array<std::shared_ptr<HeldWake>, kCapacity> held_;
};

}  // namespace lyr::channel
