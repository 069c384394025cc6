/*
 * Turns a command name and its JSON arguments into a coroutine body that acts on the shared App.
 * invoke_command checks the arguments first, before any state changes, and an ArgError becomes an
 * immediate failure. It then spawns the body on the runtime through run_and_report, which turns a
 * thrown std::exception into a failure and hands the outcome to the callback. get_version and
 * unknown names are answered at once, with no task. When a symbol is live, changes to the
 * connection, LULD and settings restart the session through start_session.
 */
#include "app/commands.hpp"

#include "app/payloads.hpp"
#include "app/recording_control.hpp"
#include "app/session.hpp"
#include "args/args.hpp"
#include "log/log.hpp"
#include "startup/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace lv::gui {

namespace asio = boost::asio;

namespace {

// Depths from 0 through 10 become 10, and 11 and up pass unchanged: 5 gives 10, 25 gives 25.
std::uint64_t clamp_depth(std::uint64_t depth) { return depth < 11 ? 10 : depth; }

// Argument checking: every argument is required and must have the documented JSON type.
struct ArgError {
  // The complete failure text; invoke_command passes it on with nothing added.
  std::string text;
};

// A non-object args, such as null or an array, gets the same "missing required key" text as an
// absent key.
const Json& require(const Json& args, std::string_view command, const char* name) {
  if (!args.is_object() || !args.contains(name))
    throw ArgError{"invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: command " +
                   std::string(command) + " missing required key " + name};
  return args.at(name);
}

// A value of the wrong type is quoted through dump, so 5 reads "expected a string, found 5".
std::string string_arg(const Json& args, std::string_view command, const char* name) {
  const Json& v = require(args, command, name);
  if (!v.is_string())
    throw ArgError{"invalid args `" + std::string(name) + "` for command `" + std::string(command) +
                   "`: expected a string, found " + v.dump()};
  return v.get<std::string>();
}

bool bool_arg(const Json& args, std::string_view command, const char* name) {
  const Json& v = require(args, command, name);
  if (!v.is_boolean())
    throw ArgError{"invalid args `" + std::string(name) + "` for command `" + std::string(command) +
                   "`: expected a boolean, found " + v.dump()};
  return v.get<bool>();
}

// Accepts unsigned numbers and signed integers of zero or more; -1 and a float such as 10.0 are
// refused. The int64 read runs only after is_number_integer is true.
std::uint64_t depth_arg(const Json& args, std::string_view command) {
  const Json& v = require(args, command, "depth");
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    throw ArgError{"invalid args `depth` for command `" + std::string(command) +
                   "`: expected a non-negative integer, found " + v.dump()};
  return v.get<std::uint64_t>();
}

// An empty symbol fails before anything changes. Otherwise the clamped depth is stored before
// start_session, and it stays stored even if the session then fails.
asio::awaitable<CommandOutcome> connect_command(App& app, std::string symbol_text, std::uint64_t depth) {
  auto symbol = normalize_symbol(symbol_text);
  if (!symbol) co_return CommandOutcome::failure("Symbol cannot be empty");
  app.state.depth.set(clamp_depth(depth));
  auto r = co_await start_session(app, *symbol);
  if (!r) co_return CommandOutcome::failure(r.error());
  co_return CommandOutcome::success();
}

// The symbol is read after stop_session and goes into the payload, so the disconnect status still
// names it. The title is set only when a main window exists.
asio::awaitable<CommandOutcome> disconnect_command(App& app) {
  co_await stop_session(app);
  auto symbol = app.state.symbol.get();
  auto rows = app.state.ibkr_rows.get();
  app.shell.emit("connection-status", connection_status_payload(false, symbol, rows, std::nullopt));
  if (app.shell.has_main_window()) app.shell.set_main_title(idle_title(app));
  co_return CommandOutcome::success();
}

// Depth is stored, then the refresh flag is raised, then the depth is saved; save_depth discards
// any save error, so this always succeeds.
asio::awaitable<CommandOutcome> set_depth_command(App& app, std::uint64_t depth) {
  auto clamped = clamp_depth(depth);
  app.state.depth.set(clamped);
  app.state.refresh.store(true);
  app.settings.save_depth(clamped);
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> set_stats_visible_command(App& app, bool visible) {
  app.state.stats_visible.set(visible);
  co_return CommandOutcome::success();
}

// The flag is stored before the shell call, so a shell failure still leaves always_on_top recorded
// as enabled.
asio::awaitable<CommandOutcome> set_always_on_top_command(App& app, bool enabled) {
  app.state.always_on_top.set(enabled);
  if (auto err = app.shell.set_always_on_top(enabled)) co_return CommandOutcome::failure(*err);
  co_return CommandOutcome::success();
}

// A connected session is restarted so the new setting takes effect. Turning it off reports LULD as
// disconnected even when no session is live.
asio::awaitable<CommandOutcome> set_luld_enabled_command(App& app, bool enabled) {
  app.state.luld_enabled.set(enabled);
  auto symbol = app.state.symbol.get();
  if (symbol && app.state.connected.get()) {
    auto r = co_await start_session(app, *symbol);
    if (!r) co_return CommandOutcome::failure(r.error());
  }
  if (!enabled) app.shell.emit("luld-connection-status", luld_connection_status_payload(false));
  co_return CommandOutcome::success();
}

// On: records the live session now (and every later session until turned off); with no live session, the next
// one. Off: ends the recording and closes its file.
asio::awaitable<CommandOutcome> set_recording_command(App& app, bool enabled) {
  // The wish is stored first. Only a failed start resets it to false, so a later session does not
  // retry it.
  app.state.recording_wanted.set(enabled);
  auto symbol = app.state.symbol.get();
  if (!enabled && app.state.recorder.get()) {
    co_await stop_recording(app);  // shows the new state
  } else if (enabled && app.state.connected.get() && symbol) {
    // Shows the new state when it starts one; a recording already running changes nothing.
    if (auto error = co_await start_recording(app, *symbol, app.state.settings.get().protocol)) {
      app.state.recording_wanted.set(false);
      show_recording_status(app);
      co_return CommandOutcome::failure("Recording not started: " + *error);
    }
  } else {
    show_recording_status(app);  // only the wish changed
  }
  co_return CommandOutcome::success();
}

// The recording fields are read after the seven field locks, through the slot's own mutex and
// recording_wanted's lock.
asio::awaitable<CommandOutcome> get_state_command(App& app) {
  // Every lock taken in this fixed order and held until all are read.
  auto& s = app.state;
  auto symbol = s.symbol.lock();
  auto connected = s.connected.lock();
  auto depth = s.depth.lock();
  auto rows = s.ibkr_rows.lock();
  auto company = s.company_info.lock();
  auto stats_visible = s.stats_visible.lock();
  auto on_top = s.always_on_top.lock();
  StatePayload p{*symbol, *connected, *depth, *rows, *company, *stats_visible, *on_top, std::nullopt};
  // The path goes out only for a recorder that exists and has not failed; otherwise it stays
  // nullopt.
  if (auto recorder = s.recorder.get(); recorder && !recorder->failed()) p.recording_path = recorder->path();
  p.recording_enabled = s.recording_wanted.get();
  co_return CommandOutcome::success(to_json(p));
}

// A missing key is sent as an empty string, which mirrors save_settings reading an empty apiKey as
// a cleared key.
asio::awaitable<CommandOutcome> get_settings_command(App& app) {
  auto s = app.state.settings.get();
  co_return CommandOutcome::success(
      to_json(SettingsPayload{s.remote, s.api_key.value_or(""), s.protocol, s.quic_url, s.tunnel_quic_url,
                              s.tunnel_ibkr_host, lv::default_quic_url}));
}

// The in-memory settings change first. If the save then fails, the failure returns before any
// restart, and the new settings stay in state.
asio::awaitable<CommandOutcome> save_settings_command(App& app, ConnectionSettings given) {
  app.state.settings.set(given);
  // A key the credential store refuses goes into the settings file instead, or it would live only in memory and
  // be gone at the next start. A cleared key is deleted and written nowhere.
  std::optional<std::string> file_key;
  if (given.api_key) {
    if (!app.settings.store_api_key(*given.api_key)) file_key = given.api_key;
  } else {
    app.settings.delete_api_key();
  }
  if (auto err = app.settings.save_connection_settings(given, file_key)) co_return CommandOutcome::failure(*err);
  auto symbol = app.state.symbol.get();
  if (symbol && app.state.connected.get()) {
    auto r = co_await start_session(app, *symbol);
    if (!r) co_return CommandOutcome::failure(r.error());
  }
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> close_window_command(App& app) {
  if (auto err = app.shell.close_window()) co_return CommandOutcome::failure(*err);
  co_return CommandOutcome::success();
}

// Runs a command body as a task on the runtime; the callback gets its outcome.
asio::awaitable<void> run_and_report(asio::awaitable<CommandOutcome> body, CommandCallback done) {
  CommandOutcome outcome;
  try {
    outcome = co_await std::move(body);
  } catch (const std::exception& e) {
    outcome = CommandOutcome::failure(e.what());
  }
  done(std::move(outcome));
}

}  // namespace

// Each of these names has a branch in invoke_command, and get_version is among them.
const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = {
      "connect",   "disconnect",   "set_depth",     "set_stats_visible", "set_always_on_top", "set_luld_enabled",
      "get_state", "get_settings", "save_settings", "close_window",      "get_version",       "set_recording"};
  return names;
}

// done is called either at once (get_version, argument errors, unknown names) or when the spawned
// task finishes.
void invoke_command(App& app, std::string_view name, const Json& args, CommandCallback done) {
  if (name == "get_version") {
    done(CommandOutcome::success(Json(app.version)));
    return;
  }
  asio::awaitable<CommandOutcome> body;
  try {
    if (name == "connect") {
      // The symbol is checked before the depth, so when both are bad the symbol's error is the one
      // reported.
      auto symbol = string_arg(args, name, "symbol");
      body = connect_command(app, std::move(symbol), depth_arg(args, name));
    } else if (name == "disconnect") {
      body = disconnect_command(app);
    } else if (name == "set_depth") {
      body = set_depth_command(app, depth_arg(args, name));
    } else if (name == "set_stats_visible") {
      body = set_stats_visible_command(app, bool_arg(args, name, "visible"));
    } else if (name == "set_always_on_top") {
      body = set_always_on_top_command(app, bool_arg(args, name, "enabled"));
    } else if (name == "set_luld_enabled") {
      body = set_luld_enabled_command(app, bool_arg(args, name, "enabled"));
    } else if (name == "set_recording") {
      body = set_recording_command(app, bool_arg(args, name, "enabled"));
    } else if (name == "get_state") {
      body = get_state_command(app);
    } else if (name == "get_settings") {
      body = get_settings_command(app);
    } else if (name == "save_settings") {
      // Keys are checked in this order, so the first missing or mistyped one names the error. An
      // empty apiKey leaves api_key unset, which save_settings_command treats as a key to delete.
      ConnectionSettings s;
      s.remote = string_arg(args, name, "remote");
      auto key = string_arg(args, name, "apiKey");
      s.protocol = string_arg(args, name, "protocol");
      s.quic_url = string_arg(args, name, "quicUrl");
      s.tunnel_quic_url = string_arg(args, name, "tunnelQuicUrl");
      s.tunnel_ibkr_host = string_arg(args, name, "tunnelIbkrHost");
      if (!key.empty()) s.api_key = std::move(key);
      body = save_settings_command(app, std::move(s));
    } else if (name == "close_window") {
      body = close_window_command(app);
    } else {
      done(CommandOutcome::failure("unknown command: " + std::string(name)));
      return;
    }
  } catch (const ArgError& e) {
    done(CommandOutcome::failure(e.text));
    return;
  }
  // The task takes the command's name.
  rt::spawn(app.executor, run_and_report(std::move(body), std::move(done)), std::string(name));
}

}  // namespace lv::gui
