/*
 * Runs a real name server as a child process for as long as one object lives. The constructor
 * makes the folder, checks for the program and then tries start() up to three times; each try
 * picks a port, spawns the child and probes it until it answers. The methods share pid_, which is
 * positive just while there is a child still to be reaped, and ok(), the retry loop and stop() all
 * go by it. Callers check ok() before they use address().
 */
#pragma once
// dnsmasq on a free loopback port, configured from its command line only and authoritative for
// test.example (unknown names there are NXDOMAIN). Its pid file and output live in a temp folder;
// it is stopped by its pid when the object goes away.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_wire.hpp"
#include "util/socket_addr.hpp"
#include "util/unique_fd.hpp"

// POSIX leaves it to the program to declare environ; posix_spawn needs it to hand our environment
// to the child.
extern char** environ;

namespace lyr::test {

class Dnsmasq {
 public:
  static constexpr const char* kBinary = "/usr/sbin/dnsmasq";

  // `records`: --host-record=... and --txt-record=... flags.
  explicit Dnsmasq(std::vector<std::string> records) : records_(std::move(records)) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lyr-dnsmasq-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      failure_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    if (::access(kBinary, X_OK) != 0) {
      failure_ = std::string(kBinary) + " is missing (scripts/setup.sh installs dnsmasq)";
      return;
    }
    // The free port we pick may be taken before dnsmasq binds it: then it exits, and we retry.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) start();
  }
  ~Dnsmasq() {
    stop();
    if (!dir_.empty()) {
      // With an error_code, remove_all reports a failure there instead of throwing out of the
      // destructor. The child is stopped first, as it writes into this folder.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }
  // "127.0.0.1:PORT"
  std::string address() const { return SocketAddr(Ipv4Addr(127, 0, 0, 1), port_).to_string(); }

 private:
  void start() {
    port_ = free_udp_port();
    // Staying in the foreground matters: the spawned pid remains that of the server itself, which
    // waitpid, kill and the pid file check rely on.
    std::vector<std::string> args = {kBinary,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port_),
                                     "--pid-file=" + pid_file(),
                                     "--local=/test.example/"};
    args.insert(args.end(), records_.begin(), records_.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here until
    // posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_ / "output.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. pid_ is still -1 here, so the constructor goes
    // on to its next attempt.
    if (rc != 0) {
      failure_ = "posix_spawn dnsmasq failed";
      return;
    }
    pid_ = pid;
    if (!wait_until_answering()) {
      failure_ = "dnsmasq did not answer: " + read_file(log);
      stop();
    }
  }

  // Bounded: 5 s for the first answer to a probe query.
  bool wait_until_answering() {
    const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddr server(Ipv4Addr(127, 0, 0, 1), port_);
    const auto query = dns_wire::build_query("ready.test.example", dns_wire::kTypeA, 0x5eed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited (port taken?), reaped
        return false;
      }
      ::sendto(probe.get(), query.data(), query.size(), 0, server.as_sockaddr(), server.len());
      pollfd pfd{probe.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        std::uint8_t buf[512];
        // At least a full 12-byte header counts as an answer, whatever its reply code. Another
        // process might hold the port, so the pid file must also name our child; if it does not,
        // the attempt ends at once.
        if (::recv(probe.get(), buf, sizeof buf, 0) >= 12) return pid_file_names_child();
      }
    }
    return false;
  }

  bool pid_file_names_child() const {
    std::ifstream in(pid_file());
    pid_t written = -1;
    in >> written;
    return written == pid_;
  }

  void stop() {
    // Must come before any kill: a pid of -1 would signal every process we may signal, and 0 our
    // own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 300 rounds of 10 ms give the child about 3 s to end by itself before SIGKILL.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string pid_file() const { return (dir_ / "dnsmasq.pid").string(); }

  // Binding to port 0 lets the kernel choose. The socket closes on return, which frees the port
  // for dnsmasq; 0 comes back if the bind fails.
  static std::uint16_t free_udp_port() {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SocketAddr local(Ipv4Addr(127, 0, 0, 1), 0);
    if (::bind(fd.get(), local.as_sockaddr(), local.len()) != 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(local).port();
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<std::string> records_;
  std::filesystem::path dir_;
  std::string failure_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace lyr::test
