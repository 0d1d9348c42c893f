/*
 * Builds the fixed AppContext and turns it into the shell's configuration. build_app_context fills
 * the identity, the main window, two one-colour 32×32 images and the updater settings. serve_asset
 * uses brotli to decompress one embedded page file chosen by path and tags it with a MIME type
 * taken from its extension. shell_config copies what the shell needs and wraps the asset set and
 * the permission table in callbacks that capture them by value.
 */
#include "app/app_context.h"

#include <brotli/decode.h>

#include <cstdint>

#include "core/ascii.h"
#include "platform/paths.h"

namespace oxel {

namespace {

// Side length in pixels of both generated images.
constexpr std::uint32_t kImageSide = 32;

// A square image of one opaque colour.
RgbaImage flat_image(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  RgbaImage image{kImageSide, kImageSide, {}};
  // 32 × 32 pixels × 4 bytes = 4096 bytes reserved, so the inserts never reallocate.
  image.rgba.reserve(std::size_t{kImageSide} * kImageSide * 4);
  for (std::uint32_t i = 0; i < kImageSide * kImageSide; ++i)
    image.rgba.insert(image.rgba.end(), {red, green, blue, 0xFF});
  return image;
}

}  // namespace

AppContext build_app_context(const AssetSet& assets) {
  AppContext context;
  context.product_name = kProductName;
  context.version = kAppVersion;
  // The version text is ours and well formed; a parse failure shows in the tests.
  context.semantic_version = parse_semantic_version(kAppVersion).value_or(SemanticVersion{});
  context.identifier = kAppIdentifier;
  context.description = kPackageDescription;
  context.short_name = kPackageShortName;

  context.window.label = "main";
  context.window.page = "/index.html";
  context.window.title = kProductName;
  context.window.width = 960;
  context.window.height = 680;
  context.window.centred = true;
  context.window.resizable = false;
  // Hidden until set-up shows it.
  context.window.visible = false;

  // The window icon and the tray image differ only in colour.
  context.window_icon = flat_image(0x0B, 0x11, 0x1E);
  context.tray_image = flat_image(0x38, 0xBD, 0xF8);

  context.updater = default_updater_settings();
  // The page's update banner is the only update interface.
  context.update_dialog = false;

  context.assets = assets;
  // page_permissions returns a reference; the context keeps only its address.
  context.permissions = &page_permissions();
  return context;
}

std::optional<Asset> serve_asset(const AssetSet& assets, std::string_view path) {
  // A set with no table, such as a default-built AssetSet, serves nothing.
  if (assets.table == nullptr) return std::nullopt;
  const auto it = assets.table->find(path);
  if (it == assets.table->end()) return std::nullopt;
  const PageAsset& stored = it->second;

  // Decoded into a buffer of exactly the recorded size: bytes that need more
  // room, or fill less of it, are not the file that was embedded.
  std::string body(stored.size, '\0');
  // Going in, the buffer's capacity; coming out, the number of bytes the decoder wrote.
  std::size_t decoded = body.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      stored.compressed.size(), reinterpret_cast<const std::uint8_t*>(stored.compressed.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != stored.size) return std::nullopt;
  return Asset{std::string(mime_type_for(path)), std::move(body)};
}

std::string_view mime_type_for(std::string_view path) {
  // A dot counts only when it comes after the last slash: "a.b/file" has no extension, while
  // "dir/app.JS" gives "js" after lower-casing, hence application/javascript.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string extension = ascii_lower(path.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
  };
  // Linear search over the eleven entries; an unmatched extension falls through to
  // application/octet-stream.
  for (const auto& [known, type] : kTypes)
    if (extension == known) return type;
  return "application/octet-stream";
}

ShellConfig shell_config(const AppContext& context) {
  ShellConfig config;
  config.app_name = context.product_name;
  config.identifier = context.identifier;
  config.window = context.window;
  config.window_icon = context.window_icon;
  // The AssetSet is captured by value, but it holds only a table pointer and a view, so the
  // embedded data must outlive the shell.
  config.assets = [assets = context.assets](std::string_view path) { return serve_asset(assets, path); };
  config.script_hash = context.assets.script_hash;
  // The page's one theme is dark.
  config.dark_controls = true;
  // A null table denies every operation.
  config.allow_operation = [table = context.permissions](const OperationRequest& request) {
    return table != nullptr && operation_allowed(*table, request);
  };
  return config;
}

}  // namespace oxel
