#include "shell/command_dispatcher.hpp"

#include <unistd.h>

#include <array>
#include <functional>
#include <string>

#include "shell/notification.hpp"
#include "shell/window_rules.hpp"
#include "types/generic_result.hpp"
#include "types/json_read.hpp"
#include "types/json_write.hpp"

namespace vek {
namespace {

// The answer of a command body: its JSON result or its failure text.
using Answer = CommandReply;

struct Call {
  std::string_view name;
  const Json& args;
  const ShellServices& services;
  std::shared_ptr<const AppState> state;

  // Reads argument `key` as T; the error is the shell's argument error.
  template <class T>
  lyr::Result<T> arg(std::string_view key) const {
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || it == args.end()) return argument_error(key, missing_field(key));
    T value{};
    if (auto read = read_value(*it, value); !read) return argument_error(key, read.error());
    return value;
  }
  // Any JSON value, null included, but present.
  lyr::Result<Json> any_arg(std::string_view key) const {
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || it == args.end()) return argument_error(key, missing_field(key));
    return *it;
  }
  lyr::Error argument_error(std::string_view key, const lyr::Error& reader) const {
    return lyr::Error("invalid argument `" + std::string(key) + "` of command `" +
                      std::string(name) + "`: " + reader.message());
  }
};

template <class T>
Answer encode(const T& record) {
  Json out;
  to_json(out, record);
  return out;
}

const std::string kStateMissing = "the application state is not ready";

#define VEK_ARG(decl, type, key)                          \
  auto decl##_read = call.arg<type>(key);                 \
  if (!decl##_read) return decl##_read.error().message(); \
  const type decl = std::move(decl##_read).value()

// ---- synchronous commands ----

Answer store_get(const Call& call) {
  VEK_ARG(key, std::string, "key");
  const auto value = call.state->settings.get(key);
  return value ? Json(*value) : Json(nullptr);
}

Answer store_set(const Call& call) {
  VEK_ARG(key, std::string, "key");
  auto value = call.any_arg("value");
  if (!value) return value.error().message();
  SettingsStore settings = call.state->settings;  // copies share one store
  auto stored = settings.set(key, nlohmann::json(*value));
  return encode(stored ? GenericResult::ok() : GenericResult::failure(stored.error().message()));
}

Answer open_external(const Call& call) {
  auto url = call.any_arg("url");
  if (!url) return url.error().message();
  std::vector<std::string> targets;
  if (url->is_string()) {
    targets.push_back(url->get<std::string>());
  } else if (url->is_array()) {
    for (const auto& element : *url) {
      if (element.is_string()) targets.push_back(element.get<std::string>());
    }
  }
  if (targets.empty()) return encode(GenericResult::failure("无效的外部链接"));
  for (const auto& target : targets) {
    if (auto opened = call.services.opener.open(target); !opened) {
      return encode(GenericResult::failure(opened.error().message()));
    }
  }
  return encode(GenericResult::ok());
}

Answer show_notification(const Call& call) {
  VEK_ARG(title, std::string, "title");
  VEK_ARG(body, std::string, "body");
  show_native_notification(call.services.notifier, title, body);
  return encode(GenericResult::ok());
}

Answer check_admin_privilege(const Call&) {
  return Json(::geteuid() == 0);
}

// ---- asynchronous commands ----

Answer app_exit(const Call& call) {
  AppState state = *call.state;
  AppHandle& app = call.services.app;
  call.services.runtime.spawn_blocking([&app, state] { cleanup_and_exit(app, state); });
  return encode(GenericResult::ok());
}

Answer close_window(const Call& call) {
  auto requested = call.services.app.request_close_main_window();
  return encode(requested ? GenericResult::ok()
                          : GenericResult::failure(requested.error().message()));
}

// The bodies of these live with the services they need; until those are in this tree the
// command answers with this failure after reading its arguments.
Answer not_available(const Call& call) {
  return "command " + std::string(call.name) + " is not available in this build yet";
}

struct ArgSpec {
  std::string_view key;
  enum Kind { Text, Boolean, Any, OptionalText } kind;
};

// Reads the listed arguments (for commands whose bodies are not here yet).
template <std::size_t N>
std::function<Answer(const Call&)> pending(std::array<ArgSpec, N> specs) {
  return [specs](const Call& call) -> Answer {
    for (const auto& spec : specs) {
      lyr::Status read = lyr::ok();
      switch (spec.kind) {
        case ArgSpec::Text:
          if (auto r = call.arg<std::string>(spec.key); !r) read = std::move(r).error();
          break;
        case ArgSpec::Boolean:
          if (auto r = call.arg<bool>(spec.key); !r) read = std::move(r).error();
          break;
        case ArgSpec::Any:
          if (auto r = call.any_arg(spec.key); !r) read = std::move(r).error();
          break;
        case ArgSpec::OptionalText: {
          const auto it =
              call.args.is_object() ? call.args.find(std::string(spec.key)) : call.args.end();
          std::optional<std::string> value;
          if (call.args.is_object() && it != call.args.end()) {
            if (auto r = read_value(*it, value); !r)
              read = call.argument_error(spec.key, r.error());
          }
          break;
        }
      }
      if (!read) return read.error().message();
    }
    return not_available(call);
  };
}

struct Command {
  std::string_view name;
  bool synchronous;
  bool needs_state;
  std::function<Answer(const Call&)> body;
};

const std::vector<Command>& command_table() {
  using K = ArgSpec;
  static const std::vector<Command> table = {
      {"start_lyr", false, true, pending(std::array{ArgSpec{"request", K::Any}})},
      {"stop_lyr", false, true, pending(std::array<ArgSpec, 0>{})},
      {"kill_all_lyr", false, true, pending(std::array<ArgSpec, 0>{})},
      {"connect_to_server", false, true, pending(std::array{ArgSpec{"request", K::Any}})},
      {"speed_test_servers", false, true, pending(std::array{ArgSpec{"request", K::Any}})},
      {"send_tap", false, true, pending(std::array{ArgSpec{"request", K::Any}})},
      {"send_private_message", false, true, pending(std::array{ArgSpec{"request", K::Any}})},
      {"refresh_service_catalog", false, true, pending(std::array<ArgSpec, 0>{})},
      {"ping_server", false, true, pending(std::array{ArgSpec{"serverIp", K::Text}})},
      {"get_machine_code", false, true, pending(std::array<ArgSpec, 0>{})},
      {"config_get_server_time", false, true, pending(std::array<ArgSpec, 0>{})},
      {"config_get_all_configs", false, true, pending(std::array<ArgSpec, 0>{})},
      {"config_get_config", false, true, pending(std::array{ArgSpec{"serverId", K::Text}})},
      {"config_bind_machine_code", false, true,
       pending(std::array{ArgSpec{"deviceName", K::Text}})},
      {"config_get_machine_code_detail", false, true, pending(std::array<ArgSpec, 0>{})},
      {"config_update_device_name", false, true, pending(std::array{ArgSpec{"newName", K::Text}})},
      {"config_have_device_name", false, true, pending(std::array{ArgSpec{"deviceName", K::Text}})},
      {"config_get_latest_version", false, true,
       pending(std::array{ArgSpec{"platform", K::OptionalText}})},
      {"check_for_updates", false, true, pending(std::array<ArgSpec, 0>{})},
      {"download_update", false, true, pending(std::array<ArgSpec, 0>{})},
      {"install_update", false, true, pending(std::array<ArgSpec, 0>{})},
      {"close_window", false, false, close_window},
      {"app_exit", false, true, app_exit},
      {"store_get", true, true, store_get},
      {"store_set", true, true, store_set},
      {"get_lyr_info", true, true, pending(std::array<ArgSpec, 0>{})},
      {"get_app_runtime_state", true, true, pending(std::array<ArgSpec, 0>{})},
      {"set_connected_server_name", true, true,
       pending(std::array{ArgSpec{"serverName", K::Text}})},
      {"set_manual_disconnect", true, true,
       pending(std::array{ArgSpec{"isManualDisconnect", K::Boolean}})},
      {"set_has_tried_auto_connect_on_startup", true, true,
       pending(std::array{ArgSpec{"hasTried", K::Boolean}})},
      {"open_external", true, false, open_external},
      {"show_notification", true, false, show_notification},
      {"get_update_status", true, true, pending(std::array<ArgSpec, 0>{})},
      {"check_admin_privilege", true, false, check_admin_privilege},
  };
  return table;
}

}  // namespace

void CommandDispatcher::register_state(AppState state) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::make_shared<const AppState>(std::move(state));
}

std::shared_ptr<const AppState> CommandDispatcher::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool CommandDispatcher::dispatch(std::string_view name, const Json& args,
                                 CommandResponder respond) const {
  const auto& table = command_table();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  if (it == table.end()) return false;
  const Command& command = *it;
  auto run = [&command, services = services_, state = state(), args,
              respond = std::move(respond)]() {
    if (command.needs_state && !state) return respond(kStateMissing);
    const Call call{command.name, args, services, state};
    try {
      respond(command.body(call));
    } catch (const std::exception& e) {
      respond(std::string(e.what()));
    }
  };
  if (command.synchronous) {
    run();
  } else {
    (void)services_.runtime.spawn_blocking(std::move(run));
  }
  return true;
}

}  // namespace vek
