#include "app/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "build_settings.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

namespace oxel {
namespace {

using test::read_file;

namespace fs = std::filesystem;
using nlohmann::json;
using test::base64;
using test::TestUpdateKey;

// Records each emit as the event name followed by its JSON payload, answering every emit with an
// error. An optional one-shot promise lets a test wait for the first emit.
class RecordingSink : public EventSink {
 public:
  Result<void> emit(std::string_view event, json payload) override {
    // The lock is needed because background checks emit from the runtime's threads while the test
    // reads events.
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload.dump());
    if (promise) {
      promise->set_value();
      // A std::promise can be satisfied only once, so it is dropped after the first emit and later
      // emits only record.
      promise.reset();
    }
    return make_error("no listener");  // a failed emit changes nothing
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<std::promise<void>> promise;
};

// Binary mode writes the bytes unchanged. The temporary stream closes at the end of the statement,
// so the file is complete when the call returns.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names are sorted so listings compare regardless of directory order; hidden staging files are
// listed too.
std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdateManifest, Decoding) {
  struct Case {
    const char* name;
    const char* body;
    const char* version;  // nullptr: unreadable, `error` in the text
    const char* url_or_error;
  };
  // Only space, tab, CR and LF may surround the JSON, so a byte-order mark or a form feed makes it
  // not JSON. A linux-x86_64 entry is preferred to the top-level url and signature, which are used
  // when that platform is absent. version wins over name, and a seconds value of 60 with a
  // fraction and an offset is accepted while an impossible day is not.
  const Case cases[] = {
      {"platform entry", R"({"version":"0.4.0","notes":"n","pub_date":"2026-05-01T12:34:56Z",
         "platforms":{"linux-x86_64":{"url":"http://h/p","signature":"c2ln"},"windows-x86_64":{"url":"w","signature":"s"}}})",
       "0.4.0", "http://h/p"},
      {"name for version", R"({"name":"1.0.0","url":"http://h/top","signature":"c2ln"})", "1.0.0", "http://h/top"},
      {"version wins over name", R"({"version":"1.0.1","name":"9.9.9","url":"u","signature":"s"})", "1.0.1", "u"},
      {"top level when the platform is absent",
       R"({"version":"1.0.0","url":"top","signature":"s","platforms":{"darwin-aarch64":{"url":"m","signature":"s"}}})",
       "1.0.0", "top"},
      {"fractional seconds and offset", R"({"version":"1.0.0","pub_date":"2026-02-28T23:59:60.5+02:00","url":"u","signature":"s"})",
       "1.0.0", "u"},
      {"null notes and date", R"({"version":"1.0.0-rc.1+b5","notes":null,"pub_date":null,"url":"u","signature":"s"})",
       "1.0.0-rc.1+b5", "u"},
      {"blanks around", " \t\r\n{\"version\":\"1.0.0\",\"url\":\"u\",\"signature\":\"s\"}\n\r\t ", "1.0.0", "u"},
      {"not JSON", "{", nullptr, "not JSON"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1.0.0\",\"url\":\"u\",\"signature\":\"s\"}", nullptr,
       "not JSON"},
      {"form feed is no blank", "\f{\"version\":\"1.0.0\",\"url\":\"u\",\"signature\":\"s\"}", nullptr,
       "not JSON"},
      {"not an object", "[1]", nullptr, "not a JSON object"},
      {"no version", R"({"url":"u","signature":"s"})", nullptr, "`version` is missing"},
      {"version a number", R"({"version":1,"url":"u","signature":"s"})", nullptr, "`version` is not a string"},
      {"name a number", R"({"name":1,"url":"u","signature":"s"})", nullptr, "`name` is not a string"},
      {"version not semantic", R"({"version":"1.0","url":"u","signature":"s"})", nullptr, "not a semantic version"},
      {"leading zero", R"({"version":"01.0.0","url":"u","signature":"s"})", nullptr, "not a semantic version"},
      {"notes a number", R"({"version":"1.0.0","notes":3,"url":"u","signature":"s"})", nullptr, "`notes` is not a string"},
      {"bad pub_date", R"({"version":"1.0.0","pub_date":"yesterday","url":"u","signature":"s"})", nullptr, "`pub_date`"},
      {"pub_date 30 February", R"({"version":"1.0.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
       nullptr, "`pub_date`"},
      {"pub_date without offset", R"({"version":"1.0.0","pub_date":"2026-02-01T00:00:00","url":"u","signature":"s"})",
       nullptr, "`pub_date`"},
      {"pub_date a number", R"({"version":"1.0.0","pub_date":5,"url":"u","signature":"s"})", nullptr, "`pub_date` is not a string"},
      {"unknown platform only", R"({"version":"1.0.0","platforms":{"plan9-mips":{"url":"u","signature":"s"}}})",
       nullptr, "no package for linux-x86_64"},
      {"platforms not an object", R"({"version":"1.0.0","platforms":[],"url":"u","signature":"s"})", nullptr,
       "`platforms` is not an object"},
      {"platform entry a string", R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})", nullptr,
       "entry is not an object"},
      {"platform entry without signature", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       nullptr, "entry's `signature` is missing"},
      {"url a number", R"({"version":"1.0.0","url":7,"signature":"s"})", nullptr, "`url` is not a string"},
      {"signature missing", R"({"version":"1.0.0","url":"u"})", nullptr, "`signature` is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_manifest(c.body);
    if (c.version) {
      ASSERT_TRUE(m.ok()) << m.message();
      EXPECT_EQ(m->version, c.version);
      EXPECT_EQ(m->url, c.url_or_error);
    } else {
      ASSERT_FALSE(m.ok());
      // The expected text need only appear somewhere in the message.
      EXPECT_NE(m.message().find(c.url_or_error), std::string::npos) << m.message();
      // rfind from position 0 checks that the message starts with the common prefix.
      EXPECT_EQ(m.message().rfind("Could not read the update manifest: ", 0), 0u);
    }
  }
}

TEST(UpdateVersions, ParsingAndOrder) {
  // Rejected: the wrong number of parts, a v prefix, empty parts, a sign, an empty prerelease or
  // build, a leading zero in a numeric prerelease identifier, an empty identifier, a non-ASCII
  // character, surrounding spaces, and a twenty-digit major.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3-é", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers (0.3.4 before 0.3.31, 10 after 9), and a prerelease comes before its
  // release. Prerelease identifiers compare numerically when numeric (beta.2 before beta.11),
  // otherwise as text, and a shorter list comes first. Build metadata is ignored.
  const Case cases[] = {
      {"0.3.31", "0.3.31", 0},       {"0.3.32", "0.3.31", 1},      {"0.4.0", "0.3.31", 1},
      {"1.0.0", "0.99.99", 1},       {"0.3.4", "0.3.31", -1},      {"0.3.31-beta", "0.3.31", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.1", "1.0.0+build.2", 0}, {"10.0.0", "9.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semantic_version(c.a);
    auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the exact negation, so the result is -1, 0 or 1 for these pairs.
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdatePercent, Rule) {
  // The result is received times 100 over total, rounded down, so 1 of 3 gives 33.
  EXPECT_EQ(update_percent(400, 1000), 40u);
  EXPECT_EQ(update_percent(800, 1000), 80u);
  EXPECT_EQ(update_percent(1000, 1000), 100u);
  EXPECT_EQ(update_percent(1, 3), 33u);
  // An unknown or zero total gives 0 rather than a division.
  EXPECT_EQ(update_percent(500, std::nullopt), 0u);
  EXPECT_EQ(update_percent(500, 0), 0u);
  // Half the largest 64-bit value over that value is just under one half, giving 49. Multiplying
  // received by 100 in 64 bits would overflow here.
  EXPECT_EQ(update_percent(~0ull / 2, ~0ull), 49u);
}

TEST(UpdateKeys, PublicKeyForm) {
  const std::string built_in = build::kUpdatePublicKey;
  // The built-in key must have this exact length and decode.
  EXPECT_EQ(built_in.size(), 152u);
  EXPECT_TRUE(decode_public_key(built_in).ok());
  TestUpdateKey key;
  auto decoded = decode_public_key(key.public_key());
  ASSERT_TRUE(decoded.ok());
  // The decoded key id must match the test key's id byte for byte.
  EXPECT_EQ(std::string(decoded->key_id.begin(), decoded->key_id.end()), key.key_id());

  // A key line with the Ed tag followed by 40 bytes, the well-formed body the bad variants are
  // built around.
  const std::string line2 = base64("Ed" + std::string(40, 'k'));
  // Rejected: empty text, non-base64 text, a comment line alone, a body one byte short, the wrong
  // tag, a first line without the untrusted comment prefix, and an extra line. All give the same
  // message.
  for (const std::string& bad :
       {std::string(), std::string("not base64!"), base64("untrusted comment: x\n"),
        base64("untrusted comment: x\n" + base64("Ed" + std::string(39, 'k')) + "\n"),
        base64("untrusted comment: x\n" + base64("RW" + std::string(40, 'k')) + "\n"),
        base64("comment: x\n" + line2 + "\n"), base64("untrusted comment: x\n" + line2 + "\nmore\n")}) {
    auto k = decode_public_key(bad);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.message(), "The update public key is not a valid key");
  }
}

TEST(UpdateSignatures, Verification) {
  TestUpdateKey key;
  TestUpdateKey other;
  const auto public_key = decode_public_key(key.public_key());
  ASSERT_TRUE(public_key.ok());
  const std::string package = "package bytes \x01\x02\x00 and more";

  // Takes the test key's valid signature parts, lets change alter them and encodes the result, so
  // one field can be spoiled while the rest stay valid. prehashed selects the variant over the
  // package's digest.
  auto spoil = [&](auto change, bool prehashed = false) {
    auto parts = key.sign_parts(package, "0.4.0", prehashed);
    change(parts);
    return test::encode_signature(parts);
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    const char* error;  // nullptr: verifies
  };
  const std::string tampered = std::string(package).replace(0, 1, "P");
  // The Ed tag signs the package itself and ED signs its digest, and an Ed tag on a digest
  // signature no longer matches. A differing key id is reported as another key. A matching id
  // carrying another key's signatures fails as a mismatch, and changes to the trusted comment or
  // global signature are reported as trusted comment errors.
  const Case cases[] = {
      {"Ed over the package", key.sign(package, "0.4.0"), package, nullptr},
      {"ED over its digest", key.sign(package, "0.4.0", true), package, nullptr},
      {"empty package", key.sign("", "0.4.0"), "", nullptr},
      {"tampered package", key.sign(package, "0.4.0"), tampered, "does not match its signature"},
      {"tampered package, ED", key.sign(package, "0.4.0", true), tampered, "does not match its signature"},
      {"other key, other id", other.sign(package, "0.4.0"), package, "another key"},
      {"other key, same id",
       spoil([&](test::SignatureParts& p) {
         p.signature = other.raw_sign(package);
         // The global signature is redone over the new signature and the trusted comment, so only
         // the package check can fail.
         p.global_signature = other.raw_sign(p.signature + p.trusted_comment);
       }),
       package, "does not match its signature"},
      {"wrong key id", spoil([](test::SignatureParts& p) { p.key_id[0] ^= 1; }), package, "another key"},
      {"tampered trusted comment", spoil([](test::SignatureParts& p) { p.trusted_comment += "x"; }), package,
       "trusted comment"},
      {"tampered global signature", spoil([](test::SignatureParts& p) { p.global_signature[5] ^= 1; }), package,
       "trusted comment"},
      {"Ed tag over the digest", spoil([](test::SignatureParts& p) { p.tag = "Ed"; }, true), package,
       "does not match"},
      {"unknown tag", spoil([](test::SignatureParts& p) { p.tag = "EC"; }), package, "malformed"},
      {"short signature", spoil([](test::SignatureParts& p) { p.signature.pop_back(); }), package, "malformed"},
      {"short global signature", spoil([](test::SignatureParts& p) { p.global_signature.pop_back(); }), package,
       "malformed"},
      {"no untrusted comment", spoil([](test::SignatureParts& p) { p.untrusted_comment = "comment"; }), package,
       "malformed"},
      {"missing signature", "", package, "no signature"},
      {"not base64", "@@@@", package, "malformed"},
      {"three lines", base64("untrusted comment: a\nb\ntrusted comment: c\n"), package, "malformed"},
      {"signature line not base64",
       base64("untrusted comment: a\n!!!!\ntrusted comment: c\n" + base64(std::string(64, 's')) + "\n"), package,
       "malformed"},
      {"no trusted comment prefix",
       base64("untrusted comment: a\n" + base64("Ed" + key.key_id() + std::string(64, 's')) + "\ncomment: c\n" +
              base64(std::string(64, 's')) + "\n"),
       package, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = decode_signature(c.signature);
    // A decoding error is carried into the same Result<void>, so one check covers decoding and
    // verification failures.
    Result<void> verified = sig ? verify_package(*public_key, *sig, c.package) : Result<void>(sig.error());
    if (!c.error) {
      EXPECT_TRUE(verified.ok()) << verified.message();
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_NE(verified.message().find(c.error), std::string::npos) << verified.message();
      // No error message may contain the public key's text.
      EXPECT_EQ(verified.message().find(key.public_key()), std::string::npos);
    }
  }
}

// An installed "program" in a folder of its own, the feed and package on a stand-in.
class UpdateInstall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed_dir_ = new test::TempDir("oxel-update-feed");
    standin_ = new test::Standin({"--update-manifest", (feed_dir_->path() / "latest.json").string(),
                                  "--update-package", (feed_dir_->path() / "oxel-0.4.0.bin").string()});
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete feed_dir_;
  }
  void SetUp() override {
    standin_->reset();
    program_ = install_dir_.path() / "oxel";
    write_file(program_, kOldProgram);
    // Owner-only permissions, which a successful install must keep.
    fs::permissions(program_, fs::perms::owner_all);
    settings_.endpoint = standin_->base_url() + "/downloads/latest.json";
    settings_.public_key = key_.public_key();
    settings_.install_path = program_;
  }

  // Always writes the package under the same file name, and a manifest with only a linux-x86_64
  // entry pointing at it, so any version can be offered with any signature.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    write_file(feed_dir_->path() / "oxel-0.4.0.bin", package);
    const json manifest = {{"version", version},
                           {"pub_date", "2026-12-16T00:00:00Z"},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", standin_->base_url() + "/downloads/oxel-0.4.0.bin"}, {"signature", signature}}}}}};
    write_file(feed_dir_->path() / "latest.json", manifest.dump());
  }
  int package_requests() {
    int n = 0;
    for (const auto& r : standin_->requests()) n += r["path"] == "/downloads/oxel-0.4.0.bin";
    return n;
  }
  // The program is unchanged and is the only file, so no staged package was left behind.
  void expect_untouched() {
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_EQ(folder(install_dir_.path()), std::vector<std::string>{"oxel"});
  }

  static constexpr const char* kOldProgram = "old program";
  static inline test::TempDir* feed_dir_ = nullptr;
  static inline test::Standin* standin_ = nullptr;
  // Each test gets its own install folder, while the feed folder is shared.
  test::TempDir install_dir_{"oxel-update-install"};
  fs::path program_;
  TestUpdateKey key_;
  UpdaterSettings settings_;
  RecordingSink events_;
};

TEST_F(UpdateInstall, CheckOffersOnlyNewerVersions) {
  const std::string package(1000, 'p');
  // None of these is newer than the running version, so check offers nothing and install_update
  // succeeds without acting.
  for (const char* version : {"0.3.31", "0.3.4", "0.3.31-rc.1"}) {
    SCOPED_TRACE(version);
    publish(version, package, key_.sign(package, version));
    auto updater = Updater::create(settings_);
    ASSERT_TRUE(updater.ok());
    auto offer = updater->check();
    ASSERT_TRUE(offer.ok()) << offer.message();
    EXPECT_FALSE(offer->has_value());
    // install_update answers null and downloads nothing.
    EXPECT_TRUE(install_update(events_, settings_).ok());
  }
  // Neither a download nor an event took place.
  EXPECT_EQ(package_requests(), 0);
  EXPECT_TRUE(events_.events.empty());
  expect_untouched();

  // A newer patch version is offered.
  publish("0.3.32", package, key_.sign(package, "0.3.32"));
  auto offer = Updater::create(settings_)->check();
  ASSERT_TRUE(offer.ok() && offer->has_value());
  EXPECT_EQ((*offer)->version, "0.3.32");
}

TEST_F(UpdateInstall, DownloadsVerifiesAndReplaces) {
  const std::string package(300000, 'n');
  // A prehashed signature over a 300000-byte package, large enough to arrive in several chunks.
  publish("0.4.0", package, key_.sign(package, "0.4.0", true));
  auto updater = Updater::create(settings_);
  ASSERT_TRUE(updater.ok());
  auto offer = updater->check();
  ASSERT_TRUE(offer.ok() && offer->has_value());
  std::uint64_t received = 0;
  std::vector<std::uint64_t> percents;
  bool finished = false;
  auto installed = updater->download_and_install(
      **offer,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        EXPECT_EQ(total, package.size());
        received += length;
        // The percentage is computed from the running sum, so it must never fall and must end at
        // 100.
        percents.push_back(update_percent(received, total));
      },
      [&] { finished = true; });
  ASSERT_TRUE(installed.ok()) << installed.message();
  EXPECT_TRUE(finished);
  EXPECT_EQ(read_file(program_), package);
  EXPECT_EQ(folder(install_dir_.path()), std::vector<std::string>{"oxel"});
  // Masking with perms::all compares only the permission bits.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100u);
}

TEST_F(UpdateInstall, RefusesBadSignaturesAndKeepsTheProgram) {
  const std::string package(5000, 'n');
  TestUpdateKey other;
  // An older release's signature, its comment rewritten to name the offer.
  auto parts = key_.sign_parts(package, "0.3.30");
  // Only the comment is rewritten, so the global signature no longer covers it.
  parts.trusted_comment = "oxel-version:0.4.0";
  struct Case {
    const char* name;
    std::string signature;
    const char* error;
    bool downloads;
  };
  // Key id and format errors stop the install before the package is fetched. A wrong package or a
  // tampered comment is found only after the download, as downloads shows.
  const Case cases[] = {
      {"other key", other.sign(package, "0.4.0"), "another key", false},
      {"malformed", base64("nonsense"), "malformed", false},
      {"wrong package", key_.sign("another package", "0.4.0"), "does not match its signature", true},
      {"tampered trusted comment", test::encode_signature(parts), "trusted comment", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->reset();
    publish("0.4.0", package, c.signature);
    auto result = install_update(events_, settings_);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.message().find(c.error), std::string::npos) << result.message();
    EXPECT_EQ(package_requests(), c.downloads ? 1 : 0);
    expect_untouched();
  }
}

// The manifest is not signed: the version it offers is taken only when the
// signature's trusted comment names that same version. Anything else is refused
// before the download, and nothing is installed.
TEST_F(UpdateInstall, RefusesAPackageSignedForAnotherVersion) {
  const std::string package(5000, 'o');
  struct Case {
    const char* name;
    const char* offered;
    const char* trusted_comment;
    const char* error;
  };
  // The version field must come first in the comment and match the offer exactly, build metadata
  // included, even though ordering ignores it.
  const Case cases[] = {
      {"an older release offered as newer", "9.9.9", "oxel-version:0.3.30",
       "The update package is signed as version 0.3.30, not as the offered 9.9.9"},
      {"another newer release", "0.4.0", "oxel-version:0.5.0",
       "The update package is signed as version 0.5.0, not as the offered 0.4.0"},
      {"other build metadata", "0.4.0", "oxel-version:0.4.0+b2",
       "The update package is signed as version 0.4.0+b2, not as the offered 0.4.0"},
      {"no version field", "0.4.0", "timestamp:1765843200\tfile:oxel",
       "The update signature does not name the version it was signed for"},
      {"the field not first", "0.4.0", "file:oxel oxel-version:0.4.0",
       "The update signature does not name the version it was signed for"},
      {"not a version", "0.4.0", "oxel-version:latest",
       "The update signature does not name the version it was signed for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->reset();
    // The signature is valid over the package, and the global signature is redone over the
    // replaced comment, so only the named version can cause the refusal.
    auto parts = key_.sign_parts(package, "");
    parts.trusted_comment = c.trusted_comment;
    parts.global_signature = key_.raw_sign(parts.signature + parts.trusted_comment);
    publish(c.offered, package, test::encode_signature(parts));
    auto result = install_update(events_, settings_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
    // No package request and no event, so the version check happens before the download.
    EXPECT_EQ(package_requests(), 0);
    EXPECT_TRUE(events_.events.empty());
    expect_untouched();
  }
}

// The installing step itself takes no version that is not newer than the
// running one, whatever offer it is handed.
TEST_F(UpdateInstall, RefusesASignedVersionNotNewerThanTheRunningOne) {
  // The running version is raised, and an equal, an older and a prerelease version are each signed
  // correctly.
  settings_.current_version = "0.4.0";
  auto updater = Updater::create(settings_);
  ASSERT_TRUE(updater.ok());
  const std::string package(2000, 'o');
  write_file(feed_dir_->path() / "oxel-0.4.0.bin", package);
  for (const char* version : {"0.4.0", "0.3.31", "0.4.0-rc.1"}) {
    SCOPED_TRACE(version);
    standin_->reset();
    // The offer is built by hand, bypassing check, so the refusal comes from download_and_install
    // itself.
    auto result = updater->download_and_install(
        {version, standin_->base_url() + "/downloads/oxel-0.4.0.bin", key_.sign(package, version)},
        [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), std::string("The update package's version ") + version +
                                    " is not newer than the running version 0.4.0");
    EXPECT_EQ(package_requests(), 0);
    expect_untouched();
  }
}

// Signatures made by the minisign tool, as a release is signed, verify; the
// version is read from the comment the tool's -t wrote.
TEST_F(UpdateInstall, InstallsWhatTheMinisignToolSigned) {
  // A key in the signing tool's own format. legacy selects the tool's legacy signature form, and
  // the version comes from the comment it wrote.
  const test::MinisignKey tool_key;
  settings_.public_key = tool_key.public_key();
  auto updater = Updater::create(settings_);
  ASSERT_TRUE(updater.ok()) << updater.message();
  const std::string package = "package \x00\x01 signed by the tool " + std::string(70000, 't');
  struct Case {
    const char* name;
    bool legacy;
    const char* signed_version;
    const char* error;  // nullptr: installed
  };
  const Case cases[] = {
      {"prehashed", false, "0.4.0", nullptr},
      {"legacy", true, "0.4.0", nullptr},
      {"an older release", false, "0.3.30", "signed as version 0.3.30, not as the offered 0.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old program is rewritten each round, because a successful case replaces it.
    write_file(program_, kOldProgram);
    publish("0.4.0", package, tool_key.sign(package, c.signed_version, c.legacy));
    auto offer = updater->check();
    ASSERT_TRUE(offer.ok() && offer->has_value()) << offer.message();
    auto installed = updater->download_and_install(**offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!c.error) {
      ASSERT_TRUE(installed.ok()) << installed.message();
      EXPECT_EQ(read_file(program_), package);
      EXPECT_EQ(folder(install_dir_.path()), std::vector<std::string>{"oxel"});
    } else {
      ASSERT_FALSE(installed.ok());
      EXPECT_NE(installed.message().find(c.error), std::string::npos) << installed.message();
      expect_untouched();
    }
  }
}

TEST_F(UpdateInstall, FailedDownloadsLeaveNothing) {
  const std::string package(4000, 'n');
  publish("0.4.0", package, key_.sign(package, "0.4.0"));
  struct Case {
    const char* name;
    json script;
    const char* error;
  };
  const Case cases[] = {
      {"not found", {{"path", "/downloads/oxel-0.4.0.bin"}, {"status", 404}, {"body", "no"}}, "answered 404 Not Found"},
      {"cut half way", {{"path", "/downloads/oxel-0.4.0.bin"}, {"drop", true}}, "broke off"},
      {"feed error", {{"path", "/downloads/latest.json"}, {"status", 500}, {"body", "x"}}, "feed answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->reset();
    standin_->script(c.script, package);
    auto result = install_update(events_, settings_);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.message().find(c.error), std::string::npos) << result.message();
    expect_untouched();
  }
}

// A download killed outright leaves its staged package; the next download removes
// it once it is older than any download can last, and leaves a fresh one.
TEST_F(UpdateInstall, StalePackagesOfKilledDownloadsAreRemoved) {
  // Staging files sit beside the program under a hidden name with the program name and a suffix.
  // Only this program's two-hour-old one may be removed, while the fresh one and another program's
  // old one stay.
  const fs::path stale = install_dir_.path() / ".oxel.update-AAAAAA";
  const fs::path fresh = install_dir_.path() / ".oxel.update-BBBBBB";
  write_file(stale, std::string(4000, 'n'));
  write_file(fresh, "another download in progress");
  write_file(install_dir_.path() / ".other.update-CCCCCC", "another program's");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(install_dir_.path() / ".other.update-CCCCCC",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  const std::string package(4000, 'n');
  publish("0.4.0", package, key_.sign(package, "0.4.0"));
  // The download fails with 404, so the cleanup must happen even when this download fails.
  standin_->script({{"path", "/downloads/oxel-0.4.0.bin"}, {"status", 404}, {"body", "no"}});
  ASSERT_FALSE(install_update(events_, settings_).ok());
  EXPECT_EQ(folder(install_dir_.path()),
            (std::vector<std::string>{".other.update-CCCCCC", ".oxel.update-BBBBBB", "oxel"}));
}

// The page sends one installation; a second one meanwhile is refused at once and
// leaves the first to finish, with nothing left behind.
TEST_F(UpdateInstall, OneInstallationAtATime) {
  const std::string package(4000, 'n');
  publish("0.4.0", package, key_.sign("another package", "0.4.0"));  // never installed: nothing restarts
  // The package answer is held back so the first installation is still running when the second
  // starts.
  standin_->script({{"path", "/downloads/oxel-0.4.0.bin"}, {"delay_ms", 60000}}, package);
  auto first = std::async(std::launch::async, [&] { return install_update(events_, settings_); });
  // Waiting for the first package request ensures the first installation is under way before the
  // second call.
  ASSERT_TRUE(test::wait_until([&] { return package_requests() == 1; }, std::chrono::seconds(20)));
  auto second = install_update(events_, settings_);
  ASSERT_FALSE(second.ok());
  // The second is refused at once with kUpdateUnderWayText and makes no request of its own.
  EXPECT_EQ(second.message(), kUpdateUnderWayText);
  EXPECT_EQ(package_requests(), 1);
  standin_->reset();  // ends the first one's wait
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The first then fails on the signature made over another package.
  EXPECT_NE(first.get().message().find("does not match its signature"), std::string::npos);
  expect_untouched();
  // Once it has ended, the next one runs.
  EXPECT_NE(install_update(events_, settings_).message().find("does not match its signature"),
            std::string::npos);
  expect_untouched();
}

// A package server cutting the body after `cut` of its bytes.
TEST_F(UpdateInstall, DownloadCutAtAnyByteLeavesNothing) {
  const std::string package(3000, 'n');
  test::LoopbackServer server;
  std::atomic<std::size_t> cut{0};  // set here, read on the server's thread
  // The provider writes the first cut bytes once and returns false, which ends the response short
  // of its announced length.
  server.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package.size(), "application/octet-stream",
                             [&, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
                               if (const std::size_t n = cut; !sent && n > 0) sink.write(package.data(), n);
                               sent = true;
                               return false;
                             });
  });
  auto updater = Updater::create(settings_);
  ASSERT_TRUE(updater.ok());
  // Cuts at nothing, one byte, half, and one byte short of the whole; each must fail and leave the
  // folder as it was.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, package.size() / 2, package.size() - 1}) {
    SCOPED_TRACE(at);
    cut = at;
    auto result = updater->download_and_install({"0.4.0", server.url("/pkg"), key_.sign(package, "0.4.0")},
                                                [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_FALSE(result.ok());
    expect_untouched();
  }
}

TEST_F(UpdateInstall, CheckForUpdateAnnouncesOnce) {
  // Two runtime threads. The zero delay starts the check at once, and the promise resolves on the
  // first emit.
  Runtime runtime(2);
  auto events = std::make_shared<RecordingSink>();
  std::promise<void> emitted;
  auto done = emitted.get_future();
  events->promise.emplace(std::move(emitted));
  publish("0.4.0", "p", key_.sign("p", "0.4.0"));
  runtime.spawn(check_for_update(runtime, events, settings_, std::chrono::milliseconds(0)));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Locked because the sink is written from the runtime's threads.
  std::lock_guard lock(events->mutex);
  // Exactly one update_available event, with the version as its JSON payload.
  EXPECT_EQ(events->events, std::vector<std::string>{"update_available \"0.4.0\""});
}

TEST_F(UpdateInstall, CheckForUpdateSilentOnFeedFailure) {
  test::LoopbackServer feed;
  std::promise<void> asked;
  auto request_seen = asked.get_future();
  // The feed answers 500, and the handler signals that the request arrived.
  feed.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    asked.set_value();
  });
  settings_.endpoint = feed.url("/latest.json");
  auto events = std::make_shared<RecordingSink>();
  {
    Runtime runtime(2);
    runtime.spawn(check_for_update(runtime, events, settings_, std::chrono::milliseconds(0)));
    ASSERT_EQ(request_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }  // the runtime waits for the running check
  // Read only after the block, so a late emit cannot be missed.
  EXPECT_TRUE(events->events.empty());
  test::RefusingPort refusing;
  settings_.endpoint = refusing.url("/downloads/latest.json");
  // A port that refuses connections makes install_update report a sending error instead of staying
  // silent.
  EXPECT_NE(install_update(*events, settings_).message().find("error sending request"), std::string::npos);
}

// A malformed key gives the fixed key message, a two-part current version fails creation, and the
// default settings must create an updater.
TEST(UpdaterCreation, BadSettings) {
  UpdaterSettings settings;
  settings.endpoint = "http://127.0.0.1:1/latest.json";
  settings.public_key = "x";
  EXPECT_EQ(Updater::create(settings).message(), "The update public key is not a valid key");
  settings.public_key = build::kUpdatePublicKey;
  settings.current_version = "0.3";
  EXPECT_FALSE(Updater::create(settings).ok());
  EXPECT_TRUE(Updater::create(default_updater_settings()).ok());
}

}  // namespace
}  // namespace oxel
