/*
 * Checks the application context built from the embedded page assets: its fixed product, window
 * and updater values, its two icon images, and the asset table it carries. That table is the
 * shared input here. Most tests build it with embedded_assets, find the one script and one
 * stylesheet entry by pattern, and compare what serve_asset decompresses against the stored
 * entry's size, type and hash. The last tests check that shell_config carries the same values.
 * They also check that its asset lookup and operation check lead back to serve_asset and the page
 * permission table, so a change in build_app_context shows up in both places.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <string>

#include "build_settings.h"
#include "platform/paths.h"
#include "support/update_signing.h"

namespace oxel {
namespace {

// Returns the raw digest bytes, not hex: 32 bytes for SHA-256. The EXPECT records a failure but
// does not stop, so on failure the string has whatever length EVP_Digest wrote.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The table's one path that matches `form`.
std::string only_path(const AssetSet& assets, const std::string& form) {
  // Every key that the whole pattern matches is collected; the regex is rebuilt for each entry.
  // With no match the empty string is returned after the failure is recorded, so callers can go
  // on. With two matches the first in table order is returned.
  std::vector<std::string> found;
  for (const auto& [path, asset] : *assets.table)
    if (std::regex_match(std::string(path), std::regex(form))) found.emplace_back(path);
  EXPECT_EQ(found.size(), 1u) << form;
  return found.empty() ? std::string() : found.front();
}

// The hashed part after "index-" is word characters or dashes. So "/assets/index-Ab1_-z.js"
// matches, while "/assets/index.js" and a file outside /assets do not.
std::string script_path(const AssetSet& assets) { return only_path(assets, R"(/assets/index-[\w-]+\.js)"); }
std::string style_path(const AssetSet& assets) { return only_path(assets, R"(/assets/index-[\w-]+\.css)"); }

// The version is checked twice: as the build string, and as major.minor.patch joined back
// together. A build version with a prerelease suffix would therefore fail both the join and the
// empty-prerelease check.
TEST(AppContext, Values) {
  const AssetSet assets = embedded_assets();
  const AppContext context = build_app_context(assets);

  EXPECT_EQ(context.product_name, "OXEL");
  // The project() version, whatever it is now, read back in its three numbers.
  EXPECT_EQ(context.version, build::kVersion);
  // For example, parts 1, 4 and 2 join to "1.4.2", which must equal build::kVersion character for
  // character.
  const auto& v = context.semantic_version;
  EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch),
            build::kVersion);
  EXPECT_TRUE(context.semantic_version.prerelease.empty());
  EXPECT_EQ(context.identifier, "com.oxel.desktop");
  EXPECT_EQ(context.identifier, kAppIdentifier);
  EXPECT_EQ(context.description, "OXEL — Quarnel");
  EXPECT_EQ(context.description, TRAY_TOOLTIP);
  EXPECT_EQ(context.short_name, "oxel");

  // The main window is fixed at 960 by 680, centred, not resizable, and starts hidden.
  const WindowSettings& window = context.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "/index.html");
  EXPECT_EQ(window.title, "OXEL");
  EXPECT_EQ(window.width, 960);
  EXPECT_EQ(window.height, 680);
  EXPECT_TRUE(window.centred);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.visible);

  EXPECT_EQ(context.updater.endpoint, build::kUpdateEndpoint);
  EXPECT_EQ(context.updater.public_key, build::kUpdatePublicKey);
  EXPECT_EQ(context.updater.current_version, build::kVersion);
  EXPECT_FALSE(context.update_dialog);

  // The table is compared as a pointer, so the context must hold the very table embedded_assets
  // returned, not a copy of it.
  EXPECT_EQ(context.assets.table, assets.table);
  EXPECT_EQ(context.assets.script_hash, assets.script_hash);
  // The permissions are compared by address, so the context must point at the single table that
  // page_permissions returns.
  EXPECT_EQ(context.permissions, &page_permissions());
}

// Each image must be 32 by 32 and a single colour. That is 32 × 32 = 1024 pixels of 4 bytes, or
// 4096 bytes, and byte i must equal channel i % 4 of the expected pixel; byte 6, for example, is
// channel 2 of pixel 1.
TEST(AppContext, Images) {
  const AppContext context = build_app_context(embedded_assets());
  struct Case {
    const char* name;
    // Case holds references into context, which stays alive for the whole loop because both are
    // locals of this test.
    const RgbaImage& image;
    std::array<std::uint8_t, 4> pixel;
  };
  const Case cases[] = {
      {"window icon", context.window_icon, {0x0B, 0x11, 0x1E, 0xFF}},
      {"tray image", context.tray_image, {0x38, 0xBD, 0xF8, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.image.width, 32u) << c.name;
    EXPECT_EQ(c.image.height, 32u) << c.name;
    // ASSERT rather than EXPECT, so a buffer of the wrong size stops the case before the byte loop
    // indexes it.
    ASSERT_EQ(c.image.rgba.size(), 4096u) << c.name;
    for (std::size_t i = 0; i < c.image.rgba.size(); ++i)
      ASSERT_EQ(c.image.rgba[i], c.pixel[i % 4]) << c.name << " byte " << i;
  }
}

// The hash is the digest of the decompressed script in the quoted form: quote, "sha256-", Base64,
// quote. A 32-byte digest is 44 Base64 characters with one padding sign, and 8 + 44 + 1 = 53.
TEST(EmbeddedPage, ScriptHashIsTheServedScripts) {
  const AssetSet assets = embedded_assets();
  const auto script = serve_asset(assets, script_path(assets));
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(assets.script_hash, "'sha256-" + test::base64(sha256(script->body)) + "'");
  EXPECT_EQ(assets.script_hash.size(), 53u);
}

// The table must hold exactly three entries: the document, one script and one stylesheet. Each
// must serve back its stored size after decompression from a strictly smaller compressed form,
// with the type that mime_type_for gives.
TEST(EmbeddedPage, EveryPathServedWithItsTypeAndSize) {
  const AssetSet assets = embedded_assets();
  ASSERT_NE(assets.table, nullptr);
  EXPECT_EQ(assets.table->size(), 3u);
  EXPECT_TRUE(assets.table->contains("/index.html"));
  // Called only for the one-match check inside only_path; the returned path is not needed.
  script_path(assets);
  style_path(assets);

  for (const auto& [path, stored] : *assets.table) {
    const auto served = serve_asset(assets, path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->body.size(), stored.size) << path;
    EXPECT_LT(stored.compressed.size(), stored.size) << path;
    EXPECT_EQ(served->mime_type, mime_type_for(path)) << path;
    // With just three entries, any path that ends in neither .html nor .js must be the stylesheet.
    const std::string expected_type = path.ends_with(".html") ? "text/html"
                                      : path.ends_with(".js") ? "application/javascript"
                                                              : "text/css";
    EXPECT_EQ(served->mime_type, expected_type) << path;
  }
}

TEST(EmbeddedPage, DocumentLoadsTheTablesScriptAndStylesheet) {
  const AssetSet assets = embedded_assets();
  const auto html = serve_asset(assets, "/index.html");
  ASSERT_TRUE(html.has_value());
  const std::string& doc = html->body;
  EXPECT_NE(doc.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(doc.find("<title>OXEL</title>"), std::string::npos);
  EXPECT_NE(doc.find("<link rel=\"icon\" href=\"data:,\""), std::string::npos);
  EXPECT_NE(doc.find("<div id=\"root\"></div>"), std::string::npos);
  // The tag must name the exact hashed path found in the table. If the document and the table
  // disagree on the asset name, this fails.
  EXPECT_NE(doc.find("<script type=\"module\" crossorigin src=\"" + script_path(assets) + "\"></script>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<link rel=\"stylesheet\" crossorigin href=\"" + style_path(assets) + "\""),
            std::string::npos)
      << doc;
  // The script asks the native side for the version it shows.
  const auto script = serve_asset(assets, script_path(assets));
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->body.find("app_version"), std::string::npos);
}

// Lookup is an exact key match. There is no leading-slash fix-up, case folding, query stripping,
// dot-segment handling or index fallback, and a default AssetSet with no table serves nothing.
TEST(EmbeddedPage, UnknownPathsAreNotServed) {
  const AssetSet assets = embedded_assets();
  for (std::string_view path : {"", "/", "index.html", "/index.htm", "/index.html?x=1", "/assets/",
                                "/INDEX.HTML", "/../index.html", "/favicon.ico"})
    EXPECT_FALSE(serve_asset(assets, path).has_value()) << path;
  EXPECT_FALSE(serve_asset(AssetSet{}, "/index.html").has_value());
}

// serve_asset refuses an entry unless the decompressed data has exactly the recorded size.
// Undecodable bytes, empty input, a size off by one either way, a stream cut in half and a size of
// zero are all refused, while the same bytes with the true size still serve.
TEST(EmbeddedPage, CorruptAssetsAreRefused) {
  const AssetSet page = embedded_assets();
  const PageAsset& style = page.table->at(style_path(page));
  const PageAsset& script = page.table->at(script_path(page));

  // The keys are views of string literals, and the AssetSet below holds this map's address, so the
  // map must outlive every serve_asset call on it.
  const std::unordered_map<std::string_view, PageAsset> table = {
      {"/garbage.js", {"\x01\x02 not brotli at all \xff\xfe", 30}},
      {"/nothing.css", {"", 10}},
      {"/short.css", {style.compressed, style.size - 1}},
      {"/long.css", {style.compressed, style.size + 1}},
      {"/cut.js", {script.compressed.substr(0, script.compressed.size() / 2), script.size}},
      {"/unsized.css", {style.compressed, 0}},
      {"/fine.css", {style.compressed, style.size}},
  };
  // Only the table is swapped; the page's own script hash is carried along unchanged.
  const AssetSet assets{&table, page.script_hash};
  for (std::string_view path :
       {"/garbage.js", "/nothing.css", "/short.css", "/long.css", "/cut.js", "/unsized.css"})
    EXPECT_FALSE(serve_asset(assets, path).has_value()) << path;
  // The same bytes with their true size are served.
  const auto fine = serve_asset(assets, "/fine.css");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->body.size(), style.size);
}

// The extension is matched without regard to case and only after the last dot of the last path
// segment. So ".tar.gz" counts as "gz", "/dir.d/file" has no extension, and a trailing dot or an
// empty path falls back to octet-stream, as does ".woff", while ".woff2" is listed.
TEST(MimeType, ByExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/INDEX.HTML", "text/html"},
      {"/assets/index-Ab1_-z.js", "application/javascript"},
      {"/worker.mjs", "application/javascript"},
      {"/assets/index-Ab1_-z.css", "text/css"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/module.wasm", "application/wasm"},
      {"/font.woff2", "font/woff2"},
      {"/notes.txt", "text/plain"},
      {"/font.woff", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

// shell_config copies the window settings, icon and script hash, and wraps asset serving as a
// callable over the context's table. For every table path that callable must give the same body as
// serve_asset, and it must give nothing for an unknown path.
TEST(ShellConfigFromContext, CarriesTheContext) {
  const AppContext context = build_app_context(embedded_assets());
  const ShellConfig config = shell_config(context);

  EXPECT_EQ(config.app_name, "OXEL");
  EXPECT_EQ(config.identifier, "com.oxel.desktop");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.page, "/index.html");
  EXPECT_EQ(config.window.title, "OXEL");
  EXPECT_EQ(config.window.width, 960);
  EXPECT_EQ(config.window.height, 680);
  EXPECT_TRUE(config.window.centred);
  EXPECT_FALSE(config.window.resizable);
  EXPECT_FALSE(config.window.visible);
  EXPECT_EQ(config.window_icon.rgba, context.window_icon.rgba);
  EXPECT_EQ(config.script_hash, context.assets.script_hash);
  EXPECT_TRUE(config.dark_controls) << "the page is dark, and so must be the select's open list";

  // The callable must be set before it is invoked in the loop; an empty std::function would throw
  // when called.
  ASSERT_TRUE(config.assets);
  for (const auto& [path, stored] : *context.assets.table) {
    const auto served = config.assets(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->body, serve_asset(context.assets, path)->body) << path;
    EXPECT_EQ(served->mime_type, mime_type_for(path)) << path;
  }
  EXPECT_FALSE(config.assets("/missing.js").has_value());
}

// allow_operation must agree with operation_allowed over page_permissions for each of these eleven
// requests. The count of four allowed shows that both outcomes are exercised, so a callable that
// always answers one way fails.
TEST(ShellConfigFromContext, OperationCheckIsTheTables) {
  const AppContext context = build_app_context(embedded_assets());
  const ShellConfig config = shell_config(context);
  ASSERT_TRUE(config.allow_operation);

  const OperationRequest requests[] = {
      {"event:listen", "main", kPageOrigin, std::nullopt},
      {"event:unlisten", "main", kPageOrigin, std::nullopt},
      {"process:restart", "main", kPageOrigin, std::nullopt},
      {"window:close", "main", kPageOrigin, std::nullopt},
      {"process:exit", "main", kPageOrigin, std::nullopt},
      {"event:listen", "other", kPageOrigin, std::nullopt},
      {"event:listen", "main", "https://oxel.app", std::nullopt},
      {"opener:open_url", "main", kPageOrigin, "https://oxel.app/register"},
      {"opener:open_url", "main", kPageOrigin, "javascript:alert(1)"},
      {"http:fetch", "main", kPageOrigin, "https://oxel.app"},
      {"get_auth", "main", kPageOrigin, std::nullopt},
  };
  std::size_t allowed = 0;
  for (const OperationRequest& request : requests) {
    const bool expected = operation_allowed(page_permissions(), request);
    EXPECT_EQ(config.allow_operation(request), expected) << request.operation;
    allowed += expected ? 1 : 0;
  }
  EXPECT_EQ(allowed, 4u);  // both outcomes are exercised

  // A context without a table lets nothing through.
  AppContext bare = context;
  // With the permission pointer cleared, shell_config must refuse rather than fall back to some
  // default table.
  bare.permissions = nullptr;
  EXPECT_FALSE(shell_config(bare).allow_operation(requests[0]));
}

}  // namespace
}  // namespace oxel
