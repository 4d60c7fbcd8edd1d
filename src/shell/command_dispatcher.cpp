/*
 * Turns a command name and JSON arguments from the page into a reply. dispatch() finds the row in
 * a fixed table, binds the arguments, the services and the current AppState into a job, and runs
 * it in place or on the blocking pool. A typical body reads its arguments, checks the service
 * handles it needs, calls the domain function and encodes the record that comes back. Failures
 * take two forms: plain text ends the command as an error, while an encoded record that reports
 * failure still counts as a result. The state must be registered before the commands that need it
 * can run.
 */
#include "shell/command_dispatcher.hpp"

#include <unistd.h>

#include <array>
#include <functional>
#include <string>

#include "commands/config_commands.hpp"
#include "commands/connect_to_server.hpp"
#include "commands/lyr_commands.hpp"
#include "commands/ping_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/window_commands.hpp"
#include "peer_messages/peer_post.hpp"
#include "ping/ping.hpp"
#include "service_catalog/refresh.hpp"
#include "shell/app_config.hpp"
#include "shell/window_rules.hpp"
#include "types/connect_records.hpp"
#include "types/generic_result.hpp"
#include "types/json_read.hpp"
#include "types/json_write.hpp"
#include "types/lyr_records.hpp"
#include "types/peer_message_records.hpp"
#include "types/speed_test_records.hpp"
#include "types/update_records.hpp"
#include "update/update_check.hpp"

namespace vek {
namespace {

// The answer of a command body: its JSON result or its failure text.
using Answer = CommandReply;

// What one body sees while it runs. args, services and shows are references into the job that
// built the Call, so a Call must not outlive that job; state is a shared handle and keeps the
// AppState alive.
struct Call {
  std::string_view name;
  const Json& args;
  const ShellServices& services;
  ShowQueue& shows;
  std::shared_ptr<const AppState> state;

  // Reads argument `key` as T; the error is the shell's argument error.
  template <class T>
  lyr::Result<T> arg(std::string_view key) const {
    // For JSON that is not an object the iterator is end() and the argument is reported as
    // missing, so a page that sends an array gets the same error as one that omits the key.
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || it == args.end()) return argument_error(key, missing_field(key));
    T value{};
    // A null that is present goes to read_value() with the type T; it is not reported as missing.
    if (auto read = read_value(*it, value); !read) return argument_error(key, read.error());
    return value;
  }
  // Any JSON value, null included, but present.
  lyr::Result<Json> any_arg(std::string_view key) const {
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || it == args.end()) return argument_error(key, missing_field(key));
    return *it;
  }
  // Puts the key and the command name before the reader's message: for a missing serverIp the text
  // starts with the key serverIp and the command ping_server.
  lyr::Error argument_error(std::string_view key, const lyr::Error& reader) const {
    return lyr::Error("invalid argument `" + std::string(key) + "` of command `" +
                      std::string(name) + "`: " + reader.message());
  }
};

// Builds the reply through the to_json() overload for T, so a record type needs one that is
// visible here. The Json type marks the reply as a result; a bare std::string is how bodies return
// failure text.
template <class T>
Answer encode(const T& record) {
  Json out;
  to_json(out, record);
  return out;
}

const std::string kStateMissing = "the application state is not ready";

// Declares a const local, or returns the error text from the enclosing body. It relies on a
// variable named call and expands to several statements, so it cannot be the lone statement of an
// unbraced if.
#define VEK_ARG(decl, type, key)                          \
  auto decl##_read = call.arg<type>(key);                 \
  if (!decl##_read) return decl##_read.error().message(); \
  const type decl = std::move(decl##_read).value()

// ---- synchronous commands ----

Answer store_get(const Call& call) {
  VEK_ARG(key, std::string, "key");
  const auto value = call.state->settings.get(key);
  // An absent key and a stored null both reach the page as null.
  return value ? Json(*value) : Json(nullptr);
}

Answer store_set(const Call& call) {
  VEK_ARG(key, std::string, "key");
  // Read as raw JSON, so a null that is present is stored like another value; leaving the key out
  // is an argument error.
  auto value = call.any_arg("value");
  if (!value) return value.error().message();
  SettingsStore settings = call.state->settings;  // copies share one store
  // The conversion from ordered to plain JSON sorts object members by key, so the order the page
  // sent is lost. A failed set() is answered with a failure record, not a command error.
  auto stored = settings.set(key, nlohmann::json(*value));
  return encode(stored ? GenericResult::ok() : GenericResult::failure(stored.error().message()));
}

// Answers at once: the show runs on the pool (show_queue.hpp) and only logs a failure.
Answer show_notification(const Call& call) {
  VEK_ARG(title, std::string, "title");
  VEK_ARG(body, std::string, "body");
  call.shows.push(title, body, nullptr);
  return encode(GenericResult::ok());
}

Answer check_admin_privilege(const Call&) {
  // The effective user id decides, so a program started with set-user-ID root counts as root too.
  return Json(::geteuid() == 0);
}

// ---- asynchronous commands ----

// Runs on the pool: a handler may take seconds to accept a text, and the window must not wait.
// The answer comes once the opener's verdict on every text is known.
Answer open_external(const Call& call) {
  // Taken as raw JSON because one string and an array of strings are both accepted.
  auto url = call.any_arg("url");
  if (!url) return url.error().message();
  std::vector<std::string> targets;
  if (url->is_string()) {
    targets.push_back(url->get<std::string>());
  } else if (url->is_array()) {
    for (const auto& element : *url) {
      // Other elements are skipped: ["a", 5, "b"] gives two targets. An array without strings ends
      // in the failure below.
      if (element.is_string()) targets.push_back(element.get<std::string>());
    }
  }
  if (targets.empty()) return encode(GenericResult::failure("无效的外部链接"));
  for (const auto& target : targets) {
    // Opened in order, stopping at the first refusal: targets before it have already been handed
    // over, those after it are not tried.
    if (auto opened = call.services.opener.open(target); !opened) {
      return encode(GenericResult::failure(opened.error().message()));
    }
  }
  return encode(GenericResult::ok());
}

Answer app_exit(const Call& call) {
  // The exit is started before the reply is built. It takes the AppState, which is why this
  // command's row requires one.
  start_exit(call.services.runtime, call.services.app, *call.state);
  return encode(GenericResult::ok());
}

// Its row needs no state, so the page can ask for the close before the setup hook has registered
// one.
Answer close_window_command(const Call& call) {
  return encode(close_window(call.services.app));
}

// A state without the service a command needs (tests build partial states): the command says so
// after reading its arguments.
Answer not_available(const Call& call) {
  return "command " + std::string(call.name) + " is not available in this build yet";
}

// ---- commands over the client services ----

// Missing services (a partial state in tests): the command is not available.
#define VEK_NEEDS(...) \
  if (!(__VA_ARGS__)) return not_available(call)

// Asks the engine manager for its state and passes the answer to the runtime state. A failed query
// is treated like a disconnected engine: the session store is emptied. The three handles are
// dereferenced unchecked, so callers must test them first.
LyrInfoResponse refresh_engine_view(const AppState& s) {
  LyrInfoResponse info = s.lyr_manager->get_info();
  s.runtime_state->sync_from_lyr_state(info);
  if (!info.success || info.status == "disconnected") s.session_store->clear();
  return info;
}

Answer get_lyr_info(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.lyr_manager && s.runtime_state && s.session_store);
  return encode(refresh_engine_view(s));
}

Answer get_app_runtime_state(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.lyr_manager && s.runtime_state && s.session_store);
  // Refreshed first so that the snapshot follows what the engine reports now; the returned info is
  // dropped. As a side effect, this read can empty the session store.
  refresh_engine_view(s);
  return encode(s.runtime_state->snapshot());
}

Answer set_connected_server_name(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(name, std::string, "serverName");
  VEK_NEEDS(s.lyr_manager && s.runtime_state);
  GenericResult result = s.lyr_manager->set_connected_server_name(name);
  // The manager goes first, and the runtime state takes the name after the manager has accepted
  // it, so a refused name is not recorded there.
  if (result.success) s.runtime_state->set_connected_server_name(name);
  return encode(result);
}

Answer set_manual_disconnect(const Call& call) {
  VEK_ARG(manual, bool, "isManualDisconnect");
  VEK_NEEDS(call.state->runtime_state);
  call.state->runtime_state->set_manual_disconnect(manual);
  return encode(GenericResult::ok());
}

Answer set_has_tried_auto_connect_on_startup(const Call& call) {
  VEK_ARG(tried, bool, "hasTried");
  VEK_NEEDS(call.state->runtime_state);
  call.state->runtime_state->set_has_tried_auto_connect_on_startup(tried);
  return encode(GenericResult::ok());
}

Answer get_update_status(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.update_manager && s.runtime_state);
  UpdateStatusResponse status = s.update_manager->status();
  // A failed status leaves the recorded version alone. A successful one without update_info hands
  // over none in place of a version.
  if (status.success) {
    std::optional<LatestClientVersion> latest;
    if (status.update_info) {
      latest =
          LatestClientVersion{status.update_info->latest_version, status.update_info->download_url};
    }
    s.runtime_state->set_latest_client_version(std::move(latest));
  }
  return encode(status);
}

Answer start_lyr_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(request, StartLyrRequest, "request");
  VEK_NEEDS(s.lyr_manager && s.machine_code_cache);
  return encode(start_lyr(*s.lyr_manager, *s.machine_code_cache, request));
}

Answer stop_lyr_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.lyr_manager && s.session_store && s.runtime_state);
  return encode(stop_lyr(*s.lyr_manager, *s.session_store, *s.runtime_state));
}

Answer kill_all_lyr_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.lyr_manager && s.session_store && s.runtime_state);
  KillAllLyrResponse result = kill_all_lyr(*s.lyr_manager);
  // kill_all_lyr() is given the manager alone, so the session and the connection state are reset
  // here. On success with nothing killed both stay as they are.
  if (result.success && result.killed) {
    s.session_store->clear();
    s.runtime_state->apply_disconnect();
  }
  return encode(result);
}

Answer connect_to_server_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(request, ConnectServerRequest, "request");
  VEK_NEEDS(s.lyr_manager && s.machine_code_cache && s.config_client && s.runtime_state &&
            s.session_store);
  // The state is const, so a non-const copy is made; it shares the store, and a value set through
  // it is seen by store_get.
  SettingsStore settings = s.settings;
  auto result = connect_to_server(*s.lyr_manager, *s.machine_code_cache, *s.config_client,
                                  *s.runtime_state, *s.session_store, settings, request);
  // An error ends the command with its text; a value is encoded as a result, whatever outcome it
  // carries.
  if (!result) return result.error().message();
  return encode(*result);
}

// Common ending of the config commands: the reply's JSON goes to the page unchanged, and an error
// becomes failure text.
Answer reply_or_failure(const ConfigReply& reply) {
  if (!reply) return reply.error().message();
  return *reply;
}

Answer get_machine_code_command(const Call& call) {
  VEK_NEEDS(call.state->machine_code_cache);
  auto code = get_machine_code(*call.state->machine_code_cache);
  if (!code) return code.error().message();
  // Wrapped in Json because bare text returned from a body means failure.
  return Json(*code);
}

Answer config_get_server_time_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.config_client && s.machine_code_cache);
  return reply_or_failure(config_get_server_time(*s.config_client, *s.machine_code_cache));
}

Answer config_get_all_configs_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.config_client && s.machine_code_cache && s.runtime_state);
  return reply_or_failure(
      config_get_all_configs(*s.config_client, *s.machine_code_cache, *s.runtime_state));
}

Answer config_get_config_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(server_id, std::string, "serverId");
  VEK_NEEDS(s.config_client && s.machine_code_cache);
  return reply_or_failure(config_get_config(*s.config_client, *s.machine_code_cache, server_id));
}

Answer config_bind_machine_code_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(name, std::string, "deviceName");
  VEK_NEEDS(s.config_client && s.machine_code_cache && s.runtime_state);
  return reply_or_failure(
      config_bind_machine_code(*s.config_client, *s.machine_code_cache, *s.runtime_state, name));
}

Answer config_get_machine_code_detail_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.config_client && s.machine_code_cache && s.runtime_state);
  return reply_or_failure(
      config_get_machine_code_detail(*s.config_client, *s.machine_code_cache, *s.runtime_state));
}

Answer config_update_device_name_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(name, std::string, "newName");
  VEK_NEEDS(s.config_client && s.machine_code_cache && s.runtime_state);
  return reply_or_failure(
      config_update_device_name(*s.config_client, *s.machine_code_cache, *s.runtime_state, name));
}

Answer config_have_device_name_command(const Call& call) {
  VEK_ARG(name, std::string, "deviceName");
  VEK_NEEDS(call.state->config_client);
  return reply_or_failure(config_have_device_name(*call.state->config_client, name));
}

Answer config_get_latest_version_command(const Call& call) {
  const AppState& s = *call.state;
  // Optional: absent or null is none.
  std::optional<std::string> platform;
  // find() on JSON that is not an object gives end(), so arguments of another kind leave platform
  // empty. A present value that cannot be read is still an argument error.
  if (const auto it = call.args.find("platform"); call.args.is_object() && it != call.args.end()) {
    if (auto read = read_value(*it, platform); !read) {
      return call.argument_error("platform", read.error()).message();
    }
  }
  VEK_NEEDS(s.config_client && s.machine_code_cache && s.runtime_state);
  return reply_or_failure(config_get_latest_version(*s.config_client, *s.machine_code_cache,
                                                    *s.runtime_state, platform));
}

// The body uses nothing of the state, yet its row asks for one, so a call before setup is answered
// as not ready. send_private_message and ping_server behave alike.
Answer send_tap_command(const Call& call) {
  VEK_ARG(request, TapRequest, "request");
  return encode(send_tap(request.peer_ip, request.device_name));
}

Answer send_private_message_command(const Call& call) {
  VEK_ARG(request, PrivateMessageRequest, "request");
  return encode(send_private_message(request.peer_ip, request.device_name, request.message));
}

Answer ping_server(const Call& call) {
  VEK_ARG(ip, std::string, "serverIp");
  return encode(ping::ping_host(ip));
}

Answer speed_test_servers_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_ARG(request, SpeedTestRequest, "request");
  VEK_NEEDS(s.machine_code_cache && s.config_client);
  auto result = speed_test_servers(*s.machine_code_cache, *s.config_client, request);
  if (!result) return result.error().message();
  return encode(*result);
}

Answer refresh_service_catalog_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.runtime_state && s.session_store && s.catalog_client);
  return encode(refresh_service_catalog(*s.runtime_state, *s.session_store, *s.catalog_client));
}

Answer check_for_updates_command(const Call& call) {
  const AppState& s = *call.state;
  VEK_NEEDS(s.update_manager && s.machine_code_cache && s.runtime_state);
  // The base URL is obtained anew for this check, while the version is the constant built into the
  // program.
  return encode(check_for_updates(*s.update_manager, *s.machine_code_cache, *s.runtime_state,
                                  ConfigServerClient::base_url_from_environment(),
                                  std::string(app_config::kVersion)));
}

Answer download_update_command(const Call& call) {
  VEK_NEEDS(call.state->update_manager);
  return encode(download_update(*call.state->update_manager, call.services.app));
}

Answer install_update_command(const Call& call) {
  VEK_NEEDS(call.state->update_manager);
  // The callback lets the update code start the exit without being given the runtime or the state.
  // It captures call by reference, so it may be used only while this body is running.
  return encode(install_update(*call.state->update_manager, call.services.opener, [&call] {
    start_exit(call.services.runtime, call.services.app, *call.state);
  }));
}

// One table row. synchronous picks the thread, and needs_state makes the job refuse to run without
// an AppState. A body that dereferences call.state must have needs_state true; the four rows with
// false belong to bodies that leave the state alone.
struct Command {
  std::string_view name;
  bool synchronous;
  bool needs_state;
  std::function<Answer(const Call&)> body;
};

// Built on first use and not changed afterwards, so the reference to a row that a pool job holds
// stays valid. A new command needs a row here with the exact name the page sends; if a name stood
// twice, the first row would win.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"start_lyr", false, true, start_lyr_command},
      {"stop_lyr", false, true, stop_lyr_command},
      {"kill_all_lyr", false, true, kill_all_lyr_command},
      {"connect_to_server", false, true, connect_to_server_command},
      {"speed_test_servers", false, true, speed_test_servers_command},
      {"send_tap", false, true, send_tap_command},
      {"send_private_message", false, true, send_private_message_command},
      {"refresh_service_catalog", false, true, refresh_service_catalog_command},
      {"ping_server", false, true, ping_server},
      {"get_machine_code", false, true, get_machine_code_command},
      {"config_get_server_time", false, true, config_get_server_time_command},
      {"config_get_all_configs", false, true, config_get_all_configs_command},
      {"config_get_config", false, true, config_get_config_command},
      {"config_bind_machine_code", false, true, config_bind_machine_code_command},
      {"config_get_machine_code_detail", false, true, config_get_machine_code_detail_command},
      {"config_update_device_name", false, true, config_update_device_name_command},
      {"config_have_device_name", false, true, config_have_device_name_command},
      {"config_get_latest_version", false, true, config_get_latest_version_command},
      {"check_for_updates", false, true, check_for_updates_command},
      {"download_update", false, true, download_update_command},
      {"install_update", false, true, install_update_command},
      {"close_window", false, false, close_window_command},
      {"app_exit", false, true, app_exit},
      {"store_get", true, true, store_get},
      {"store_set", true, true, store_set},
      {"get_lyr_info", true, true, get_lyr_info},
      {"get_app_runtime_state", true, true, get_app_runtime_state},
      {"set_connected_server_name", true, true, set_connected_server_name},
      {"set_manual_disconnect", true, true, set_manual_disconnect},
      {"set_has_tried_auto_connect_on_startup", true, true, set_has_tried_auto_connect_on_startup},
      {"open_external", false, false, open_external},
      {"show_notification", true, false, show_notification},
      {"get_update_status", true, true, get_update_status},
      {"check_admin_privilege", true, false, check_admin_privilege},
  };
  return table;
}

}  // namespace

// The queue is held by a shared handle because jobs copy it: a job on the pool can outlast the
// dispatcher, and its queue must exist until it ends. The objects that services refers to must
// last as long.
CommandDispatcher::CommandDispatcher(ShellServices services)
    : services_(services),
      shows_(std::make_shared<ShowQueue>(services.runtime, services.notifier)) {}

CommandDispatcher::~CommandDispatcher() {
  // Closed explicitly, since dropping this handle does not destroy the queue while a job still
  // holds another.
  shows_->close();
}

void CommandDispatcher::register_state(AppState state) {
  std::lock_guard lock(mutex_);
  // The first registration wins and a later state is discarded, so commands started at different
  // times work on the same AppState.
  if (!state_) state_ = std::make_shared<const AppState>(std::move(state));
}

// The handle is copied under the lock, since registration may happen on another thread; the copy
// stays valid after the lock is released. It is null before registration.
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
  // Holds what the job needs after dispatch() has returned. args is copied, since the caller's
  // object may be gone by then. The state is read now, so a command queued before registration
  // answers not ready even if the state arrives while it waits. The dispatcher itself is not
  // captured, so the job does not depend on its lifetime.
  auto run = [&command, services = services_, shows = shows_, state = state(), args,
              respond = std::move(respond)]() {
    if (command.needs_state && !state) return respond(kStateMissing);
    const Call call{command.name, args, services, *shows, state};
    try {
      respond(command.body(call));
    } catch (const std::exception& e) {
      // A std::exception thrown by a body becomes failure text, so the page gets an answer.
      respond(std::string(e.what()));
    }
  };
  if (command.synchronous) {
    // Runs on the caller's thread, so a slow body marked synchronous would hold up whoever called
    // dispatch().
    run();
  } else {
    (void)services_.runtime.spawn_blocking(std::move(run));
  }
  // True means that the name was found; a pool command may still be running or may have failed.
  return true;
}

}  // namespace vek
