// The routes served from files: the update feed's manifest and package, the speech model.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "standin/standin_server.h"

namespace oxel::standin {

namespace {

// Reads the whole file into the response body in binary mode. When no path is set or the file
// cannot be opened, it returns false and leaves the response untouched, and each caller then
// answers 404.
bool serve_file(const std::string& path, const char* content_type, httplib::Response& res) {
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) return false;
  res.set_content(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content_type);
  return true;
}

}  // namespace

// Swaps in the feed files under mutex_, so handlers on server threads see either the whole old set
// or the whole new set.
void StandinServer::set_update_feed(UpdateFeedFiles files) {
  std::lock_guard lock(mutex_);
  update_feed_ = std::move(files);
}

// Guarded by mutex_ like the feed files, and an empty path makes the model route answer 404.
void StandinServer::set_model_file(std::string path) {
  std::lock_guard lock(mutex_);
  model_file_ = std::move(path);
}

void StandinServer::install_update_routes(
    const std::function<std::function<void(const httplib::Request&, httplib::Response&)>(
        std::function<void(const httplib::Request&, httplib::Response&)>)>& route) {
  // Each call copies update_feed_ under the lock, so a request works on a snapshot and reads files
  // without holding mutex_.
  auto files = [this] {
    std::lock_guard lock(mutex_);
    return update_feed_;
  };
  server_->Get("/downloads/latest.json", route([files](const httplib::Request&, httplib::Response& res) {
                 if (!serve_file(files().manifest, "application/json", res)) res.status = 404;
               }));
  // The single path segment must equal the configured package's file name, so a package at
  // /out/app.zip is served only at /downloads/app.zip. Any other name, or no package at all, gets
  // 404.
  server_->Get(R"(/downloads/([^/]+))", route([files](const httplib::Request& req, httplib::Response& res) {
                 const UpdateFeedFiles feed = files();
                 const bool named = !feed.package.empty() &&
                                    std::filesystem::path(feed.package).filename() == req.matches[1].str();
                 if (!named || !serve_file(feed.package, "application/octet-stream", res)) res.status = 404;
               }));
  // The path is copied inside the inner scope, so the lock is released before the file is read.
  server_->Get("/models/ggml-small.bin", route([this](const httplib::Request&, httplib::Response& res) {
                 std::string file;
                 {
                   std::lock_guard lock(mutex_);
                   file = model_file_;
                 }
                 if (!serve_file(file, "application/octet-stream", res)) res.status = 404;
               }));
}

}  // namespace oxel::standin
