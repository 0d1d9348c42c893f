/*
 * Runs the page's native commands from one table that gives each name where it runs, which
 * argument keys it reads and a body returning JSON text or an error. dispatch_command finds the
 * entry and either runs it at once or hands it to the runtime's worker or blocking threads.
 * run_and_answer reads the arguments in key order, calls the body and settles the responder
 * exactly once, even when the body throws. The public readers check one argument each; the config
 * reader decodes it and also returns it as text.
 */
#include "app/commands.h"

#include <array>
#include <exception>

#include "app/account.h"
#include "app/browser_login.h"
#include "app/config.h"
#include "app/json_decode.h"
#include "app/login_store.h"
#include "app/permissions.h"
#include "pipeline/audio_devices.h"

namespace oxel {

namespace {

using nlohmann::json;

// Answers travel as JSON text, so that an answer built in order (the settings,
// the device list) reaches the page in that order.
using Answer = Result<std::string>;

// Shared by json and ordered_json: compact output, non-ASCII kept as UTF-8, and ill-formed UTF-8
// replaced with U+FFFD instead of making dump throw.
template <typename Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
Answer answer(const json& value) { return json_text(value); }
Answer answer(const nlohmann::ordered_json& value) { return json_text(value); }
Answer answer(const Result<json>& result) {
  if (!result) return result.error();
  return json_text(*result);
}
// A successful command with no value answers the JSON text "null".
Answer answer(const Result<void>& result) {
  if (!result) return result.error();
  return std::string("null");
}
Answer answer(const Result<bool>& result) {
  if (!result) return result.error();
  return std::string(*result ? "true" : "false");
}

// Where a command runs: on the calling thread, as a task on the workers, or as a
// task on the blocking threads (network, credential store, processes, files, and
// the tray, whose tooltip waits for the event loop).
enum class Runs { here, worker, blocking };

// A command's arguments, in the order of its keys: texts, and `config` decoded.
struct Args : std::array<std::string, 2> {
  // Filled only for a command whose key is "config"; that key's slot in the array holds the
  // config's JSON text.
  Config config;
};
using Keys = std::array<std::string_view, 2>;  // an empty key: none
using Body = Answer (*)(DesktopApp& app, const Args& args);

// Body is a plain function pointer, so every table lambda must capture nothing and take what it
// needs from the DesktopApp.
struct Command {
  std::string_view name;
  Runs runs;
  Keys keys;
  Body body;
};

// The 23 entries; find_command returns the first entry whose name matches.
const Command kCommands[] = {
    {"get_auth", Runs::worker, Keys{}, [](DesktopApp& app, const Args&) { return get_auth(app.state); }},
    {"login", Runs::blocking, Keys{"email", "password"},
     [](DesktopApp& app, const Args& a) { return login(app.state, *app.credentials, a[0], a[1]); }},
    {"logout", Runs::blocking, Keys{},
     [](DesktopApp& app, const Args&) { return answer(logout(app.state, *app.credentials)); }},
    {"get_ai_name", Runs::worker, Keys{},
     [](DesktopApp& app, const Args&) { return answer(get_ai_name(app.state)); }},
    {"set_ai_name", Runs::blocking, Keys{"name"},
     [](DesktopApp& app, const Args& a) { return answer(set_ai_name(app.state, *app.credentials, a[0])); }},
    {"get_pilot_name", Runs::worker, Keys{},
     [](DesktopApp& app, const Args&) { return answer(get_pilot_name(app.state)); }},
    {"set_pilot_name", Runs::blocking, Keys{"name"},
     [](DesktopApp& app, const Args& a) {
       return answer(set_pilot_name(app.state, *app.credentials, a[0]));
     }},
    {"start_oauth", Runs::blocking, Keys{"provider"},
     [](DesktopApp& app, const Args& a) {
       // The browser's record goes to the same store as a password login's.
       SaveRecord save = [store = app.credentials](const TokenResponse& record) {
         // Holds its own copy of app.credentials, since save runs later, when the listener gets
         // the browser's callback, after this command has answered.
         return save_token(*store, record);
       };
       // Answers once the listener runs and the browser was asked to open; the login itself ends
       // later with the oauth_complete event.
       return answer(start_oauth(app.runtime, app.shell_view, app.state, a[0], std::move(save)));
     }},
    {"open_url", Runs::blocking, Keys{"url"},
     [](DesktopApp& app, const Args& a) {
       // The opener's scope, as for the page's own call: xdg-open also runs files and launchers.
       if (auto in_scope = check_opener_address(page_permissions(), a[0]); !in_scope) return answer(in_scope);
       // Reached only when the address passed the opener's scope check.
       return answer(open_url(*app.shell_view, a[0]));
     }},
    {"get_config", Runs::worker, Keys{},
     [](DesktopApp& app, const Args&) { return Answer(get_config(app.state)); }},
    {"set_config", Runs::worker, Keys{"config"},
     [](DesktopApp& app, const Args& a) { return answer(apply_config(app.state, a.config)); }},
    {"install_update", Runs::blocking, Keys{},
     [](DesktopApp& app, const Args&) { return answer(install_update(*app.events, app.updater)); }},
    {"sc_running", Runs::here, Keys{},
     [](DesktopApp& app, const Args&) { return answer(Result<bool>(app.watch.probe())); }},
    {"app_version", Runs::here, Keys{}, [](DesktopApp&, const Args&) { return answer(json(kAppVersion)); }},
    {"model_ready", Runs::blocking, Keys{}, [](DesktopApp&, const Args&) { return answer(model_ready()); }},
    {"download_model", Runs::blocking, Keys{},
     [](DesktopApp& app, const Args&) { return answer(download_model(*app.events, app.model_download)); }},
    {"start_listening", Runs::blocking, Keys{},
     [](DesktopApp& app, const Args&) { return answer(start_listening(app.copilot, app.state)); }},
    {"stop_listening", Runs::blocking, Keys{},
     [](DesktopApp& app, const Args&) { return answer(stop_listening(app.copilot, app.state)); }},
    {"is_listening", Runs::worker, Keys{},
     [](DesktopApp& app, const Args&) { return answer(is_listening(app.state)); }},
    {"speak", Runs::worker, Keys{"text"},
     [](DesktopApp& app, const Args& a) { return answer(speak(app.runtime, a[0])); }},
    {"trading_query", Runs::blocking, Keys{"text"},
     [](DesktopApp& app, const Args& a) { return answer(trading_query(*app.copilot, app.state, a[0])); }},
    {"get_audio_devices", Runs::blocking, Keys{},
     [](DesktopApp& app, const Args&) { return answer(get_audio_devices(app.state, *app.audio_host())); }},
    {"set_audio_device", Runs::worker, Keys{"name"},
     [](DesktopApp& app, const Args& a) { return answer(set_audio_device(app.state, a[0])); }},
};

// Every argument of the command, or the first refusal.
Result<Args> read_args(const Command& command, const json& args) {
  Args values;
  // Stops at the first empty key, so Keys{} reads nothing and Keys{"email","password"} puts email
  // in a[0] and password in a[1].
  for (std::size_t i = 0; i < command.keys.size() && !command.keys[i].empty(); ++i) {
    auto value = command.keys[i] == "config" ? read_config_arg(command.name, args, &values.config)
                                             : read_text_arg(command.name, args, command.keys[i]);
    if (!value) return value.error();
    values[i] = std::move(*value);
  }
  return values;
}

// By length first, then byte by byte: exact, case-sensitive, untrimmed.
const Command* find_command(std::string_view name) {
  // Linear scan; the length test rejects most names before any byte is compared.
  for (const Command& command : kCommands)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

// A command that throws still answers, so the page's call never hangs.
void run_and_answer(const Command& command, DesktopApp& app, const json& args, Responder& responder) {
  // Overwritten on every path below; it only gives the variable a value.
  Answer result = make_error("");
  try {
    auto values = read_args(command, args);
    result = values ? command.body(app, *values) : Answer(values.error());
  } catch (const std::exception& e) {
    // The exception's text reaches the page through reject, prefixed with the command's name.
    result = make_error("Erreur interne de la commande " + std::string(command.name) + " : " + e.what());
  } catch (...) {
    result = make_error("Erreur interne de la commande " + std::string(command.name));
  }
  // A success goes as JSON text to be parsed by the page; a failure goes as its message only.
  if (result) {
    responder.resolve_json_text(std::move(*result));
  } else {
    responder.reject(result.message());
  }
}

// The key appears twice: once in the invalid_args_text prefix and once in the message.
Error missing_key(std::string_view command, std::string_view key) {
  return make_error(invalid_args_text(
      command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

// The argument `key`, or none when it is missing.
const json* find_arg(const json& args, std::string_view key) {
  // Args that are not a JSON object, such as an array or null, make every key count as missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}

Result<std::string> read_text_arg(std::string_view command, const json& args, std::string_view key) {
  const json* value = find_arg(args, key);
  if (!value) return missing_key(command, key);
  if (!value->is_string())
    return make_error(invalid_args_text(command, key, invalid_type(*value, "a string").message));
  return value->get<std::string>();
}

Result<std::string> read_config_arg(std::string_view command, const json& args, Config* decoded) {
  constexpr std::string_view key = "config";
  const json* value = find_arg(args, key);
  if (!value) return missing_key(command, key);
  // The value is written back to text and decoded from that, so the returned text is this compact
  // dump, not the page's original spelling.
  std::string text = json_text(*value);
  auto config = decode_config(text);
  if (!config) return make_error(invalid_args_text(command, key, config.message()));
  // The Config is moved out only when the caller asked for it; a null pointer keeps just the text.
  if (decoded) *decoded = std::move(*config);
  return text;
}

bool dispatch_command(DesktopApp& app, CommandCall call, ResponderPtr responder) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  // Runs on the calling thread, so the responder is settled before dispatch returns.
  if (command->runs == Runs::here) {
    run_and_answer(*command, app, call.args, *responder);
    return true;
  }
  // Captures app by reference, so the DesktopApp must outlive every spawned command; command
  // points into the static table and args and the responder move into the task.
  auto task = [&app, command, args = std::move(call.args), responder = std::move(responder)] {
    run_and_answer(*command, app, args, *responder);
  };
  if (command->runs == Runs::blocking) {
    app.runtime.spawn_blocking(std::move(task));
  } else {
    app.runtime.spawn(std::move(task));
  }
  return true;
}

}  // namespace oxel
