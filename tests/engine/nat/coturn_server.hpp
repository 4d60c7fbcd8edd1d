#pragma once
// coturn (/usr/bin/turnserver) as a STUN-only server on 127.0.0.1, started for one test: its own
// temporary folder, a free port, a bounded wait until it answers a Binding Request, and a stop by
// its pid when the object goes away (also when the test fails).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nat_test_util.hpp"
#include "stun_bytes.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace lyr::test {

class CoturnServer {
 public:
  static constexpr const char* kBinary = "/usr/bin/turnserver";

  CoturnServer() {
    char dir_template[] = "/tmp/lyr-coturn-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir_template;
    if (::access(kBinary, X_OK) != 0) {
      error_ = std::string(kBinary) + " is missing (scripts/setup.sh installs coturn)";
      return;
    }
    // A port just free may be taken again before coturn binds it: a few fresh tries.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const std::uint16_t port = loopback_udp().second;
      if (port == 0 || !spawn(port)) continue;
      if (wait_until_answering(port)) {
        port_ = port;
      } else {
        stop();
      }
    }
    if (port_ == 0 && error_.empty()) {
      error_ =
          "turnserver did not answer: " + tail(dir_ + "/stdout.txt") + tail(dir_ + "/turn.log");
    }
  }

  ~CoturnServer() {
    stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // The last bytes of a file, for a failure message.
  static std::string tail(const std::string& path) {
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
  }

  bool spawn(std::uint16_t port) {
    const std::vector<std::string> args = {
        kBinary,
        "-n",
        "--stun-only",
        "--listening-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port),
        "--no-cli",
        "--no-tls",
        "--no-dtls",
        "--no-rfc5780",
        "--log-file=" + dir_ + "/turn.log",
        "--simple-log",
        "--pidfile=" + dir_ + "/turn.pid",
        "--userdb=" + dir_ + "/turn.db",
    };
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = dir_ + "/stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, kBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = "posix_spawn turnserver failed";
      return false;
    }
    return true;
  }

  // Sends a Binding Request every 100 ms, for at most 5 s, until an answer comes back.
  bool wait_until_answering(std::uint16_t port) const {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const Bytes request = stun::message(stun::tid(1, 2), {}, 0x0001);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      ::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        std::uint8_t buf[1024];
        if (::recv(fd.get(), buf, sizeof buf, 0) >= 20 && buf[0] == 0x01 && buf[1] == 0x01) {
          return true;
        }
      }
    }
    return false;
  }

  // SIGTERM, up to 2 s for it to end, then SIGKILL; always reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace lyr::test
