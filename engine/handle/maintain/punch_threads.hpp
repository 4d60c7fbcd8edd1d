#pragma once
// The four punch threads: each waits on its own job queue and runs one punch job at a time with a
// fresh PunchRequest packet. A thread ends when every sending side is gone or its owner goes away.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cipher/cipher.hpp"
#include "handle/current_device.hpp"
#include "handle/maintain/punch_channel.hpp"
#include "handle/maintain/punch_choice.hpp"
#include "handle/maintain/punch_packets.hpp"
#include "nat/nat_info.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace lyr::handle::maintain {

// What a punch thread runs a job with: Punch, or a test double.
template <class P>
concept Puncher = std::copy_constructible<P> &&
    requires(P& p, std::span<const std::uint8_t> packet, nat::NatInfo info) {
  { p.punch(packet, Ipv4Addr{}, std::move(info), true, std::uint64_t{0}) } -> std::same_as<Status>;
};

// Owns the running punch threads. Going away closes the job queues, so idle threads end at once
// and a busy one at the next pause of its job (or after the job, for a puncher that cannot be
// cancelled), and joins them.
class PunchThreads {
 public:
  PunchThreads() = default;
  PunchThreads(PunchThreads&&) noexcept = default;
  PunchThreads& operator=(PunchThreads&& other) noexcept {
    PunchThreads old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~PunchThreads() { stop(); }

  // Closes the job queues: idle threads end at once, a busy one at the next pause of its job
  // when the puncher can be cancelled, else after the job. Does not wait.
  void close() {
    if (!state_) return;
    for (auto& rx : state_->receivers) rx.close();
    if (state_->cancel) state_->cancel();
  }
  // Closes the job queues and joins the threads; later calls do nothing.
  void stop() {
    if (!state_) return;
    close();
    for (auto& t : state_->threads) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t running() const { return state_ ? state_->threads.size() : 0; }

  template <Puncher P>
  static PunchThreads start(PunchReceiver receiver, const P& punch, const cipher::Cipher& cipher,
                            SharedCurrentDevice current, std::shared_ptr<PunchJobCounts> counts);

 private:
  struct State {
    explicit State(PunchReceiver r) : receivers(std::move(r.queues())) {}
    // Referenced by the threads; lives until they are joined.
    std::array<PunchJobReceiver, kPunchQueues> receivers;
    std::vector<std::thread> threads;
    // Ends the jobs running on the threads' copies of the puncher, when it offers that.
    std::function<void()> cancel;
  };
  std::unique_ptr<State> state_;
};

// Where the engine keeps its punch threads once they run. Closing it ends them without waiting,
// also threads handed over only afterwards; they are joined when the slot goes away.
class PunchThreadsSlot {
 public:
  void keep(PunchThreads threads) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      threads.stop();
      return;
    }
    threads_ = std::move(threads);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    threads_.close();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  PunchThreads threads_;
};

namespace punch_thread_detail {

inline const log::Logger kLog("lyr::handle::maintain::punch");

template <Puncher P>
void run(const PunchJobReceiver& jobs, P punch, cipher::Cipher cipher, SharedCurrentDevice current,
         std::shared_ptr<PunchJobCounts> counts) {
  set_current_thread_name("punch");
  while (auto job = jobs.recv()) {
    const CurrentDeviceInfo own = current->load();
    const std::uint64_t count = counts->start_job(job->peer);
    kLog.info("第{}次发起打洞,目标:{},{} ", count, job->peer, job->info);
    auto packet = punch_request_packet(own.virtual_ip, job->peer, cipher);
    if (!packet.ok()) {
      kLog.error("{}", packet.error().to_string());
      continue;
    }
    // TCP only for the first two jobs: a connect that failed twice will keep failing.
    const Status s =
        punch.punch(packet.value().buffer(), job->peer, std::move(job->info), count < 2, count);
    if (!s.ok()) kLog.warn("{}", s.error().to_string());
  }
}

}  // namespace punch_thread_detail

template <Puncher P>
PunchThreads PunchThreads::start(PunchReceiver receiver, const P& punch,
                                 const cipher::Cipher& cipher, SharedCurrentDevice current,
                                 std::shared_ptr<PunchJobCounts> counts) {
  PunchThreads out;
  out.state_ = std::make_unique<State>(std::move(receiver));
  if constexpr (requires(const P& p) { p.cancel(); }) {
    out.state_->cancel = [punch] { punch.cancel(); };
  }
  for (const PunchJobReceiver& jobs : out.state_->receivers) {
    try {
      out.state_->threads.emplace_back(punch_thread_detail::run<P>, std::cref(jobs), punch, cipher,
                                       current, counts);
    } catch (const std::system_error& e) {
      // Without its thread the queue refuses every job, so no peer waits for an answer from it.
      punch_thread_detail::kLog.error("punch thread start failed: {}", e.what());
      jobs.close();
    }
  }
  return out;
}

}  // namespace lyr::handle::maintain
