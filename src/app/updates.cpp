/*
 * Checks a release feed for a newer semantic version, then downloads, verifies and installs its
 * package in place of the program. Updater::create decodes the build's public key and checks the
 * settings, check fetches the manifest and compares versions, and download_and_install works in a
 * fixed order. It checks the signature's trusted comment against the offered version, streams the
 * body into a StagedPackage beside the target, verifies both Ed25519 signatures over the bytes
 * read back, and only then replaces the file. check_for_update runs a delayed check on the
 * blocking pool and emits an event. install_update lets only one install run at a time, reports
 * progress and restarts the program.
 */
#include "app/updates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "build_settings.h"
#include "core/service_urls.h"
#include "core/staged_file.h"
#include "pipeline/json_skim.h"
#include "platform/http_client.h"
#include "platform/program_file.h"

namespace oxel {

namespace fs = std::filesystem;

namespace {

// Passed as max_body for the manifest request: 1 << 20 is 1,048,576 bytes.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
// Passed as max_body for the package download: 1 << 30 bytes.
constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
// Serves both as the package body's stall window and as the lower bound of the age handed to
// remove_stale_staged_files.
constexpr std::chrono::seconds kPackageStallWindow{30};
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space is part of the prefix, so the stored trusted comment starts at its first real
// character.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";


// Strict standard Base64 (with padding); none for any other character.
std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text and any length that is not a multiple of 4 are refused before decoding.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/';
    if (c == '=') {
      // A '=' is allowed only in the last two positions. In an 8-character text, i = 6 gives 8 <
      // 8, which is accepted, while i = 5 gives 7 < 8, which is refused. Any alphabet character
      // after a '=' is refused by the branch below.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included. The buffer is sized
  // for that, and the padding bytes are cut off afterwards: "QQ==" decodes to 3 bytes, and 3 - 2
  // leaves 1.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative count means the block failed to decode.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The lines of a key or signature file, each ended by a line feed (the last may lack it).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The loop stops once the text is used up, so a final line feed adds no empty line: "a\nb\n"
  // gives two lines, while "a\n\nb" gives three, the middle one empty.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CRLF line ending loses its carriage return as well.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes, so `from` must hold at least N. The callers slice it from buffers whose
// sizes they have already checked.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

// Ed25519 is checked in one EVP_DigestVerify call with no digest type, as OpenSSL requires for
// this key type. Any failure to build the key or context, or a bad signature, yields false, and
// both objects are freed on every path.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  // Sized for the largest digest, then trimmed to the length reported, which is 64 bytes for
  // BLAKE2b-512.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  digest.resize(length);
  return digest;
}

bool all_digits(std::string_view s) {
  // An empty string is not all digits, so it never parses as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused except for "0" itself: "07" gives none and "0" gives 0. A value too
  // large for 64 bits fails in from_chars below.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Assumes the caller has already checked both characters with digits_at.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
  // Checks the bounds before calling substr, so a short string gives false instead of throwing.
  return at + count <= s.size() && all_digits(s.substr(at, count));
}

// Gives "404 Not Found" when a reason phrase is known, and just "404" when it is not.
std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (auto reason = http_reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
  return text;
}

Error manifest_error(const std::string& what) { return make_error("Could not read the update manifest: " + what); }

// A string member: none when absent or null, an error when of another type.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, const char* key) {
  std::optional<std::string> text;
  if (!read_optional_text(json_member(object, key), text))
    return manifest_error(std::string("`") + key + "` is not a string");
  return text;
}

Result<std::string> required_string(const nlohmann::json& object, const char* key, const std::string& where) {
  auto value = optional_string(object, key);
  if (!value) return value.error();
  // An empty string counts as missing. `where` names the platform entry when there is one, giving
  // e.g. "the `linux` entry's `url` is missing".
  if (!*value || (*value)->empty()) return manifest_error(where + "`" + key + "` is missing");
  return std::move(**value);
}

// The package, staged beside the program and removed unless it was moved into place.
class StagedPackage {
 public:
  // The names of the packages staged beside `program` begin with this.
  static std::string prefix(const fs::path& program) {
    // A program at /opt/app/bin/tool gives ".tool.update-". remove_stale_staged_files searches
    // with the same prefix, so leftovers from killed downloads are found.
    return "." + program.filename().string() + ".update-";
  }

  Result<void> create(const fs::path& beside) {
    // The package is staged in the target's own directory.
    return stored(file_.create(beside.parent_path() / (prefix(beside) + "XXXXXX")));
  }
  Result<void> write(std::string_view chunk) { return stored(file_.write(chunk)); }

  // Closes it and reads back what reached the file, the bytes that get installed.
  Result<std::string> finish() {
    // Closing first makes every written chunk reach the file before it is read back.
    if (auto closed = stored(file_.close()); !closed) return closed.error();
    std::ifstream in(file_.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Hitting the end of the file is the normal way out. Any other stream failure counts as a read
    // error.
    if (!in.good() && !in.eof()) return make_error("Could not read the downloaded update");
    return bytes;
  }

  Result<void> install(const fs::path& target) {
    auto replaced = replace_program_file(file_.path(), target);
    // keep() runs only after a successful replacement. On every other path the staged file is left
    // to be removed.
    if (replaced) file_.keep();
    return replaced;
  }

  // Stays false until the first chunk creates the file, which is how an empty body is detected.
  bool created() const { return file_.created(); }

 private:
  static Result<void> stored(Result<void> r) {
    if (!r) return make_error("Could not store the update: " + r.message());
    return r;
  }
  StagedFile file_;
};

// The manifest is unsigned: the version it offers counts only when the trusted
// comment names it, and the comment is authenticated with the package after the
// download. A mismatch is known from the comment alone, before anything is fetched.
Result<void> accept_signed_version(const UpdateSignature& signature, const std::string& offered,
                                   const std::string& running) {
  // A trusted comment without the version field, or with one that is not a semantic version,
  // refuses the update.
  const auto version = signed_version(signature.trusted_comment);
  const auto semantic = version ? parse_semantic_version(*version) : std::nullopt;
  if (!semantic) return make_error("The update signature does not name the version it was signed for");
  // The texts must match exactly, so a signed "1.2.0+b1" does not match an offered "1.2.0".
  if (*version != offered)
    return make_error("The update package is signed as version " + *version + ", not as the offered " + offered);
  const auto current = parse_semantic_version(running);
  // An equal version is refused, as is a running version that does not parse, so the same release
  // is never reinstalled.
  if (!current || compare_versions(*semantic, *current) <= 0)
    return make_error("The update package's version " + *version + " is not newer than the running version " +
                      running);
  return {};
}

}  // namespace

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  // The version runs from just after the field to the first space or tab. If nothing follows the
  // field the result is empty, which parse_semantic_version rejects.
  if (!trusted_comment.starts_with(kSignedVersionField)) return std::nullopt;
  trusted_comment.remove_prefix(kSignedVersionField.size());
  return std::string(trusted_comment.substr(0, trusted_comment.find_first_of(" \t")));
}

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = service_update_endpoint();
  settings.public_key = build::kUpdatePublicKey;
  return settings;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // Build metadata after the first '+' must be non-empty dot-separated identifiers of letters,
  // digits and '-'. It is checked and then dropped, so "1.0.0+a" and "1.0.0" give the same value.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (build.empty()) return std::nullopt;
    for (std::size_t start = 0;;) {
      const std::size_t dot = build.find('.', start);
      const std::string_view id = build.substr(start, dot - start);
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
          }))
        return std::nullopt;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  // The pre-release is found only in the text before '+'. Each of its identifiers must be
  // non-empty, and a numeric one has no leading zero, so "1.0.0-" and "1.0.0-01" are refused.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    for (std::size_t start = 0;;) {
      const std::size_t dot = pre.find('.', start);
      const std::string_view id = pre.substr(start, dot - start);
      const bool valid = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      });
      if (!valid || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.prerelease.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Returns -1, 0 or 1. Build metadata never reaches here because the parser does not keep it.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release comes before its release.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  // Identifiers are compared pairwise over the shorter list. The first difference decides.
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers have no leading zeros, so the shorter one is smaller and equal lengths
      // compare as text: "9" < "10" with no conversion that could overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (x != y) {
      // Alphanumeric identifiers compare in ASCII order, so "Beta" sorts before "alpha".
      return x < y ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list is later: 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool valid_date_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
      !digits_at(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits_at(s, 11, 2) || s[13] != ':' ||
      !digits_at(s, 14, 2) || s[16] != ':' || !digits_at(s, 17, 2))
    return false;
  // Safe to convert, since the four digits were checked above.
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(two_digits(s, 5))),
                                         std::chrono::day(static_cast<unsigned>(two_digits(s, 8)))};
  // date.ok() rejects impossible days such as February 30. A seconds value of 60 is let through
  // for a leap second.
  if (!date.ok() || two_digits(s, 11) > 23 || two_digits(s, 14) > 59 || two_digits(s, 17) > 60) return false;
  std::size_t at = 19;
  // A '.' must be followed by at least one digit.
  if (s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  const std::string_view offset = s.substr(at);
  // The offset is either Z in either case or ±HH:MM, with hours up to 23 and minutes up to 59.
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits_at(offset, 1, 2) &&
         offset[3] == ':' && digits_at(offset, 4, 2) && two_digits(offset, 1) <= 23 && two_digits(offset, 4) <= 59;
}

Result<ReleaseManifest> decode_manifest(std::string_view body, std::string_view platform) {
  // The members read, the last one holding when repeated; of the platforms only
  // ours. Skipped values are converted all the same, as the JSON library would.
  // Only blanks may stand around the object, as around every answer of the host.
  const auto member = [platform](std::span<const JsonStep> path, std::string_view key) {
    static constexpr std::string_view kRoot[] = {"version", "name",      "notes",    "pub_date",
                                                 "url",     "signature", "platforms"};
    bool read = true;
    // At the root only the listed keys are read. Members at depths the lambda does not name are
    // read by default.
    if (path.empty()) read = std::find(std::begin(kRoot), std::end(kRoot), key) != std::end(kRoot);
    // Inside the "platforms" object, only this platform's key is read.
    if (path.size() == 1 && !path[0].in_array && path[0].key == "platforms") read = key == platform;
    return read ? JsonMember::last : JsonMember::skip;
  };
  const auto read =
      read_json(body, {.members = member, .convert_skipped = true});
  // Any failure of read_json, including text around the object, is reported as not JSON.
  if (!read) return manifest_error("not JSON");
  const nlohmann::json& j = read->value;
  if (!j.is_object()) return manifest_error("not a JSON object");
  ReleaseManifest m;

  auto version = optional_string(j, "version");
  if (!version) return version.error();
  // "name" is used only when "version" is absent or null. A "version" of another type has already
  // been refused above.
  if (!*version) {
    version = optional_string(j, "name");
    if (!version) return version.error();
  }
  if (!*version) return manifest_error("`version` is missing");
  m.version = std::move(**version);
  auto semantic = parse_semantic_version(m.version);
  if (!semantic) return manifest_error("`version` is not a semantic version");
  m.semantic = std::move(*semantic);

  auto notes = optional_string(j, "notes");
  if (!notes) return notes.error();
  m.notes = std::move(*notes);
  auto pub_date = optional_string(j, "pub_date");
  if (!pub_date) return pub_date.error();
  // pub_date may be missing, but when present it must be a full date and time.
  if (*pub_date && !valid_date_time(**pub_date)) return manifest_error("`pub_date` is not a date and time");
  m.pub_date = std::move(*pub_date);

  // The root object is the default package entry. A matching object under "platforms" replaces it,
  // and the root's url is then ignored.
  const nlohmann::json* entry = &j;
  std::string where;
  if (auto platforms = j.find("platforms"); platforms != j.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return manifest_error("`platforms` is not an object");
    if (auto it = platforms->find(platform); it != platforms->end()) {
      if (!it->is_object()) return manifest_error("the `" + std::string(platform) + "` entry is not an object");
      entry = &*it;
      where = "the `" + std::string(platform) + "` entry's ";
    }
  }
  // With no platform entry, the root must hold a "url" key, or the feed has nothing for this
  // platform.
  if (entry == &j && !j.contains("url"))
    return manifest_error("no package for " + std::string(platform));
  auto url = required_string(*entry, "url", where);
  if (!url) return url.error();
  auto signature = required_string(*entry, "signature", where);
  if (!signature) return signature.error();
  m.url = std::move(*url);
  m.signature = std::move(*signature);
  return m;
}

// Decodes Base64 text of a two-line file: a comment line, then Base64 of 42 bytes, which are the
// 2-byte "Ed" tag, an 8-byte key id and a 32-byte key.
Result<UpdatePublicKey> decode_public_key(std::string_view base64_text) {
  const Error bad = make_error("The update public key is not a valid key");
  auto file = decode_base64(base64_text);
  if (!file) return bad;
  const auto lines = split_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return bad;
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return bad;
  UpdatePublicKey key;
  copy_bytes(std::string_view(*raw).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*raw).substr(10, 32), key.key);
  return key;
}

// Decodes Base64 text of a four-line file. Line two holds 74 bytes: a tag, an 8-byte key id and a
// 64-byte signature. Line three is the trusted comment, and line four is a 64-byte signature over
// that signature and the comment.
Result<UpdateSignature> decode_signature(std::string_view base64_text) {
  if (base64_text.empty()) return make_error("The update has no signature");
  const Error bad = make_error("The update signature is malformed");
  auto file = decode_base64(base64_text);
  if (!file) return bad;
  const auto lines = split_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return bad;
  auto line = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!line || line->size() != 74 || !global || global->size() != 64) return bad;
  const std::string_view tag = std::string_view(*line).substr(0, 2);
  if (tag != "Ed" && tag != "ED") return bad;
  UpdateSignature sig;
  // "ED" means the signature covers the BLAKE2b-512 digest of the package rather than the package
  // bytes.
  sig.prehashed = tag == "ED";
  copy_bytes(std::string_view(*line).substr(2, 8), sig.key_id);
  copy_bytes(std::string_view(*line).substr(10, 64), sig.signature);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(std::string_view(*global), sig.global_signature);
  return sig;
}

Result<void> verify_package(const UpdatePublicKey& key, const UpdateSignature& signature, std::string_view package) {
  // Checked here too, so the function can also be used without the earlier check in
  // download_and_install.
  if (signature.key_id != key.key_id)
    return make_error("The update was signed with another key than the program's update key");
  std::optional<std::string> digest;
  if (signature.prehashed) {
    digest = blake2b512(package);
    if (!digest) return make_error("The update signature could not be checked");
  }
  if (!ed25519_verify(key.key, signature.signature, digest ? std::string_view(*digest) : package))
    return make_error("The update package does not match its signature");
  // The global signature covers the 64 raw signature bytes followed by the comment text. This
  // binds the signed version to this very package signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, global))
    return make_error("The update signature's trusted comment does not match its signature");
  return {};
}

std::uint64_t update_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  // Gives 0 when the length is unknown or zero. Otherwise the result is truncated: 512 of 2048
  // bytes gives 25.
  if (!total || *total == 0) return 0;
  // received * 100 without overflow for any size a download can have.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(received) * 100 / *total);
}

Updater::Updater(UpdaterSettings settings, UpdatePublicKey key) : settings_(std::move(settings)), key_(key) {}

// Validates everything before construction, so every Updater holds a decoded key, a parseable
// current version and an endpoint.
Result<Updater> Updater::create(UpdaterSettings settings) {
  auto key = decode_public_key(settings.public_key);
  if (!key) return key.error();
  if (!parse_semantic_version(settings.current_version))
    return make_error("The program's version is not a semantic version");
  if (settings.endpoint.empty()) return make_error("No update feed address is set");
  return Updater(std::move(settings), *key);
}

Result<fs::path> Updater::install_path() const {
  // An explicit install_path takes precedence over the running program's own path.
  if (!settings_.install_path.empty()) return settings_.install_path;
  return running_program_path();
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
  HttpRequest request;
  request.url = settings_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = settings_.timeout;
  request.max_body = kMaxManifestBytes;
  auto response = http_request(request);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299)
    return make_error("The update feed answered " + status_text(response->status));
  // A 2xx answer whose body stopped early is an error, not an empty manifest.
  if (!response->body_complete) return make_error("The update manifest broke off: " + response->transfer_error);
  auto manifest = decode_manifest(response->body);
  if (!manifest) return manifest.error();
  const auto current = parse_semantic_version(settings_.current_version);
  // An equal or older version yields an empty optional, meaning no update.
  if (!current || compare_versions(manifest->semantic, *current) <= 0) return std::optional<AvailableUpdate>();
  return std::optional<AvailableUpdate>(
      AvailableUpdate{std::move(manifest->version), std::move(manifest->url), std::move(manifest->signature)});
}

Result<void> Updater::download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_finished) const {
  // A bad signature refuses the update before anything is downloaded.
  auto signature = decode_signature(update.signature);
  if (!signature) return signature.error();
  // The key id and the signed version are both checked from the signature alone, before anything
  // is fetched.
  if (signature->key_id != key_.key_id)
    return make_error("The update was signed with another key than the program's update key");
  if (auto accepted = accept_signed_version(*signature, update.version, settings_.current_version); !accepted)
    return accepted;
  auto target = install_path();
  if (!target) return target.error();
  // A download killed outright leaves its package behind.
  remove_stale_staged_files(target->parent_path(), StagedPackage::prefix(*target),
                            std::max(settings_.timeout, std::chrono::milliseconds(kPackageStallWindow)));

  // Shared with the two callbacks below, which capture these locals by reference during
  // http_request.
  StagedPackage staged;
  std::optional<Error> file_error;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  long status = 0;

  HttpRequest request;
  request.url = update.url;
  request.timeout = settings_.timeout;
  request.body_stall_window = kPackageStallWindow;
  request.max_body = kMaxPackageBytes;
  request.on_response = [&](long answer_status, std::optional<std::uint64_t> length) {
    status = answer_status;
    // A non-2xx answer stops the transfer before any file is created.
    if (status < 200 || status > 299) return false;
    if (auto created = staged.create(*target); !created) {
      file_error = created.error();
      return false;
    }
    // The announced length may be absent. Progress then reports 0, and the length check below is
    // skipped.
    total = length;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // A write failure is kept in file_error and stops the transfer.
    if (auto written = staged.write(chunk); !written) {
      file_error = written.error();
      return false;
    }
    received += chunk.size();
    on_chunk(chunk.size(), total);
    return true;
  };

  auto response = http_request(request);
  if (!response) return response.error();
  // A storage failure takes precedence over the status and transfer errors that follow.
  if (file_error) return *file_error;
  if (status < 200 || status > 299) return make_error("The update download answered " + status_text(status));
  if (!response->body_complete) return make_error("The update download broke off: " + response->transfer_error);
  // Guards against a body that ends cleanly but short of the announced length.
  if (total && received != *total) return make_error("The update download broke off before its end");
  // An empty body brings no chunk and so no file.
  if (!staged.created()) return make_error("The update download was empty");
  // Called once the download is complete, before verification and installation.
  on_finished();

  auto package = staged.finish();
  if (!package) return package.error();
  // The bytes verified are those read back from the staged file, the same file that is then moved
  // into place.
  if (auto verified = verify_package(key_, *signature, *package); !verified) return verified;
  return staged.install(*target);
}

asio::awaitable<void> check_for_update(Runtime& runtime, std::shared_ptr<EventSink> events,
                                       UpdaterSettings settings, std::chrono::steady_clock::duration delay) {
  // GCC 12 destroys temporaries of a co_await full-expression twice: each
  // awaited operation is built in a statement of its own.
  auto pause = Runtime::sleep_for(delay);
  // The delay runs as a coroutine sleep, so the wait itself is not spent on the blocking pool.
  co_await std::move(pause);
  // The feed request blocks: it runs on the blocking pool, and this task ends.
  runtime.spawn_blocking([events = std::move(events), settings = std::move(settings)] {
    auto updater = Updater::create(settings);
    // Every failure here, and having no newer version, ends the check quietly. Only a newer
    // version emits an event, carrying its version string.
    if (!updater) return;
    auto checked = updater->check();
    if (!checked || !*checked) return;
    (void)events->emit(kUpdateAvailableEvent, nlohmann::json((*checked)->version));
  });
}

Result<void> install_update(EventSink& events, const UpdaterSettings& settings) {
  // A second download would race the first for the program's place.
  static std::mutex running;
  // try_to_lock makes a concurrent call fail at once with the under-way text instead of waiting.
  std::unique_lock one_at_a_time(running, std::try_to_lock);
  if (!one_at_a_time.owns_lock()) return make_error(std::string(kUpdateUnderWayText));
  auto updater = Updater::create(settings);
  if (!updater) return updater.error();
  // The feed is checked again here. If no newer version is found, nothing happens and the call
  // succeeds.
  auto update = updater->check();
  if (!update) return update.error();
  if (!*update) return {};
  // Resolved before the file is replaced: afterwards the running image names a removed file.
  auto program = updater->install_path();
  if (!program) return program.error();
  std::uint64_t received = 0;
  auto installed = updater->download_and_install(
      **update,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        // Accumulated across chunks so that each event carries the overall percentage.
        received += length;
        (void)events.emit(kUpdateProgressEvent, nlohmann::json(update_percent(received, total)));
      },
      [] {});
  if (!installed) return installed;
  // Restarts only after a successful install, using the path resolved before the replacement.
  return restart_program(*program);
}

}  // namespace oxel
