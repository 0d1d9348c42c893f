#pragma once
// The stand-in's JSON answers and the reading of request bodies.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace oxel::standin {

inline void send_json(httplib::Response& res, const nlohmann::ordered_json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
}

// The member's text when it is a string.
inline std::optional<std::string> string_member(const nlohmann::ordered_json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace oxel::standin
