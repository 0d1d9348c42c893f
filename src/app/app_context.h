#pragma once
// The application context: the fixed value the desktop shell is built from
// (identity, the one window, the images, the update feed, the embedded page and
// the page's permission table).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/permissions.h"
#include "app/updates.h"
#include "platform/shell.h"

namespace oxel {

inline constexpr std::string_view kProductName = "OXEL";
inline constexpr std::string_view kPackageDescription = "OXEL — Quarnel";
inline constexpr std::string_view kPackageShortName = "oxel";
inline constexpr std::string_view TRAY_TOOLTIP = "OXEL — Quarnel";

struct PageAsset {
  std::string_view compressed;  // brotli
  std::size_t size = 0;         // when decompressed
};

// The embedded page: request path -> brotli-compressed bytes, and the one
// script-source hash of its script ("'sha256-<Base64>'").
struct AssetSet {
  const std::unordered_map<std::string_view, PageAsset>* table = nullptr;
  std::string_view script_hash;
};

// The page built into this program (generated at build time).
AssetSet embedded_assets();

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string description;
  std::string short_name;
  WindowSettings window;
  RgbaImage window_icon;
  RgbaImage tray_image;
  UpdaterSettings updater;
  bool update_dialog = false;
  AssetSet assets;
  const PermissionTable* permissions = nullptr;
};

// No side effect; called once at start-up.
AppContext build_app_context(const AssetSet& assets);

// One asset of the set, decompressed, with its MIME type; none for an unknown
// path or bytes that do not decompress.
std::optional<Asset> serve_asset(const AssetSet& assets, std::string_view path);

// The MIME type by the path's extension ("text/html", "application/javascript"...).
std::string_view mime_type_for(std::string_view path);

// The shell's configuration from the context: window, icon, asset server,
// script hash and the permission check.
ShellConfig shell_config(const AppContext& context);

}  // namespace oxel
