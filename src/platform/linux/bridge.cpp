#include "platform/linux/bridge.h"

#include <glib.h>

#include <algorithm>

#include "core/ascii.h"

namespace oxel {

namespace {

using nlohmann::json;

// Text a native string can carry that is not UTF-8 is replaced, not thrown over.
std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value as a script expression. JSON.parse of the text, not the text as a
// literal: an object literal would turn a "__proto__" key into the prototype.
std::string parsed_value(const json& value) {
  return "JSON.parse(" + to_json_text(json(to_json_text(value))) + ")";
}

constexpr std::string_view kBridge = "window.__OXEL__&&window.__OXEL__.";

}  // namespace

Result<json> decode_call_arguments(const std::optional<std::string>& text, std::size_t limit, int max_depth) {
  if (!text) return json::object();
  if (text->size() > limit) {
    const std::string most =
        limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
    return make_error("call refused: its arguments take " + std::to_string(text->size()) +
                      " bytes, more than the " + most + " a call may carry");
  }
  // The parser itself keeps its nesting on the heap; the callback keeps what lies
  // below the limit out of the value, so nothing recursive ever meets it.
  bool too_deep = false;
  const json::parser_callback_t within_depth = [&](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= max_depth) too_deep = true;
    return !too_deep;
  };
  json parsed = json::parse(*text, within_depth, false);
  if (too_deep)
    return make_error("call refused: its arguments are nested deeper than " + std::to_string(max_depth) +
                      " levels");
  if (parsed.is_discarded()) return make_error("arguments are not valid JSON");
  if (!parsed.is_object()) return make_error(std::string(kArgumentsNotObjectText));
  return parsed;
}

std::string resolve_script(std::uint64_t id, const json& value) {
  return std::string(kBridge) + "_settle(" + std::to_string(id) + ",true," + parsed_value(value) + ")";
}

std::optional<std::string> resolve_text_script(std::uint64_t id, std::string_view json_text) {
  if (!json::accept(json_text)) return std::nullopt;
  // Parsed by the page: the text's key order and number texts reach it as they are.
  return std::string(kBridge) + "_settle(" + std::to_string(id) + ",true,JSON.parse(" +
         to_json_text(json(std::string(json_text))) + "))";
}

std::string reject_script(std::uint64_t id, std::string_view error) {
  return std::string(kBridge) + "_settle(" + std::to_string(id) + ",false," +
         to_json_text(json(std::string(error))) + ")";
}

std::string emit_script(std::string_view event, const std::vector<std::uint64_t>& ids, const json& payload) {
  return std::string(kBridge) + "_emit(" + to_json_text(json(std::string(event))) + "," + json(ids).dump() +
         "," + parsed_value(payload) + ")";
}

std::string page_origin(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    origin = ascii_lower(g_uri_get_scheme(parsed)) + "://" + ascii_lower(host);
    if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

bool is_csp_hash_source(std::string_view text) {
  for (std::string_view prefix : {"'sha256-", "'sha384-", "'sha512-"}) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view digest = text.substr(prefix.size());
    if (digest.size() < 2 || !digest.ends_with('\'')) return false;
    return std::all_of(digest.begin(), digest.end() - 1, [](unsigned char c) {
      return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
    });
  }
  return false;
}

std::string page_security_policy(std::string_view script_hash) {
  std::string policy = "script-src 'self'";
  if (!script_hash.empty()) policy += " " + std::string(script_hash);
  return policy + "; object-src 'none'; base-uri 'self'";
}

std::uint64_t EventListeners::add(const std::string& event) {
  const std::uint64_t id = next_id_++;
  by_event_[event].insert(id);
  return id;
}

bool EventListeners::remove(std::string_view event, std::uint64_t id) {
  const auto found = by_event_.find(event);
  if (found == by_event_.end() || found->second.erase(id) == 0) return false;
  if (found->second.empty()) by_event_.erase(found);
  return true;
}

std::vector<std::uint64_t> EventListeners::of(std::string_view event) const {
  const auto found = by_event_.find(event);
  if (found == by_event_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

}  // namespace oxel
