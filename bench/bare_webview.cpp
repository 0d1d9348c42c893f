// A bare GTK + WebKitGTK window that loads one page, with nothing of ours in it,
// and prints how long after the process started the page committed, finished
// loading and was first drawn. The baseline for the shell's own start-up.
//
//   bare_webview [--quit-after-load] [--scheme] <file or address>
//
// --scheme serves the file's folder through a custom scheme of this program's
// own (bare://localhost/<name>), the way the shell serves its page.
// --quit-after-load ends the program once the page has loaded and been drawn.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Milliseconds since the kernel started this process (10 ms resolution), so
// that the loading of the libraries counts too.
double ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const double start_ms = std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - start_ms;
}

const auto main_start = std::chrono::steady_clock::now();

double ms_since_main() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - main_start).count();
}

struct Run {
  bool quit_after_load = false;
  bool committed = false;
  bool finished = false;
  bool drawn = false;
  std::filesystem::path folder;  // served under bare://localhost/
};

void mark(const char* what) {
  std::printf("%s_ms=%.1f (since main: %.1f)\n", what, ms_since_process_start(), ms_since_main());
  std::fflush(stdout);
}

void maybe_quit(Run& run) {
  if (run.quit_after_load && run.finished && run.drawn) gtk_main_quit();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && !run.committed) {
    run.committed = true;
    mark("load_committed");
  }
  if (event == WEBKIT_LOAD_FINISHED && !run.finished) {
    run.finished = true;
    mark("load_finished");
    // A window that never draws (no compositor answer) does not keep us for ever.
    if (run.quit_after_load)
      g_timeout_add_seconds(
          5, [](gpointer) -> gboolean {
            std::puts("first_draw_ms=none");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    maybe_quit(run);
  }
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (run.committed && !run.drawn) {
    run.drawn = true;
    mark("first_draw");
    maybe_quit(run);
  }
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "bare_webview: %s: %s\n", uri, error->message);
  gtk_main_quit();
  return FALSE;
}

const char* mime_type(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "application/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& run = *static_cast<Run*>(data);
  const std::filesystem::path path = run.folder / std::string(webkit_uri_scheme_request_get_path(request)).substr(1);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, mime_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_type(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  bool scheme = false;
  const char* target = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quit-after-load") == 0) run.quit_after_load = true;
    else if (std::strcmp(argv[i], "--scheme") == 0) scheme = true;
    else target = argv[i];
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: bare_webview [--quit-after-load] [--scheme] <file or address>\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_webview: cannot open the display\n");
    return 1;
  }
  mark("gtk_ready");

  std::string uri = target;
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    const auto path = std::filesystem::absolute(target);
    if (scheme) {
      run.folder = path.parent_path();
      uri = "bare://localhost/" + path.filename().string();
    } else {
      gchar* file_uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      uri = file_uri;
      g_free(file_uri);
    }
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  if (scheme) webkit_web_context_register_uri_scheme(context, "bare", serve, &run, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &run);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), &run);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return run.finished ? 0 : 1;
}
