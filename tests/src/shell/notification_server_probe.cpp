// Runs the local notification server as the program does (0.0.0.0:46285 unless a port is given)
// with the program's log lines on standard error. Each notification is printed on standard output
// as one JSON line {"title":..,"body":..}. Ends when standard input closes, after stopping the
// server as the exit path does.
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/runtime.hpp"
#include "shell/log_sinks.hpp"
#include "shell/notification_server.hpp"
#include "shell/start_services.hpp"
#include "util/log.hpp"

namespace {

class PrintingNotifier : public vek::Notifier {
 public:
  lyr::Status show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json line{{"title", title}, {"body", body}};
    std::cout << line.dump() << std::endl;
    return lyr::ok();
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  err->set_formatter(std::make_unique<vek::LogLineFormatter>());
  lyr::log::set_sinks({err});
  PrintingNotifier notifier;
  vek::Runtime runtime;
  vek::NotificationServerOptions options;
  if (argc > 1) options.port = std::stoi(argv[1]);
  vek::HttpServerController controller(runtime, notifier, options);
  vek::start_local_notification_server(controller);
  std::cerr << "probe ready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  controller.stop();
  return 0;
}
