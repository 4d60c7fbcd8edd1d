#include "shell/notification_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "shell/notification.hpp"
#include "shell/peer_requests.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace vek {
namespace {

const lyr::log::Logger kLog("vek_desk_client_lib::http_server");

void cors_response(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("access-control-allow-origin", "*");
  res.set_header("access-control-allow-methods", "POST, OPTIONS");
  res.set_header("access-control-allow-headers", "Content-Type");
}

void handle_tap(Notifier& notifier, const std::string& peer, const std::string& body,
                httplib::Response& res) {
  if (!http_server::peer_allowed(peer)) {
    kLog.warn("rejected tap notification from disallowed ip {}", peer);
    return cors_response(res, 403);
  }
  auto request = http_server::read_tap_request(body);
  if (!request) {
    kLog.warn("invalid json payload for {}: {}", "/tap", request.error().message());
    return cors_response(res, 400);
  }
  const auto& name = request->device_name;
  if (name && !http_server::is_blank(*name)) {
    kLog.info("received tap notification from {} ({})", *name, peer);
    show_native_notification(notifier, "拍一拍通知", *name + " 拍了拍你");
  }
  cors_response(res, 200);
}

void handle_private_message(Notifier& notifier, const std::string& peer, const std::string& body,
                            httplib::Response& res) {
  if (!http_server::peer_allowed(peer)) {
    kLog.warn("rejected private_message notification from disallowed ip {}", peer);
    return cors_response(res, 403);
  }
  auto request = http_server::read_private_message_request(body);
  if (!request) {
    kLog.warn("invalid json payload for {}: {}", "/private_message", request.error().message());
    return cors_response(res, 400);
  }
  const auto& name = request->device_name;
  const auto& message = request->message;
  if (!name || http_server::is_blank(*name) || !message || http_server::is_blank(*message)) {
    return cors_response(res, 400);
  }
  kLog.info("received private_message from {} ({})", *name, peer);
  show_native_notification(notifier, "私信来自 " + *name, *message);
  cors_response(res, 200);
}

// httplib reports a failed bind without the reason: bind a probe socket the same way to learn it.
int bind_errno(const std::string& host, int port) {
  lyr::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return EADDRNOTAVAIL;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  return EADDRINUSE;  // free again by now: report what most likely happened
}

void configure(httplib::Server& server, Notifier& notifier,
               const NotificationServerOptions& options) {
  // No SO_REUSEPORT (httplib's default): a second listener on the port must fail to bind.
  server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  server.set_payload_max_length(options.max_body_bytes);
  server.set_read_timeout(options.read_timeout);
  server.set_write_timeout(options.read_timeout);
  // Peers send one request per connection; an idle connection is not kept for long.
  server.set_keep_alive_timeout(1);
  server.set_keep_alive_max_count(16);

  const auto options_handler = [](const httplib::Request&, httplib::Response& res) {
    cors_response(res, 204);
  };
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST, OPTIONS");
  };
  server.Post("/tap", [&notifier](const httplib::Request& req, httplib::Response& res) {
    handle_tap(notifier, req.remote_addr, req.body, res);
  });
  server.Post("/private_message", [&notifier](const httplib::Request& req, httplib::Response& res) {
    handle_private_message(notifier, req.remote_addr, req.body, res);
  });
  for (const char* path : {"/tap", "/private_message"}) {
    server.Options(path, options_handler);
    server.Get(path, not_allowed);
    server.Put(path, not_allowed);
    server.Patch(path, not_allowed);
    server.Delete(path, not_allowed);
  }
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { res.status = 500; });
}

}  // namespace

HttpServerController::HttpServerController(Notifier& notifier, NotificationServerOptions options)
    : notifier_(notifier), options_(std::move(options)) {}

HttpServerController::~HttpServerController() {
  stop();
}

lyr::Status HttpServerController::start() {
  {
    std::lock_guard lock(mutex_);
    if (starting_ || server_) return lyr::ok();
    starting_ = true;
  }
  auto server = std::make_shared<httplib::Server>();
  configure(*server, notifier_, options_);
  int port = options_.port;
  const bool bound = port == 0 ? (port = server->bind_to_any_port(options_.host)) > 0
                               : server->bind_to_port(options_.host, port);
  if (!bound) {
    const int err = bind_errno(options_.host, options_.port);
    std::lock_guard lock(mutex_);
    starting_ = false;
    return lyr::Error::from_errno(err, "").context("failed to bind local notification server");
  }
  kLog.info("local notification server started on {}:{}", options_.host, port);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread serve([server, finished] {
    try {
      if (!server->listen_after_bind()) {
        kLog.warn("local notification server stopped with error: {}", "accept failed");
      }
    } catch (const std::exception& e) {
      kLog.warn("local notification server stopped with error: {}", e.what());
    }
    finished->store(true);
  });
  // httplib's stop() is a no-op until the serve loop runs: wait for it so stop() always works.
  while (!server->is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  serve_thread_ = std::move(serve);
  port_ = port;
  starting_ = false;
  return lyr::ok();
}

void HttpServerController::stop() {
  std::shared_ptr<httplib::Server> server;
  std::thread serve;
  {
    std::lock_guard lock(mutex_);
    server = std::move(server_);
    serve = std::move(serve_thread_);
    port_ = 0;
  }
  if (server) server->stop();
  if (serve.joinable()) serve.join();
}

int HttpServerController::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

}  // namespace vek
