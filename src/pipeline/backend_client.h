#pragma once
// The client of the copilot backend: the account's login and name requests,
// the command request, and telemetry records sent by fire-and-forget tasks.
// Every call builds its own request and connection; the authenticated ones
// all carry the same Bearer header.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pipeline/command_response.h"
#include "pipeline/token_response.h"
#include "platform/http_client.h"

namespace oxel {

class Runtime;

inline constexpr std::chrono::milliseconds kCommandTimeout{15000};
inline constexpr std::chrono::milliseconds kClientLogTimeout{3000};
// Largest command answer read; its audio_b64 can weigh a few MB.
inline constexpr std::uint64_t kCommandMaxBody = 32u << 20;
// Largest login or name answer read; the real ones are a few hundred bytes.
inline constexpr std::uint64_t kAccountMaxBody = 1u << 20;

inline constexpr std::string_view kWrongCredentialsText = "Email ou mot de passe incorrect";
inline constexpr std::string_view kUnknownStatusText = "<unknown status code>";

// The twelve telemetry events.
enum class ClientLogEvent {
  kAudioError,
  kVadEmpty,
  kTranscriptionError,
  kTooShortFiltered,
  kHallucinationFiltered,
  kDuplicateFiltered,
  kTranscript,
  kApiRequest,
  kToolCall,
  kCopilotResponse,
  kAzureTts,
  kApiError,
};

// "audio_error", "vad_empty", ... as sent in the record's `event`.
std::string_view client_log_event_name(ClientLogEvent event);

inline constexpr std::string_view kVadEmptyText = "audio capturé mais transcription vide";
inline constexpr std::string_view kAzureTtsText = "audio reçu";

// The record's text: the fixed text of `vad_empty` and `azure_tts`, otherwise `text`.
std::string client_log_text(ClientLogEvent event, std::string text);

// RFC 3339 in UTC with "+00:00"; the fraction is left out, or has 3, 6 or 9
// digits, the fewest that hold the time exactly.
std::string format_log_timestamp(std::chrono::system_clock::time_point time);

// The compact JSON bodies, members in wire order.
std::string command_request_body(std::string_view message);
std::string client_log_body(std::string_view event, std::string_view text, std::string_view ts);

// "Erreur 500 Internal Server Error : boom": the status with its reason phrase
// (or "<unknown status code>") and the body decoded in the charset of `content_type`.
std::string status_error_text(long status, std::string_view content_type, std::string_view body);

// "réponse du serveur trop longue (plus de 1 Mo)": what stands for an answer
// over its bound of `limit` bytes (written in Mo when it is a whole number of
// them); capitalised when it is the whole error text.
std::string answer_too_long_text(std::uint64_t limit);

// The final name in the 2xx body of a name request: its string member `member`,
// else `fallback`. The body is any one JSON value with only blanks around it (no
// byte-order mark); anything else gives "error decoding response body".
Result<std::string> decode_name_answer(std::string_view body, std::string_view member,
                                       const std::string& fallback);

// "Erreur serveur (500 Internal Server Error)", the login's text for a refusal.
std::string server_error_text(long status);

// Decodes `body` from the charset named by a Content-Type value (UTF-8 when it
// names none or one unknown); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view content_type, std::string_view body);

// POST <server_url>/auth/token with no Authorization, no time limit. A 401 gives
// kWrongCredentialsText and another non-2xx status server_error_text, the body
// unread; a 2xx body is decoded as the record.
Result<TokenResponse> send_login(const std::string& server_url, const std::string& email,
                                 const std::string& password);

// PUT <server_url>/auth/ai-name and /auth/pilot-name, no time limit. The answer
// is the final name: the 2xx body's string member `ai_name` (`pilot_name`), else
// the name sent for the assistant and the empty text for the callsign (a skipped
// naming). A body that is not JSON fails; another status gives "Erreur : " and
// the body as text, empty when it cannot be read.
Result<std::string> send_ai_name(const std::string& server_url, const std::string& token,
                                 const std::string& name);
Result<std::string> send_pilot_name(const std::string& server_url, const std::string& token,
                                    const std::string& name);

// POST <server_url>/command. Blocking: the listening loop calls it on its own thread.
// An answer over `max_body` bytes gives answer_too_long_text in place of its body.
Result<CommandResponse> send_command(const std::string& server_url, const std::string& token,
                                     const std::string& message,
                                     std::chrono::milliseconds timeout = kCommandTimeout,
                                     std::uint64_t max_body = kCommandMaxBody);

// POST <server_url>/client-log, stamped now. Blocking; silent on every failure.
void send_client_log(const std::string& server_url, const std::string& token, std::string_view event,
                     std::string_view text, std::chrono::milliseconds timeout = kClientLogTimeout);

// Starts one task that owns copies of its texts and sends the record once, on a
// thread of its own (Runtime::spawn_background). The caller only hands it over
// and never waits for it; the record's `ts` is taken when the task starts.
void client_log_task(Runtime& runtime, std::string server_url, std::string token, ClientLogEvent event,
                     std::string text = {});

}  // namespace oxel
