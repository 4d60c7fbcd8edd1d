#pragma once
// A receive handler that records every packet it is given, for the listener and TCP tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channel/context.hpp"

namespace lyr::test {

struct Received {
  std::vector<std::uint8_t> bytes;
  channel::RouteKey key;
  std::size_t extend_len = 0;
};

class Recorder {
 public:
  void add(Received r) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(r));
    }
    changed_.notify_all();
  }

  std::vector<Received> all() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  // True once at least n packets arrived within the time limit.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
};

// Copies share the recorder, as every reader and listener owns its own copy of the handler.
// While `throws` is above 0 a packet is not recorded but counted down with an exception, as a
// host callback deep in the receive path might throw.
// `then`, when set, runs after each recorded packet, on the receiving thread.
struct RecordingHandler {
  using Then = std::function<void(const Received&, const channel::ChannelContext&)>;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<int>> throws = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Then> then = std::make_shared<Then>();

  void handle(std::span<std::uint8_t> packet, std::span<std::uint8_t> extend,
              const channel::RouteKey& key, const channel::ChannelContext& context) const {
    if (throws->fetch_sub(1) > 0) throw std::runtime_error("handler threw on purpose");
    throws->store(0);
    Received received{{packet.begin(), packet.end()}, key, extend.size()};
    recorder->add(received);
    if (*then) (*then)(received, context);
  }
};

// Polls `condition` every 10 ms until it holds or the limit passes.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace lyr::test
