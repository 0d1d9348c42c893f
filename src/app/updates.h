#pragma once
// Updates: the release feed, its manifest, the package's signature, and the
// replacement of the installed program followed by a restart.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "core/result.h"
#include "core/runtime.h"
#include "platform/events.h"

namespace oxel {

// The project() version in CMakeLists.txt.
inline constexpr const char* kAppVersion = build::kVersion;
// The manifest's key for this operating system and processor.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
inline constexpr const char* kUpdateAvailableEvent = "update_available";
inline constexpr const char* kUpdateProgressEvent = "update_progress";
inline constexpr std::chrono::seconds kUpdateCheckDelay{5};
// The answer to an installation asked for while one runs.
inline constexpr std::string_view kUpdateUnderWayText = "Une mise à jour est déjà en cours d'installation";

// The feed address and the signature key (build settings), and the version running.
struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // UPDATE_PUBLIC_KEY form: Base64 of the two-line key file
  std::string current_version = kAppVersion;
  // The program file replaced by an update; empty: the running program.
  std::filesystem::path install_path;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};
UpdaterSettings default_updater_settings();

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
};

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], numbers without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// <0, 0, >0 by precedence; build metadata does not count.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct ReleaseManifest {
  std::string version;  // as the manifest gives it
  SemanticVersion semantic;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The release manifest; the package for `platform` from `platforms`, else the
// top-level `url` and `signature`.
Result<ReleaseManifest> decode_manifest(std::string_view body, std::string_view platform = kUpdatePlatform);

// True for an RFC 3339 date and time ("2026-05-01T12:34:56Z", "...+02:00").
bool valid_date_time(std::string_view text);

using KeyId = std::array<std::uint8_t, 8>;

struct UpdatePublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest of the package
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A release's signature names the version it was signed for: its trusted
// comment begins with this and the version, ended by the comment's end, a space
// or a tab (minisign -S ... -t "oxel-version:0.4.0").
inline constexpr std::string_view kSignedVersionField = "oxel-version:";
// The version the trusted comment names; none when it names none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

Result<UpdatePublicKey> decode_public_key(std::string_view base64_text);
Result<UpdateSignature> decode_signature(std::string_view base64_text);
// Both signatures of `signature` over `package` under `key`.
Result<void> verify_package(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view package);

// The percent of the package received: received * 100 / total, rounded down,
// 0 when the total is unknown or 0.
std::uint64_t update_percent(std::uint64_t received, std::optional<std::uint64_t> total);

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;

  // Fails when the key is not of the key-file form.
  static Result<Updater> create(UpdaterSettings settings);

  // The manifest's offer when it is newer than the running version.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads the package beside the program file, verifies it, and puts it in
  // the program's place. The signature must be signed for `update.version`, and
  // that version be newer than the running one, else nothing is downloaded. Any
  // failure leaves the program file as it was and no downloaded file behind.
  Result<void> download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                    const std::function<void()>& on_finished) const;

  const UpdaterSettings& settings() const { return settings_; }
  // The program file an update replaces.
  Result<std::filesystem::path> install_path() const;

 private:
  Updater(UpdaterSettings settings, UpdatePublicKey key);

  UpdaterSettings settings_;
  UpdatePublicKey key_;
};

// Once per run, after `delay`: emits update_available with the new version's
// text when the feed offers one. Silent on every failure.
asio::awaitable<void> check_for_update(Runtime& runtime, std::shared_ptr<EventSink> events,
                                       UpdaterSettings settings,
                                       std::chrono::steady_clock::duration delay = kUpdateCheckDelay);

// Checks the feed; with nothing newer, succeeds (null answer). Otherwise
// downloads with one update_progress per chunk, installs and restarts: it
// returns then only with the failure's text. One runs at a time: a call while
// another runs fails at once with kUpdateUnderWayText.
Result<void> install_update(EventSink& events, const UpdaterSettings& settings = default_updater_settings());

}  // namespace oxel
