#pragma once
// A stand-in engine for the manager's own logic (the real engine runs in the e2e tests): what
// its queries answer is set by the test, and a script run on its own thread plays the engine's
// reports through the client's callback, as the engine does from its threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lyr_manager/embedded_lyr_callback.hpp"
#include "lyr_manager/lyr_engine.hpp"

namespace vek::test {

class FakeEngine : public LyrEngine {
 public:
  bool is_stopped() const override { return workers_done_.load(); }
  bool is_connected() const override { return connected.load(); }
  lyr::Ipv4Addr current_virtual_ip() const override {
    std::lock_guard lock(mutex);
    return virtual_ip;
  }
  std::vector<EnginePeer> device_list() const override {
    if (failing_peer_reads.load() > 0 && failing_peer_reads.fetch_sub(1) > 0) {
      throw std::runtime_error("peer table unavailable");
    }
    std::lock_guard lock(mutex);
    return peers;
  }
  std::optional<std::int64_t> route_rt(lyr::Ipv4Addr peer) const override {
    std::lock_guard lock(mutex);
    auto found = routes.find(peer.to_u32());
    if (found == routes.end()) return std::nullopt;
    return found->second;
  }
  void stop() override {
    {
      std::lock_guard lock(stop_mutex_);
      stop_requested = true;
    }
    stop_cv_.notify_all();
  }
  bool wait_timeout(std::chrono::milliseconds limit) const override {
    std::unique_lock lock(done_mutex_);
    return done_cv_.wait_for(lock, limit, [&] { return workers_done_.load(); });
  }

  // The engine's worker: runs `script`, waits for stop, then reports the final stop after
  // `stop_delay` (the worker counts as ended before the report, as in the engine).
  void run(std::shared_ptr<EmbeddedLyrCallback> cb,
           std::function<void(EmbeddedLyrCallback&, FakeEngine&)> script) {
    callback = std::move(cb);
    worker_ = std::thread([this, script = std::move(script)] {
      script(*callback, *this);
      {
        std::unique_lock lock(stop_mutex_);
        stop_cv_.wait(lock, [&] { return stop_requested.load(); });
      }
      {
        std::lock_guard lock(done_mutex_);
        workers_done_ = true;
      }
      done_cv_.notify_all();
      std::this_thread::sleep_for(stop_delay);
      // The report may drop the last reference to this engine: touch nothing of it afterwards.
      auto reporter = std::move(callback);
      reporter->stop();
    });
  }
  // Ends by itself, as after a lost server.
  void stop_by_itself() { stop(); }

  ~FakeEngine() override {
    stop();
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
  }

  mutable std::mutex mutex;
  lyr::Ipv4Addr virtual_ip;
  std::vector<EnginePeer> peers;
  std::map<std::uint32_t, std::int64_t> routes;
  std::atomic<bool> connected{false};
  std::atomic<bool> stop_requested{false};
  // The next this many peer-table reads throw.
  mutable std::atomic<int> failing_peer_reads{0};
  std::chrono::milliseconds stop_delay{0};
  std::shared_ptr<EmbeddedLyrCallback> callback;

 private:
  std::atomic<bool> workers_done_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  mutable std::mutex done_mutex_;
  mutable std::condition_variable done_cv_;
  std::thread worker_;
};

}  // namespace vek::test
