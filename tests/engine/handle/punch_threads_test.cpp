// The punch threads behind their zero-capacity queues, with a puncher that records its jobs and
// can be held busy.

#include "handle/maintain/punch_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/punch.hpp"
#include "tests/support/log_capture.hpp"

namespace lyr::handle::maintain {
namespace {

using namespace std::chrono_literals;

struct Job {
  Ipv4Addr peer;
  bool tcp;
  std::uint64_t count;
  std::vector<std::uint8_t> packet;
  std::string thread;
};

// Shared by every copy: the jobs seen, and a gate that holds the punch call while closed.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Job> jobs;
  bool gate_open = true;
  std::size_t inside = 0;  // punch calls currently held

  bool wait_for(std::size_t jobs_seen, std::size_t held) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return jobs.size() >= jobs_seen && inside == held; });
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    changed.notify_all();
  }
};

struct RecordingPuncher {
  std::shared_ptr<Board> board;
  Status punch(std::span<const std::uint8_t> packet, Ipv4Addr peer, nat::NatInfo, bool tcp,
               std::uint64_t count) {
    std::unique_lock lock(board->mutex);
    board->jobs.push_back(
        {peer, tcp, count, {packet.begin(), packet.end()}, current_thread_name()});
    ++board->inside;
    board->changed.notify_all();
    board->changed.wait(lock, [&] { return board->gate_open; });
    --board->inside;
    board->changed.notify_all();
    return count == 1 ? Status(Error("punch failed")) : ok();
  }
};
static_assert(Puncher<RecordingPuncher>);

nat::NatInfo info_of(nat::NatType type) {
  nat::NatInfo info;
  info.nat_type = type;
  return info;
}

// Offers a job until a punch thread takes it; the thread's waiting is only visible this way.
bool send_when_taken(const PunchSender& tx, bool request, Ipv4Addr peer, nat::NatType type) {
  for (int i = 0; i < 5000; ++i) {
    if (tx.send(request, peer, info_of(type))) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Threads of this process named "punch".
std::size_t punch_thread_count() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "punch") ++n;
  }
  return n;
}

bool wait_for_punch_threads(std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (punch_thread_count() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class PunchThreadsTest : public ::testing::Test {
 protected:
  PunchThreadsTest()
      : current_(std::make_shared<CurrentDeviceCell>(CurrentDeviceInfo::new0(SocketAddr()))) {
    CurrentDeviceInfo info = current_->load();
    info.update(Ipv4Addr(172, 23, 0, 2), Ipv4Addr(255, 255, 0, 0), Ipv4Addr(172, 23, 0, 1));
    current_->store(info);
  }
  PunchThreads start(PunchReceiver rx) {
    return PunchThreads::start(std::move(rx), RecordingPuncher{board_}, cipher::Cipher::none(),
                               current_, counts_);
  }

  std::shared_ptr<Board> board_ = std::make_shared<Board>();
  SharedCurrentDevice current_;
  std::shared_ptr<PunchJobCounts> counts_ = std::make_shared<PunchJobCounts>();
  const Ipv4Addr peer_{172, 23, 0, 9};
};

TEST_F(PunchThreadsTest, NoJobIsTakenBeforeTheThreadsRun) {
  auto [tx, rx] = punch_channel();
  test::LogCapture logs;
  EXPECT_FALSE(tx.send(true, peer_, info_of(nat::NatType::Cone)));
  EXPECT_TRUE(logs.contains("发送打洞协商消息,是否对端发起:true,ip:172.23.0.9,info:NatInfo {"));
}

// A busy thread refuses the next job for its queue; the other queues still take theirs.
TEST_F(PunchThreadsTest, BusyQueueRefusesWhileOthersTake) {
  auto ch = punch_channel();
  const PunchSender& tx = ch.first;
  PunchThreads threads = start(std::move(ch.second));
  ASSERT_EQ(threads.running(), 4u);
  {
    std::lock_guard lock(board_->mutex);
    board_->gate_open = false;
  }

  ASSERT_TRUE(send_when_taken(tx, false, peer_, nat::NatType::Symmetric));  // queue 0
  ASSERT_TRUE(board_->wait_for(1, 1));
  EXPECT_FALSE(tx.send(false, peer_, info_of(nat::NatType::Symmetric)))
      << "a second reply for the same symmetric peer while its thread is busy";
  ASSERT_TRUE(send_when_taken(tx, true, peer_, nat::NatType::Symmetric));  // queue 1
  ASSERT_TRUE(send_when_taken(tx, false, peer_, nat::NatType::Cone));      // queue 2
  ASSERT_TRUE(send_when_taken(tx, true, peer_, nat::NatType::Cone));       // queue 3
  ASSERT_TRUE(board_->wait_for(4, 4));
  EXPECT_FALSE(tx.send(true, peer_, info_of(nat::NatType::Cone)));
  board_->open_gate();
  ASSERT_TRUE(board_->wait_for(4, 0));
  ASSERT_TRUE(send_when_taken(tx, false, peer_, nat::NatType::Symmetric));
  ASSERT_TRUE(board_->wait_for(5, 0));
}

// Per peer: the first job counts 0, then 1, 2, ...; TCP only on the first two. A failing job is
// logged and the thread goes on.
TEST_F(PunchThreadsTest, JobCountDrivesTcpAndThePacketCarriesTheAddresses) {
  test::LogCapture logs;
  auto ch = punch_channel();
  const PunchSender& tx = ch.first;
  PunchThreads threads = start(std::move(ch.second));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_when_taken(tx, true, peer_, nat::NatType::Cone));
    ASSERT_TRUE(board_->wait_for(i + 1, 0));
  }
  std::lock_guard lock(board_->mutex);
  ASSERT_EQ(board_->jobs.size(), 3u);
  const bool want_tcp[] = {true, true, false};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(board_->jobs[i].count, i);
    EXPECT_EQ(board_->jobs[i].tcp, want_tcp[i]);
    EXPECT_EQ(board_->jobs[i].thread, "punch");
  }
  EXPECT_EQ(board_->jobs[0].packet,
            (std::vector<std::uint8_t>{0x02, 3, 3, 0x11, 172, 23, 0, 2, 172, 23, 0, 9}));
  EXPECT_EQ(counts_->get(peer_), 2u);
  EXPECT_TRUE(logs.contains("第0次发起打洞,目标:172.23.0.9,NatInfo {"));
  EXPECT_TRUE(logs.contains("warning lyr::handle::maintain::punch: punch failed"));
}

TEST_F(PunchThreadsTest, ThreadsEndWhenEverySenderIsGone) {
  auto ch = punch_channel();
  PunchThreads threads = start(std::move(ch.second));
  ASSERT_TRUE(wait_for_punch_threads(4));
  { auto gone = std::move(ch.first); }
  EXPECT_TRUE(wait_for_punch_threads(0)) << "the threads end before their owner goes away";
}

TEST_F(PunchThreadsTest, StopEndsIdleThreadsAndRefusesJobs) {
  auto ch = punch_channel();
  const PunchSender& tx = ch.first;
  PunchThreads threads = start(std::move(ch.second));
  ASSERT_TRUE(send_when_taken(tx, true, peer_, nat::NatType::Cone));
  ASSERT_TRUE(board_->wait_for(1, 0));
  threads.stop();
  EXPECT_EQ(punch_thread_count(), 0u);
  EXPECT_FALSE(tx.send(true, peer_, info_of(nat::NatType::Cone)));
  threads.stop();  // again: nothing more
}

// A job in progress is finished, not abandoned: stop waits for it.
TEST_F(PunchThreadsTest, StopWaitsForTheJobInProgress) {
  auto ch = punch_channel();
  PunchThreads threads = start(std::move(ch.second));
  {
    std::lock_guard lock(board_->mutex);
    board_->gate_open = false;
  }
  ASSERT_TRUE(send_when_taken(ch.first, true, peer_, nat::NatType::Cone));
  ASSERT_TRUE(board_->wait_for(1, 1));
  auto stopped = std::async(std::launch::async, [&] { threads.stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  board_->open_gate();
  stopped.get();
  EXPECT_EQ(board_->inside, 0u);
}

// A puncher whose job waits in the real cancellable pause far longer than any test runs.
struct PausingPuncher {
  std::shared_ptr<channel::PunchCancel> pauses = std::make_shared<channel::PunchCancel>();
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  Status punch(std::span<const std::uint8_t>, Ipv4Addr, nat::NatInfo, bool, std::uint64_t) {
    ++*started;
    (void)pauses->sleep_for(std::chrono::hours(1));
    return ok();
  }
  void cancel() const { pauses->cancel(); }
};
static_assert(Puncher<PausingPuncher>);

// Stopping the engine does not wait for the rest of a job: the job ends at its pause.
TEST_F(PunchThreadsTest, StopEndsAJobInItsPause) {
  auto ch = punch_channel();
  PausingPuncher puncher;
  PunchThreads threads =
      PunchThreads::start(std::move(ch.second), puncher, cipher::Cipher::none(), current_, counts_);
  ASSERT_TRUE(send_when_taken(ch.first, true, peer_, nat::NatType::Cone));
  for (int i = 0; i < 5000 && puncher.started->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(puncher.started->load(), 1);
  auto stopped = std::async(std::launch::async, [&] { threads.stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop waits for the hour";
  EXPECT_EQ(punch_thread_count(), 0u);
}

// The engine's slot: closing it ends idle threads without waiting, and threads handed over only
// after the engine stopped end at once.
TEST_F(PunchThreadsTest, SlotClosesWhatItKeepsAndWhatComesLater) {
  {
    PunchThreadsSlot slot;
    auto ch = punch_channel();
    slot.keep(start(std::move(ch.second)));
    ASSERT_TRUE(wait_for_punch_threads(4));
    slot.close();
    EXPECT_TRUE(wait_for_punch_threads(0));
    EXPECT_FALSE(ch.first.send(true, peer_, info_of(nat::NatType::Cone)));
  }
  PunchThreadsSlot closed;
  closed.close();
  auto ch = punch_channel();
  closed.keep(start(std::move(ch.second)));
  EXPECT_EQ(punch_thread_count(), 0u);
  EXPECT_FALSE(ch.first.send(true, peer_, info_of(nat::NatType::Cone)));
}

}  // namespace
}  // namespace lyr::handle::maintain
