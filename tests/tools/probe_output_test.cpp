/*
 * Tests both ends of the probe over real pipes: the JSON lines that callbacks produce, and the
 * loop that reads commands and stop signals. The output tests give the write end to an
 * EventWriter, then close it through drain() and parse the collected text. The input tests give
 * the read end to run_input_loop() and check why it returned. The writer keeps just the descriptor
 * number, so the last callback has to come before drain().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_writer.hpp"
#include "input_loop.hpp"
#include "probe_callback.hpp"
#include "util/thread_name.hpp"
#include "util/unique_fd.hpp"

namespace lyr::probe {
namespace {

// A pipe whose read end is drained by a thread, so writers never block on a full pipe.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  // Filled by the reader thread, so it is read after drain() has joined that thread.
  std::string out;
  std::thread reader;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void start_reader() {
    reader = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    });
  }
  // The write end is closed first: read() reports end of file once no write descriptor is left, so
  // joining before the reset would hang. A test with little output can skip start_reader(), as the
  // pipe's buffer holds the text until the reader starts here.
  std::string drain() {
    write_end.reset();
    if (!reader.joinable()) start_reader();
    reader.join();
    return out;
  }
};

// parse() throws on a torn or mixed line, so interleaved writes make the test fail here.
std::vector<nlohmann::json> lines_of(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(ProbeOutput, CallbackLinesStayWholeAcrossThreads) {
  Pipe pipe;
  pipe.start_reader();
  auto writer = std::make_shared<EventWriter>(pipe.write_end.get());
  ProbeCallback cb(writer);
  constexpr int kThreads = 4, kEach = 200;
  {
    // The jthreads join when this block ends, so the connect lines are all written before stop()
    // adds the last one.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&cb, t] {
        set_current_thread_name("probe-t" + std::to_string(t));
        for (int i = 0; i < kEach; ++i) {
          cb.connect({static_cast<std::uint64_t>(i), SocketAddr(Ipv4Addr(198, 18, 0, 1), 29872)});
        }
      });
    }
  }
  cb.stop();
  const auto lines = lines_of(pipe.drain());
  // 4 threads with 200 calls each give 800 connect lines, and the stop line makes 801.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach + 1});
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& l = lines[i];
    ASSERT_EQ(l["cb"], "connect");
    EXPECT_EQ(l["text"],
              "count=" + std::to_string(l["count"].get<int>()) + " ,address=198.18.0.1:29872");
    EXPECT_TRUE(l["thread"].get<std::string>().starts_with("probe-t"));
    EXPECT_GE(l["ms"].get<std::int64_t>(), 0);
  }
  EXPECT_EQ(lines.back()["cb"], "stop");
  EXPECT_EQ(cb.stop_calls(), 1);
}

TEST(ProbeOutput, KeysComeInOrderAndBadUtf8IsReplaced) {
  Pipe pipe;
  auto writer = std::make_shared<EventWriter>(pipe.write_end.get());
  ProbeCallback cb(writer);
  cb.error(handle::callback::ErrorInfo::new_msg(handle::ErrorType::Unknown, "bad \xff text"));
  const std::string text = pipe.drain();
  EXPECT_TRUE(text.starts_with("{\"cb\":\"error\",\"text\":\"ErrorType=Unknown ,msg=")) << text;
  // Key order is checked on the raw text because nlohmann::json sorts its keys when parsing.
  EXPECT_LT(text.find("\"thread\":"), text.find("\"ms\":"));
  EXPECT_LT(text.find("\"ms\":"), text.find("\"code\":"));
  const auto l = nlohmann::json::parse(text);
  EXPECT_EQ(l["code"], "Unknown");
  // The byte 0xFF cannot occur in UTF-8; it comes out as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(l["msg"], "bad \xEF\xBF\xBD text");
}

TEST(ProbeInput, LinesThenEndOfInput) {
  Pipe pipe;
  // Covers a line ending in CRLF, an empty line and a last line without a newline.
  const std::string input = "status\r\n\nstat";
  ASSERT_EQ(::write(pipe.write_end.get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  pipe.write_end.reset();
  std::vector<std::string> seen;
  auto end = run_input_loop(pipe.read_end.get(), [&](std::string_view l) { seen.emplace_back(l); });
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_EQ(*end, InputEnd::EndOfInput);
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "", "stat"}));
}

TEST(ProbeInput, StopSignalEndsTheLoopWhileInputStaysOpen) {
  sigset_t old;
  // With a null new set, the call just reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  ASSERT_TRUE(block_stop_signals().ok());
  Pipe pipe;
  // The signal is blocked, so it stays pending until the loop reads it; unblocked, it would end
  // the test process.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  auto end = run_input_loop(pipe.read_end.get(), [](std::string_view) {});
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_EQ(*end, InputEnd::Signal);
  // The signal was consumed; restore the mask for the other tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace lyr::probe
