/*
 * Runs one Asio context on a small set of threads and converts its errors and addresses to the
 * engine's own types. new_ starts the workers, which use the context through a raw pointer.
 * shutdown, also called by the destructor, therefore joins them before destroying it.
 */
#include "channel/tcp_runtime.hpp"

#include <cstring>
#include <exception>
#include <system_error>

#include "util/exception_text.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace lyr::channel {
namespace {
const log::Logger kLog("lyr::channel::tcp_channel");
}  // namespace

Result<std::unique_ptr<TcpRuntime>> TcpRuntime::new_(std::size_t workers,
                                                     std::function<void()> on_failure) {
  std::unique_ptr<TcpRuntime> runtime(new TcpRuntime());
  try {
    runtime->io_ = std::make_unique<asio::io_context>(static_cast<int>(workers));
    // Without this guard run() could return at once, as no task has been posted yet.
    runtime->work_.emplace(asio::make_work_guard(*runtime->io_));
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = runtime->io_.get(), on_failure] {
        set_current_thread_name("tcpWorker");
        try {
          io->run();
        } catch (...) {
          // The task that threw is gone, and with it maybe a connection's only reader.
          kLog.error("tcp runtime worker {}", current_exception_text());
          if (on_failure) on_failure();
        }
      });
    }
  } catch (const std::system_error& e) {
    runtime->shutdown();
    return Error::from_errno(e.code().value(), "tcp runtime");
  } catch (const std::exception& e) {
    runtime->shutdown();
    return Error(fmt::format("tcp runtime: {}", e.what()));
  }
  return runtime;
}

TcpRuntime::~TcpRuntime() {
  shutdown();
}

void TcpRuntime::shutdown() {
  // A second call, such as the destructor's after an explicit shutdown, finds no context and does
  // nothing.
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Destroying the context destroys every pending handler, and with them the tasks' sockets.
  io_.reset();
}

Error from_asio(const asio::error_code& ec, std::string_view what) {
  // End of stream is in one of Asio's own categories and carries no errno, so it is mapped before
  // the system check.
  if (ec == asio::error::eof) {
    return Error(fmt::format("{}: early eof", what), ErrorKind::ConnectionReset);
  }
  if (ec.category() == asio::system_category()) return Error::from_errno(ec.value(), what);
  return Error(fmt::format("{}: {}", what, ec.message()), ErrorKind::Io);
}

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr) {
  asio::ip::tcp::endpoint endpoint;
  // The copied bytes include the address family, which decides whether the endpoint reads as IPv4
  // or IPv6.
  std::memcpy(endpoint.data(), addr.as_sockaddr(), addr.len());
  endpoint.resize(addr.len());
  return endpoint;
}

SocketAddr from_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  return SocketAddr::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()))
      .value_or(SocketAddr());
}

}  // namespace lyr::channel
