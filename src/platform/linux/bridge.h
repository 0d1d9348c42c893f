#pragma once
// The rules of the page bridge that need no GTK: what a page call carries, how
// its answer and an event go back to the page as script, the page's origin and
// its content-security policy, and the page's event listeners.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace oxel {

// The largest argument text one page call may carry.
inline constexpr std::size_t kMaxCallBytes = std::size_t{16} << 20;

// The deepest nesting of arrays and objects one page call may carry (the argument
// object is the first level). A deeper value would overflow the stack of every
// recursive walk of it: its text, its copy, its comparison.
inline constexpr int kMaxCallDepth = 64;

inline constexpr std::string_view kArgumentsNotObjectText = "arguments must be a JSON object";

// The shell's own operations that it carries out.
inline constexpr std::string_view kListenOperation = "event:listen";
inline constexpr std::string_view kUnlistenOperation = "event:unlisten";
inline constexpr std::string_view kOpenUrlOperation = "opener:open_url";
inline constexpr std::string_view kRestartOperation = "process:restart";

// The argument object of a call from the text the page sent (its arguments as
// JSON). No text means no arguments: {}. A text over `limit` bytes, or nested
// deeper than `max_depth`, is refused before any value is built.
Result<nlohmann::json> decode_call_arguments(const std::optional<std::string>& text,
                                             std::size_t limit = kMaxCallBytes,
                                             int max_depth = kMaxCallDepth);

// Scripts that settle the page's call `id`: resolved with `value`, rejected with `error`.
std::string resolve_script(std::uint64_t id, const nlohmann::json& value);
// None when `json_text` is not JSON.
std::optional<std::string> resolve_text_script(std::uint64_t id, std::string_view json_text);
std::string reject_script(std::uint64_t id, std::string_view error);

// The script that hands `payload` to the page's listeners `ids` of `event`.
std::string emit_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                        const nlohmann::json& payload);

// "scheme://host" (with ":port" when the address has one), lower-cased; empty
// when the address has no host.
std::string page_origin(std::string_view uri);

// True for a CSP hash source: "'sha256-<Base64>'" (or sha384, sha512).
bool is_csp_hash_source(std::string_view text);

// The policy of our HTML pages: scripts from the page's own origin and of the
// page's script hash only. Styles, images and fetches keep their defaults.
std::string page_security_policy(std::string_view script_hash);

// The page's event listeners, by event. Not thread-safe.
class EventListeners {
 public:
  // A new listener of `event`; its id is never used again.
  std::uint64_t add(const std::string& event);
  // False when `event` had no listener `id`.
  bool remove(std::string_view event, std::uint64_t id);
  std::vector<std::uint64_t> of(std::string_view event) const;
  // Every listener is dropped (a new document was loaded).
  void clear() { by_event_.clear(); }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event_;
};

}  // namespace oxel
