#pragma once
// What the TUN device tests in a namespace of their own share: the namespace, named after the
// process and deleted by that name however the test ends, and a watchdog for blocking reads.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tun_tap_device/device.hpp"
#include "util/process.hpp"

namespace lyr::platform::tun_test {

constexpr const char* kIp = "/usr/sbin/ip";

// A network namespace named after this process, deleted by that name however the test ends.
class NetnsGuard {
 public:
  explicit NetnsGuard(const std::string& prefix = "lyr-tun-")
      : name_(prefix + std::to_string(::getpid())) {
    auto out = run_process({kIp, "netns", "add", name_});
    created_ = out && out->success();
    if (!created_) error_ = out ? out->stderr_text : out.error().to_string();
  }
  ~NetnsGuard() {
    if (created_) (void)run_process({kIp, "netns", "delete", name_});
  }
  NetnsGuard(const NetnsGuard&) = delete;
  NetnsGuard& operator=(const NetnsGuard&) = delete;

  bool created() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

// Calls `fn` and shuts the device down after `limit` unless it has returned by then, so that no
// read in these tests can block for ever.
template <class Fn>
auto with_watchdog(tun_tap_device::Device& device, std::chrono::seconds limit, Fn fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) (void)device.shutdown();
  });
  struct Finish {
    std::mutex& m;
    std::condition_variable& cv;
    bool& done;
    std::thread& t;
    ~Finish() {
      {
        std::lock_guard lock(m);
        done = true;
      }
      cv.notify_all();
      t.join();
    }
  } finish{m, cv, done, watchdog};
  return fn();
}

}  // namespace lyr::platform::tun_test
