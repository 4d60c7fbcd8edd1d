// The single-instance socket between copies of the program: second launches that race with the
// running copy's exit, many at once, and processes of another user on either end (root plays the
// other user in a child process that drops to uid 65534).
#include "single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "util/unique_fd.hpp"

namespace vek {
namespace {

using linux_shell::SingleInstance;
using namespace std::chrono_literals;
// Serves as both the uid and the gid of the child processes below, and the expected log texts
// spell the same number out.
constexpr uid_t kOtherUid = 65534;

// The pid keeps test processes that run at the same time apart, and the counter keeps apart the
// ids within one process. Abstract socket names are shared by the whole network namespace, so an
// id used twice would let tests meet each other's sockets.
std::string unique_id(const char* what) {
  static std::atomic<int> counter{0};
  return "si.test." + std::string(what) + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter++);
}

// Copies the name byte for byte, including the zero byte that starts an abstract name. The name
// must fit into sun_path.
sockaddr_un address_of(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length ends right after the name. In an abstract address every byte within the length
  // belongs to the name, so passing the size of the whole struct would give a different name,
  // padded with zeros.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return addr;
}

// Returns a listening socket, or an invalid descriptor if any step fails; a socket opened before
// the failure is closed on return.
lyr::UniqueFd listen_on(const std::string& name) {
  lyr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const sockaddr_un addr = address_of(name, len);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    return lyr::UniqueFd();
  }
  return fd;
}

// A connection to the abstract name; invalid when nobody listens.
lyr::UniqueFd connect_to(const std::string& name) {
  lyr::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  const sockaddr_un addr = address_of(name, len);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return lyr::UniqueFd();
  }
  return fd;
}

// True as well when the other end has hung up, because poll reports that too; the read that
// follows then gets end of file. A timeout and a failed poll both count as not readable. On a
// listening socket it means that a connection waits.
bool readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) > 0;
}

// The running copy's main loop: answers every start until told to stop.
class Server {
 public:
  // Exits by itself after `answers` starts (others may be waiting then).
  explicit Server(SingleInstance instance, int answers = 1 << 30) : instance_(std::move(instance)) {
    // The thread starts in the constructor's body, after every member is initialised, since the
    // loop uses them at once. It captures this, so a Server must stay where it was built; the
    // tests that hand one around do so through a unique_ptr.
    thread_ = std::thread([this, answers] {
      while (!stop_ && focused_ < answers) {
        // The 20 ms limit lets the loop look at stop_ again when no start arrives, so stop()
        // returns soon.
        if (readable(instance_->fd(), 20)) {
          // Other messages and ignored connections don't count towards the limit.
          if (instance_->accept_message() == "focus") ++focused_;
        }
      }
      instance_.reset();  // the copy exits: its socket closes
    });
  }
  ~Server() { stop(); }
  // May be called twice, as the destructor does after an explicit stop: joinable() is false the
  // second time. After the join the count no longer changes and the instance is gone.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int focused() const { return focused_; }

 private:
  // Optional so that the loop's thread can destroy the instance when the loop ends, while the
  // Server object and its count live on.
  std::optional<SingleInstance> instance_;
  std::atomic<bool> stop_{false};
  std::atomic<int> focused_{0};
  std::thread thread_;
};

// What a holder of the name does with a start before it exits; none of it is an answer.
struct GoingAwayCase {
  const char* name;
  std::function<void(int listener)> before_exit;
};

// Each case differs in what the second launch sees on its connection before the holder exits:
// silence, a close, or a wrong byte.
class SecondLaunchWhileTheRunningCopyGoes : public ::testing::TestWithParam<GoingAwayCase> {};

TEST_P(SecondLaunchWhileTheRunningCopyGoes, TheStartTakesOver) {
  const auto id = unique_id("going");
  auto first = SingleInstance::acquire(id, false, 1s);
  // The case is worth something only if the first copy really owns the socket, hence the check of
  // guarding().
  ASSERT_TRUE(first.ok() && first->has_value() && (*first)->guarding());
  std::optional<SingleInstance> holder = std::move(**first);
  // Plays the exiting copy beside the second launch, which blocks in acquire on this thread. The
  // future is declared after the holder it refers to, so on an early return its destructor waits
  // for the task before the holder goes.
  auto exiting = std::async(std::launch::async, [&] {
    // The loop has ended: the start's connection waits unanswered, then the copy exits.
    if (!readable(holder->fd(), 5000)) return false;
    GetParam().before_exit(holder->fd());
    // Holds the name a little longer, so the second launch has to cope with a holder that is still
    // bound but will not answer.
    std::this_thread::sleep_for(100ms);
    holder.reset();
    return true;
  });
  // The 5 s have to cover the whole handover: the connection, the 100 ms pause and taking the
  // freed name.
  auto second = SingleInstance::acquire(id, false, 5s);
  // Checked first: false means that the second launch never connected, and then the results below
  // would prove nothing.
  ASSERT_TRUE(exiting.get());
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  ASSERT_TRUE(second->has_value()) << "nobody answered: this copy runs";
  EXPECT_TRUE((*second)->guarding()) << "and owns the socket the first copy left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecondLaunchWhileTheRunningCopyGoes,
    ::testing::Values(GoingAwayCase{"never_accepted", [](int) {}},
                      GoingAwayCase{"accepted_and_closed_unanswered",
                                    [](int listener) {
                                      // The accepted connection closes at the end of this scope,
                                      // so the start sees it end without an answer.
                                      lyr::UniqueFd peer(::accept4(listener, nullptr, nullptr, 0));
                                    }},
                      GoingAwayCase{"answered_with_something_else",
                                    [](int listener) {
                                      // Sends a single "o", which is merely the beginning of the
                                      // "ok" line that the squatter in a later test answers with.
                                      // A start must not take it for an answer.
                                      lyr::UniqueFd peer(::accept4(listener, nullptr, nullptr, 0));
                                      (void)::send(peer.get(), "o", 1, MSG_NOSIGNAL);
                                    }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SingleInstanceStress, ManyStartsAtOnceAllReachTheRunningCopy) {
  const auto id = unique_id("many");
  auto first = SingleInstance::acquire(id, false, 1s);
  ASSERT_TRUE(first.ok() && first->has_value());
  Server server(std::move(**first));
  // With 48 threads many connections wait at once while the server takes them one at a time.
  constexpr int kStarts = 48;
  std::vector<std::future<lyr::Result<std::optional<SingleInstance>>>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(
        std::async(std::launch::async, [&] { return SingleInstance::acquire(id, false, 10s); }));
  }
  for (auto& start : starts) {
    auto result = start.get();
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // A good result without an instance means that the running copy took the start and this one
    // should exit.
    EXPECT_FALSE(result->has_value()) << "handed over";
  }
  server.stop();
  // Equality catches both a start that was told it was handed over but never counted and one that
  // was counted twice.
  EXPECT_EQ(server.focused(), kStarts);
}

// The running copy exits while many starts arrive: each start either reaches a running copy or
// runs itself, and exactly one of them becomes the new running copy.
TEST(SingleInstanceStress, StartsDuringTheExitEachReachACopyOrRun) {
  for (int round = 0; round < 5; ++round) {
    const auto id = unique_id("exit");
    auto first = SingleInstance::acquire(id, false, 1s);
    ASSERT_TRUE(first.ok() && first->has_value());
    // This copy leaves after 8 of the 24 starts. Of the other 16, one has to take over and 15 have
    // to reach it, which makes 1 run and 23 handed over.
    auto server = std::make_unique<Server>(std::move(**first), 8);
    constexpr int kStarts = 24;
    std::atomic<int> runs{0};
    std::atomic<int> handed_over{0};
    // Sized before the threads start, so each thread writes to its own slot and no lock is needed.
    // A successor lives until the round ends and so can answer the starts that are still coming.
    std::vector<std::unique_ptr<Server>> successors(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        // Spreads the starts over 0 to 7 ms, so that some arrive before the exit, some during it
        // and some after.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 8));
        auto result = SingleInstance::acquire(id, false, 10s);
        // A failed ASSERT leaves just this thread's function. Neither counter is raised then, so
        // the sum at the end is off as well.
        ASSERT_TRUE(result.ok()) << result.error().to_string();
        if (!result->has_value()) {
          ++handed_over;
          return;
        }
        ++runs;
        EXPECT_TRUE((*result)->guarding());
        // Must follow without delay: until this Server runs, nobody answers the starts that wait
        // on the new socket.
        successors[static_cast<std::size_t>(i)] = std::make_unique<Server>(std::move(**result));
      });
    }
    for (auto& t : starts) t.join();
    server->stop();
    EXPECT_EQ(server->focused(), 8);
    EXPECT_EQ(runs.load(), 1) << "round " << round;
    EXPECT_EQ(runs + handed_over, kStarts);
  }
}

// Runs `body` in a child process as uid/gid 65534; ended by its pid.
class OtherUserProcess {
 public:
  // Forks, so the body works on a copy of this process's memory; what it changes there is not seen
  // here, and the pipe is its way back. If the pipe or the fork fails, pid_ stays below 1 and
  // report() comes back empty.
  explicit OtherUserProcess(const std::function<void(int report_fd)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The groups and the gid go first, because after the uid is dropped the process may no
      // longer change them. If a step fails the child exits without a report, so the test's check
      // of the first report fails.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
          ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
        ::_exit(2);
      }
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    // This side has closed its copy of the write end, so report() sees end of file once the child
    // is gone.
    report_.reset(fds[0]);
  }
  ~OtherUserProcess() {
    // The check matters: kill with -1 would signal every process this one may signal. The bodies
    // may loop or pause for good, so the child is killed before the wait.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // What the child wrote, up to its end or a line feed (bounded wait).
  std::string report() {
    std::string text;
    char c = 0;
    // Reads one byte at a time so that nothing after the line feed is lost; the next call
    // continues with the next line. The 5 s apply to each byte, not to the whole line.
    while (readable(report_.get(), 5000) && ::read(report_.get(), &c, 1) == 1 && c != '\n') {
      text.push_back(c);
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  lyr::UniqueFd report_;
};

void say(int fd, std::string_view text) {
  (void)!::write(fd, text.data(), text.size());
}

TEST(SingleInstanceOtherUser, ANameTakenByAnotherUserNeitherTakesTheStartNorStopsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another user: needs root";
  const auto id = unique_id("squat");
  const std::string name = SingleInstance::socket_name(id);
  // Both rounds use the same name. That works because the squatter is killed and reaped at the end
  // of a round, which frees the name for the next one.
  for (const bool answers : {true, false}) {
    // The other user holds our name first; one answers every start with "ok", one says nothing.
    OtherUserProcess squatter([&](int report) {
      // The socket is opened after the change of user, so it belongs to the other uid.
      lyr::UniqueFd listener = listen_on(name);
      say(report, listener ? "ready\n" : "failed\n");
      while (listener) {
        lyr::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, 0));
        if (answers) (void)::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL);
      }
    });
    // The start must not run before the name is taken, or it would simply get the socket itself.
    ASSERT_EQ(squatter.report(), "ready");
    lyr::test::LogCapture log;
    auto start = SingleInstance::acquire(id, false, 1s);
    ASSERT_TRUE(start.ok()) << start.error().to_string();
    ASSERT_TRUE(start->has_value()) << "another user's answer is not believed";
    // The copy runs but owns no socket, so it can't be reached by later starts; the log has to say
    // so.
    EXPECT_FALSE((*start)->guarding());
    EXPECT_TRUE(
        log.contains("the single-instance socket is held by uid 65534; starting without "
                     "the single-instance guard"));
  }
}

TEST(SingleInstanceOtherUser, TheRunningCopyDoesNotHearAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another user: needs root";
  const auto id = unique_id("heard");
  auto first = SingleInstance::acquire(id, false, 1s);
  ASSERT_TRUE(first.ok() && first->has_value() && (*first)->guarding());
  const std::string name = SingleInstance::socket_name(id);
  for (const std::string message : {"focus", "relaunched"}) {
    OtherUserProcess caller([&](int report) {
      lyr::UniqueFd fd = connect_to(name);
      if (!fd) {
        say(report, "no connection\n");
        return;
      }
      // Reported before the message is sent, so the test can wait for the connection first and
      // read the answer as a second line.
      say(report, "connected\n");
      (void)::send(fd.get(), (message + "\n").data(), message.size() + 1, MSG_NOSIGNAL);
      char answer[8] = {};
      // Blocks until the copy answers or closes the connection. End of file and an error both give
      // an empty text after "answer:".
      const ssize_t n = ::recv(fd.get(), answer, sizeof answer - 1, 0);
      say(report, "answer:" + std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0u));
      say(report, "\n");
    });
    ASSERT_EQ(caller.report(), "connected");
    ASSERT_TRUE(readable((*first)->fd(), 5000));
    EXPECT_EQ((*first)->accept_message(), "") << message << " from another user is ignored";
    // Nothing after the colon: the other user gets no reply from which it could conclude that it
    // was heard.
    EXPECT_EQ(caller.report(), "answer:");
  }
}

// Any local user may connect as often as it likes: the log that starts over when full keeps its
// earlier records.
TEST(SingleInstanceOtherUser, AnotherUsersFloodOfStartsIsLoggedAFewTimesThenCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another user: needs root";
  const auto id = unique_id("flood");
  auto first = SingleInstance::acquire(id, false, 1s);
  ASSERT_TRUE(first.ok() && first->has_value() && (*first)->guarding());
  const std::string name = SingleInstance::socket_name(id);
  constexpr int kStarts = 50;
  OtherUserProcess flood([&](int report) {
    // Keeps every connection open, so that all of them are still there when the copy accepts them;
    // the pause below keeps the process and its descriptors alive until it is killed.
    std::vector<lyr::UniqueFd> held;
    for (int i = 0; i < kStarts; ++i) {
      if (auto fd = connect_to(name)) held.push_back(std::move(fd));
    }
    say(report, std::to_string(held.size()) + "\n");
    ::pause();
  });
  // Waits until all 50 are connected. From then on the number of waiting starts is fixed, and the
  // loop below accepts exactly that many.
  ASSERT_EQ(flood.report(), std::to_string(kStarts));
  // Begins after the setup, so that the line counts below cover just the accepts and the release.
  lyr::test::LogCapture log;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_TRUE(readable((*first)->fd(), 5000));
    EXPECT_FALSE(SingleInstance::accept((*first)->fd()).has_value());
  }
  (*first)->release();
  // Counted after release(), by which time the summary of the left out records has to be in the
  // log.
  std::size_t written = 0;
  for (const auto& line : log.lines()) {
    if (line.find("ignored a start of uid 65534 on the single-instance socket") !=
        std::string::npos) {
      ++written;
    }
  }
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 5u);
  // The written and the counted records must add up to all starts: with 5 written, the summary
  // says 45.
  EXPECT_TRUE(log.contains("left out " + std::to_string(kStarts - written) +
                           " more \"ignored a start on the single-instance socket\""))
      << log.lines().back();
  // One line more than the written ones, the summary itself; with 5 written that makes 6 lines for
  // 50 starts.
  EXPECT_EQ(log.lines().size(), written + 1);
}

}  // namespace
}  // namespace vek
