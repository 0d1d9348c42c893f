#pragma once
// The page's native commands: one dispatcher for all 23 names, and the reader of
// their arguments.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/desktop_app.h"
#include "core/result.h"
#include "platform/shell.h"

namespace oxel {

// Takes the call when `call.command` is one of the 23 command names (compared
// exactly). `sc_running` and `app_version` are answered before it returns; every
// other command runs as a task on the runtime and answers when it ends. Returns
// false for any other name, answering nothing.
bool dispatch_command(DesktopApp& app, CommandCall call, ResponderPtr responder);

// ---- The argument reader ----

// "invalid args `KEY` for command `NAME`: " + message.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

// The text argument `key`: refused when missing or not a JSON string. Other keys
// are ignored.
Result<std::string> read_text_arg(std::string_view command, const nlohmann::json& args, std::string_view key);

// The `config` argument as JSON text, refused when missing or when it does not
// decode as a Config (app/config.h); the Config goes to `decoded` when given.
Result<std::string> read_config_arg(std::string_view command, const nlohmann::json& args,
                                    Config* decoded = nullptr);

}  // namespace oxel
