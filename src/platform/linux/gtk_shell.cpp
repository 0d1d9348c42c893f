// The desktop shell on GTK 3 and WebKitGTK 4.1. Everything that touches GTK runs
// on the thread that created the shell (the main thread); other threads post
// their work to it and, where they need an answer, wait for it a bounded time.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/debug_log.h"
#include "platform/linux/bridge.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/tray_backend.h"
#include "platform/program_file.h"
#include "platform/shell.h"

namespace oxel {

namespace {

using nlohmann::json;

// How long another thread waits for the main thread to carry out its request.
constexpr auto kMainThreadWait = std::chrono::seconds(5);
constexpr const char* kMessageHandler = "oxel";
// A page whose web process keeps dying is not reloaded for ever.
constexpr int kMaxReloads = 3;

using Job = std::function<void()>;

// A job on its way to the main thread. GLib hands it over under a lock of its
// own that ThreadSanitizer cannot see; the flag makes the hand-over visible to
// it, so that what the posting thread wrote before counts as seen by the job.
struct MainJob {
  explicit MainJob(Job j) : job(std::move(j)) { posted.store(true, std::memory_order_release); }
  Job job;
  std::atomic<bool> posted{false};
  void receive() const { (void)posted.load(std::memory_order_acquire); }
};

// Runs `job` on the main thread at a later turn of its loop. From any thread.
void post_to_main(Job job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<MainJob*>(data);
        posted->receive();
        try {
          posted->job();
        } catch (const std::exception& error) {
          debug_log(std::string("main-thread job failed: ") + error.what());
        } catch (...) {
          debug_log("main-thread job failed");
        }
        return G_SOURCE_REMOVE;
      },
      new MainJob(std::move(job)),
      [](gpointer data) {
        auto* posted = static_cast<MainJob*>(data);
        posted->receive();  // dropped unrun when the loop's context goes
        delete posted;
      });
}

struct LoopState {
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> looping{false};
  std::atomic<bool> finished{false};
  bool on_main() const { return std::this_thread::get_id() == main_thread; }
};

std::string unavailable_text(const LoopState& loop) {
  return loop.finished ? "the shell's event loop has stopped"
                       : "the shell's event loop did not answer within " +
                             std::to_string(std::chrono::seconds(kMainThreadWait).count()) + " s";
}

// `job` on the main thread: at once when called there, else posted and waited
// for (bounded). None when the main thread did not carry it out.
template <typename T>
std::optional<T> call_on_main(const LoopState& loop, std::function<T()> job) {
  if (loop.on_main()) return job();
  if (loop.finished) return std::nullopt;
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  post_to_main([promise, job = std::move(job)] { promise->set_value(job()); });
  if (answer.wait_for(kMainThreadWait) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::string closed_window_text(std::string_view label) { return "window " + std::string(label) + " is closed"; }

class Core;
struct PageWindow;

class GtkShellWindow final : public ShellWindow {
 public:
  GtkShellWindow(std::shared_ptr<const LoopState> loop, std::weak_ptr<PageWindow> page, std::string label)
      : loop_(std::move(loop)), page_(std::move(page)), label_(std::move(label)) {}

  Result<void> show() override { return apply([](GtkWidget* window) { gtk_widget_show(window); }); }
  Result<void> hide() override { return apply([](GtkWidget* window) { gtk_widget_hide(window); }); }
  Result<void> minimize() override {
    return apply([](GtkWidget* window) { gtk_window_iconify(GTK_WINDOW(window)); });
  }
  Result<void> set_focus() override {
    return apply([](GtkWidget* window) { gtk_window_present(GTK_WINDOW(window)); });
  }
  std::string label() const override { return label_; }

 private:
  Result<void> apply(void (*change)(GtkWidget*));

  std::shared_ptr<const LoopState> loop_;
  std::weak_ptr<PageWindow> page_;
  std::string label_;
};

// One window with its web view. The GTK pointers are the main thread's; the
// bridge's fields are guarded by the core's mutex and changed on the main
// thread only.
struct PageWindow : std::enable_shared_from_this<PageWindow> {
  Core* core = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<GtkShellWindow> handle;
  int reloads = 0;
  // Hidden by a close while a tray icon was on screen: brought back minimised
  // should the last icon go, so that the desktop still lists it.
  bool parked = false;
  // Counts the documents the view has shown: an answer meant for an earlier
  // document is not given to a later one, whose call ids start again at 1.
  std::uint64_t generation = 0;
  EventListeners listeners;
};

Result<void> GtkShellWindow::apply(void (*change)(GtkWidget*)) {
  auto done = call_on_main<Result<void>>(*loop_, [page = page_, label = label_, change]() -> Result<void> {
    const auto window = page.lock();
    if (!window || window->window == nullptr) return make_error(closed_window_text(label));
    change(window->window);
    return {};
  });
  if (!done) return make_error(unavailable_text(*loop_));
  return *done;
}

// On the main thread: evaluates `script` in the page, when it is still the
// document it was meant for.
void run_in_page(const std::weak_ptr<PageWindow>& page, std::uint64_t generation, const std::string& script) {
  const auto window = page.lock();
  if (!window || window->view == nullptr || window->generation != generation) return;
  webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Diagnostics: with OXEL_BRIDGE_TRACE naming a file when the shell is made,
// every answered call of the page appends "<name> answered" or "<name> refused".
// Never arguments or values: they can hold a password or a token. The file is
// opened as the debug log is, so nothing planted at its path takes the lines or
// holds the thread that answers, the main thread included.
std::string bridge_trace_path() {
  const char* path = std::getenv("OXEL_BRIDGE_TRACE");
  return path == nullptr ? std::string() : std::string(path);
}

void trace_call(const std::string& path, const std::string& name, bool answered) {
  if (path.empty()) return;
  (void)append_private_line(path, name + (answered ? " answered" : " refused"));
}

class BridgeResponder final : public Responder {
 public:
  BridgeResponder(std::weak_ptr<PageWindow> page, std::uint64_t generation, std::uint64_t id, std::string name,
                  std::string trace_path)
      : page_(std::move(page)),
        generation_(generation),
        id_(id),
        name_(std::move(name)),
        trace_path_(std::move(trace_path)) {}
  // A call dropped without an answer must not leave the page waiting for ever.
  ~BridgeResponder() override {
    if (claim(false)) deliver(reject_script(id_, name_ + " ended without an answer"));
  }

  void resolve(json value) override {
    if (claim(true)) deliver(resolve_script(id_, value));
  }
  void reject(std::string error) override {
    if (claim(false)) deliver(reject_script(id_, error));
  }
  void resolve_json_text(std::string json_text) override {
    auto script = resolve_text_script(id_, json_text);
    if (claim(script.has_value())) deliver(script ? std::move(*script) : reject_script(id_, "invalid answer: not JSON"));
  }

 private:
  bool claim(bool answered) {
    if (answered_.exchange(true)) return false;
    trace_call(trace_path_, name_, answered);
    return true;
  }
  void deliver(std::string script) {
    post_to_main([page = page_, generation = generation_, script = std::move(script)] {
      run_in_page(page, generation, script);
    });
  }

  std::weak_ptr<PageWindow> page_;
  std::uint64_t generation_;
  std::uint64_t id_;
  std::string name_;
  std::string trace_path_;
  std::atomic<bool> answered_{false};
};

// ---- Reading a call of the page ----

// Undefined, a string, or something else (which no call of our bridge sends).
using JsProperty = std::variant<std::monostate, std::string, bool>;

JsProperty read_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  JsProperty property;
  if (jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    property = size == 0 ? std::string() : std::string(data, size);
    g_bytes_unref(bytes);
  } else if (!jsc_value_is_undefined(value)) {
    property = true;
  }
  g_object_unref(value);
  return property;
}

std::string string_property(JSCValue* object, const char* name) {
  auto property = read_property(object, name);
  auto* text = std::get_if<std::string>(&property);
  return text ? std::move(*text) : std::string();
}

// The call's id: a positive whole number, else none (then it is not our bridge's
// call and there is nobody to answer).
std::optional<std::uint64_t> call_id(JSCValue* message) {
  JSCValue* value = jsc_value_object_get_property(message, "id");
  std::optional<std::uint64_t> id;
  if (jsc_value_is_number(value)) {
    const double number = jsc_value_to_double(value);
    if (number >= 1 && number <= 9007199254740992.0 && std::floor(number) == number)
      id = static_cast<std::uint64_t>(number);
  }
  g_object_unref(value);
  return id;
}

Result<json> call_arguments(JSCValue* message) {
  auto property = read_property(message, "args");
  if (std::holds_alternative<bool>(property)) return make_error(std::string(kArgumentsNotObjectText));
  auto* text = std::get_if<std::string>(&property);
  return decode_call_arguments(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// ---- The page's assets ----

void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& mime_type, std::string body,
                    const std::string* policy) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- The core: everything the loop's callbacks reach ----

class Core final : public EventSink, public std::enable_shared_from_this<Core> {
 public:
  Core(ShellConfig shell_config, WebKitWebContext* web_context, GdkPixbuf* window_icon,
       GtkApplication* session_application)
      : config(std::move(shell_config)),
        policy(page_security_policy(config.script_hash)),
        context(web_context),
        icon(window_icon),
        application(session_application) {}
  ~Core() override;

  const ShellConfig config;
  const std::string policy;
  const std::string trace_path = bridge_trace_path();
  const std::shared_ptr<LoopState> loop = std::make_shared<LoopState>();
  WebKitWebContext* const context;
  GdkPixbuf* const icon;
  // The program's claim on the session bus; none for a shell that runs alone.
  GtkApplication* const application;
  const std::unique_ptr<LinkOpener> opener = default_link_opener();
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  std::map<std::string, std::unique_ptr<LinuxTray>, std::less<>> trays;  // main thread

  void open_window(const WindowSettings& settings);
  std::shared_ptr<ShellWindow> window(std::string_view label);
  Result<void> emit(std::string_view event, json payload) override;

  void serve(WebKitURISchemeRequest* request);
  void on_call(PageWindow& page, JSCValue* message);
  void on_document(PageWindow& page);
  void forget(PageWindow& page);

  // Main thread: whether any tray icon is on screen now.
  bool tray_icon_shown() const;
  void tray_shown_changed();
  // A later start of the program asked for the window.
  void bring_forward();

 private:
  void run_command(PageWindow& page, std::string name, json args, const ResponderPtr& responder);
  void run_operation(PageWindow& page, const std::string& name, const json& args, const ResponderPtr& responder);

  std::mutex mutex_;
  std::vector<std::shared_ptr<PageWindow>> windows_;
};

Core::~Core() {
  if (application != nullptr) {
    g_signal_handlers_disconnect_by_data(application, this);
    g_object_unref(application);
  }
  trays.clear();
  std::vector<std::shared_ptr<PageWindow>> pages;
  {
    std::lock_guard lock(mutex_);
    pages = windows_;
  }
  for (const auto& page : pages)
    if (page->window != nullptr) gtk_widget_destroy(page->window);
  if (icon != nullptr) g_object_unref(icon);
  g_object_unref(context);
}

void Core::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (page_origin(uri) == kPageOrigin && path != nullptr) {
    try {
      asset = config.assets(path);
    } catch (const std::exception& error) {
      debug_log(std::string("asset ") + path + " failed: " + error.what());
      finish_request(request, 500, "text/plain", "asset failed", nullptr);
      return;
    }
  }
  if (!asset) {
    finish_request(request, 404, "text/plain", "not found", nullptr);
    return;
  }
  const bool html = asset->mime_type.starts_with("text/html");
  finish_request(request, 200, asset->mime_type, std::move(asset->body), html ? &policy : nullptr);
}

// Signal handlers; `data` is the PageWindow, whose handlers are disconnected
// before it goes.

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  page->core->on_call(*page, webkit_javascript_result_get_js_value(result));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) page->core->on_document(*page);
  if (event == WEBKIT_LOAD_FINISHED) page->reloads = 0;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  debug_log(std::string("page load failed: ") + uri + ": " + error->message);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  debug_log("the page's web process ended (reason " + std::to_string(static_cast<int>(reason)) + ")");
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && page->reloads++ < kMaxReloads) webkit_web_view_reload(view);
}

// Only our own pages are shown; every other address, and every new window, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const char* uri = "";
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (action != nullptr) uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && page_origin(uri) == kPageOrigin) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  debug_log(std::string(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window refused: "
                                                                                : "navigation refused: ") +
            uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  WindowEvent event{WindowEventKind::close_requested};
  event.tray_icon_shown = page->core->tray_icon_shown();
  if (page->core->window_event_handler) {
    const auto handle = page->handle;
    try {
      page->core->window_event_handler(*handle, event);
    } catch (const std::exception& error) {
      debug_log(std::string("window-event handler failed: ") + error.what());
    } catch (...) {
      debug_log("window-event handler failed");
    }
  }
  if (event.prevent_close && page->window != nullptr)
    page->parked = event.tray_icon_shown && !gtk_widget_get_visible(page->window);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* page = static_cast<PageWindow*>(data);
  page->core->forget(*page);
}

void Core::open_window(const WindowSettings& settings) {
  auto page = std::make_shared<PageWindow>();
  page->core = this;
  page->label = settings.label;
  page->handle = std::make_shared<GtkShellWindow>(loop, page, settings.label);

  page->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(page->content, script);
  webkit_user_script_unref(script);
  // Connected before the registration, so that no message comes before the handler.
  g_signal_connect(page->content, "script-message-received::oxel", G_CALLBACK(on_script_message), page.get());
  webkit_user_content_manager_register_script_message_handler(page->content, kMessageHandler);

  page->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", page->content, nullptr));
  if (const char* console = std::getenv("OXEL_WEB_CONSOLE"); console != nullptr && *console == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(page->view), TRUE);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), page.get());
  g_signal_connect(page->view, "create", G_CALLBACK(on_create), page.get());
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page.get());
  g_signal_connect(page->view, "load-failed", G_CALLBACK(on_load_failed), page.get());
  g_signal_connect(page->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), page.get());

  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(page->window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  // A window that cannot be resized takes the size its content asks for.
  if (!settings.resizable) gtk_widget_set_size_request(GTK_WIDGET(page->view), settings.width, settings.height);
  gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
  if (settings.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (icon != nullptr) gtk_window_set_icon(window, icon);
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  g_signal_connect(page->window, "delete-event", G_CALLBACK(on_delete), page.get());
  g_signal_connect(page->window, "destroy", G_CALLBACK(on_destroy), page.get());
  gtk_widget_show(GTK_WIDGET(page->view));

  {
    std::lock_guard lock(mutex_);
    windows_.push_back(page);
  }
  const std::string uri = std::string(kPageScheme) + "://" + std::string(kPageHost) + settings.page;
  webkit_web_view_load_uri(page->view, uri.c_str());
  if (settings.visible) gtk_widget_show(page->window);
}

std::shared_ptr<ShellWindow> Core::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& page : windows_)
    if (page->label == label) return page->handle;
  return nullptr;
}

void Core::forget(PageWindow& page) {
  std::shared_ptr<PageWindow> keep;
  {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() != &page) continue;
      keep = *it;
      windows_.erase(it);
      break;
    }
    page.listeners.clear();
    ++page.generation;
  }
  g_signal_handlers_disconnect_by_data(page.window, &page);
  g_signal_handlers_disconnect_by_data(page.view, &page);
  g_signal_handlers_disconnect_by_data(page.content, &page);
  webkit_user_content_manager_unregister_script_message_handler(page.content, kMessageHandler);
  g_object_unref(page.content);
  page.window = nullptr;
  page.view = nullptr;
  page.content = nullptr;
}

bool Core::tray_icon_shown() const {
  return std::any_of(trays.begin(), trays.end(), [](const auto& tray) { return tray.second->shown(); });
}

void Core::tray_shown_changed() {
  if (tray_icon_shown()) return;
  std::vector<std::shared_ptr<PageWindow>> pages;
  {
    std::lock_guard lock(mutex_);
    pages = windows_;
  }
  for (const auto& page : pages) {
    if (page->window == nullptr || !page->parked) continue;
    page->parked = false;
    if (gtk_widget_get_visible(page->window)) continue;
    // Mapped minimised: back in the task list, not in the pilot's way.
    gtk_window_iconify(GTK_WINDOW(page->window));
    gtk_widget_show(page->window);
  }
}

void Core::bring_forward() {
  const auto handle = window(config.window.label);
  if (!handle) return;
  (void)handle->show();
  (void)handle->set_focus();
}

void Core::on_document(PageWindow& page) {
  std::lock_guard lock(mutex_);
  ++page.generation;
  page.listeners.clear();
}

Result<void> Core::emit(std::string_view event, json payload) {
  struct Target {
    std::weak_ptr<PageWindow> page;
    std::uint64_t generation;
    std::vector<std::uint64_t> ids;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    if (windows_.empty()) return make_error("no window to send the event " + std::string(event) + " to");
    for (const auto& page : windows_) {
      auto ids = page->listeners.of(event);
      if (!ids.empty()) targets.push_back({page, page->generation, std::move(ids)});
    }
  }
  if (targets.empty()) return make_error("the page has no listener of the event " + std::string(event));
  for (auto& target : targets) {
    post_to_main([page = std::move(target.page), generation = target.generation,
                  script = emit_script(event, target.ids, payload)] { run_in_page(page, generation, script); });
  }
  return {};
}

void Core::on_call(PageWindow& page, JSCValue* message) {
  if (!jsc_value_is_object(message)) return;
  const auto id = call_id(message);
  if (!id) return;
  const std::string kind = string_property(message, "kind");
  std::string name = string_property(message, "name");
  auto responder = std::make_shared<BridgeResponder>(page.weak_from_this(), page.generation, *id, name, trace_path);
  auto args = call_arguments(message);
  if (!args) return responder->reject(args.message());
  if (kind == "command") return run_command(page, std::move(name), std::move(*args), responder);
  if (kind == "operation") return run_operation(page, name, *args, responder);
  responder->reject("unknown kind of call: " + kind);
}

void Core::run_command(PageWindow& page, std::string name, json args, const ResponderPtr& responder) {
  bool taken = false;
  if (command_handler) {
    try {
      taken = command_handler(CommandCall{page.label, name, std::move(args)}, responder);
    } catch (const std::exception& error) {
      return responder->reject("Command " + name + " failed: " + error.what());
    } catch (...) {
      return responder->reject("Command " + name + " failed");
    }
  }
  if (!taken) responder->reject(command_not_found_text(name));
}

void Core::run_operation(PageWindow& page, const std::string& name, const json& args,
                         const ResponderPtr& responder) {
  const char* uri = webkit_web_view_get_uri(page.view);
  const std::string origin = page_origin(uri != nullptr ? uri : "");
  const auto url = name == kOpenUrlOperation ? string_member(args, "url") : std::nullopt;
  OperationRequest request{name, page.label, origin, std::nullopt};
  if (url) request.url = *url;
  bool allowed = false;
  if (config.allow_operation) {
    try {
      allowed = config.allow_operation(request);
    } catch (const std::exception& error) {
      debug_log(std::string("operation check failed: ") + error.what());
    }
  }
  if (!allowed) return responder->reject(operation_refused_text(name, page.label));

  if (name == kListenOperation) {
    const auto event = string_member(args, "event");
    if (!event || event->empty()) return responder->reject("event:listen needs the name of an event");
    std::uint64_t listener = 0;
    {
      std::lock_guard lock(mutex_);
      listener = page.listeners.add(*event);
    }
    return responder->resolve(listener);
  }
  if (name == kUnlistenOperation) {
    const auto event = string_member(args, "event");
    const auto id = args.find("id");
    if (!event || id == args.end() || !id->is_number_unsigned())
      return responder->reject("event:unlisten needs the event's name and the listener's id");
    {
      std::lock_guard lock(mutex_);
      page.listeners.remove(*event, id->get<std::uint64_t>());
    }
    return responder->resolve(nullptr);
  }
  if (name == kOpenUrlOperation) {
    if (!url) return responder->reject("opener:open_url needs the address to open");
    auto opened = opener->open(*url);
    if (!opened) return responder->reject(opened.message());
    return responder->resolve(nullptr);
  }
  if (name == kRestartOperation) {
    // The restart an installed update makes; it returns only when it failed.
    auto program = running_program_path();
    auto restarted = program ? restart_program(*program) : Result<void>(program.error());
    return responder->reject(restarted.message());
  }
  responder->reject(operation_unsupported_text(name));
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  if (const auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) return core->serve(request);
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell is gone");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// ---- The shell ----

void leave_session(GtkApplication* application, const std::string& identifier);

class GtkDesktopShell final : public DesktopShell {
 public:
  explicit GtkDesktopShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GtkDesktopShell() override {
    core_->loop->finished = true;
    if (setup_source_ != 0) g_source_remove(setup_source_);
  }

  EventSink& events() override { return *core_; }
  LinkOpener& link_opener() override { return *core_->opener; }
  std::shared_ptr<ShellWindow> window(std::string_view label) override { return core_->window(label); }
  void set_command_handler(CommandHandler handler) override { core_->command_handler = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) override {
    core_->window_event_handler = std::move(handler);
  }

  int run(std::function<void(DesktopShell&)> setup) override;
  void exit(int status) override;
  void run_on_main(std::function<void()> job) override;
  Result<void> create_tray(TraySpec spec) override;
  bool set_tooltip(std::string_view id, std::string_view text) override;

 private:
  static gboolean start(gpointer data);

  std::shared_ptr<Core> core_;
  std::function<void(DesktopShell&)> setup_;
  guint setup_source_ = 0;
  bool ran_ = false;
  std::mutex exit_mutex_;
  std::optional<int> exit_status_;
};

gboolean GtkDesktopShell::start(gpointer data) {
  auto* shell = static_cast<GtkDesktopShell*>(data);
  shell->setup_source_ = 0;
  const auto setup = std::move(shell->setup_);
  if (!setup) return G_SOURCE_REMOVE;
  try {
    setup(*shell);
  } catch (const std::exception& error) {
    debug_log(std::string("shell set-up failed: ") + error.what());
  } catch (...) {
    debug_log("shell set-up failed");
  }
  return G_SOURCE_REMOVE;
}

int GtkDesktopShell::run(std::function<void(DesktopShell&)> setup) {
  if (ran_) {
    debug_log("the shell's event loop runs only once");
    return 1;
  }
  ran_ = true;
  core_->open_window(core_->config.window);
  setup_ = std::move(setup);
  setup_source_ = g_idle_add(&GtkDesktopShell::start, this);
  core_->loop->looping = true;
  gtk_main();
  core_->loop->looping = false;
  leave_session(core_->application, core_->config.identifier);
  core_->loop->finished = true;
  std::lock_guard lock(exit_mutex_);
  return exit_status_.value_or(0);
}

void GtkDesktopShell::exit(int status) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_status_) exit_status_ = status;
  }
  post_to_main([loop = core_->loop] {
    if (loop->looping) gtk_main_quit();
  });
}

void GtkDesktopShell::run_on_main(std::function<void()> job) {
  post_to_main([core = std::weak_ptr<Core>(core_), job = std::move(job)] {
    if (!core.expired() && job) job();
  });
}

Result<void> GtkDesktopShell::create_tray(TraySpec spec) {
  auto made = call_on_main<Result<void>>(
      *core_->loop, [core = std::weak_ptr<Core>(core_), spec = std::move(spec)]() -> Result<void> {
        const auto shell = core.lock();
        if (!shell) return make_error("the shell is gone");
        if (spec.id.empty()) return make_error("a tray icon needs an id");
        if (shell->trays.contains(spec.id)) return make_error("tray icon " + spec.id + " exists already");
        auto tray = create_linux_tray(
            spec, [](std::string_view line) { debug_log(line); },
            [core](bool) {
              if (const auto shell = core.lock()) shell->tray_shown_changed();
            });
        if (!tray) return tray.error();
        shell->trays.emplace(spec.id, std::move(*tray));
        return {};
      });
  if (!made) return make_error(unavailable_text(*core_->loop));
  return *made;
}

bool GtkDesktopShell::set_tooltip(std::string_view id, std::string_view text) {
  auto applied = call_on_main<bool>(
      *core_->loop, [core = std::weak_ptr<Core>(core_), id = std::string(id), text = std::string(text)] {
        const auto shell = core.lock();
        if (!shell) return false;
        const auto tray = shell->trays.find(id);
        if (tray == shell->trays.end()) return false;
        tray->second->set_tooltip(text);
        return true;
      });
  return applied.value_or(false);
}

// ---- Creation ----

std::string no_display_text() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') return std::string("cannot open the display ") + display;
  if (wayland != nullptr && *wayland != '\0') return std::string("cannot open the display ") + wayland;
  return "cannot open the display: DISPLAY is not set";
}

Result<GdkPixbuf*> window_icon(const RgbaImage& image) {
  if (image.width == 0 && image.height == 0 && image.rgba.empty()) return static_cast<GdkPixbuf*>(nullptr);
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      image.rgba.size() != expected) {
    return make_error("the window icon has " + std::to_string(image.rgba.size()) + " bytes for " +
                      std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels");
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

void name_program(const ShellConfig& config) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (g_get_prgname() == nullptr && !config.identifier.empty()) g_set_prgname(config.identifier.c_str());
    if (!config.app_name.empty()) g_set_application_name(config.app_name.c_str());
  });
}

// Checks the configuration and opens the display.
Result<void> open_desktop(const ShellConfig& config) {
  if (!config.assets) return make_error("the shell has no source for its page");
  if (config.window.label.empty()) return make_error("the window has no label");
  if (!config.window.page.starts_with('/')) return make_error("the window's page must be a path beginning with /");
  if (!config.script_hash.empty() && !is_csp_hash_source(config.script_hash))
    return make_error("the page's script hash is not of the form 'sha256-<Base64>'");
  name_program(config);
  if (!gtk_init_check(nullptr, nullptr)) return make_error(no_display_text());
  // WebKitGTK opens a select's list as a GTK popup, which ignores the page's colours.
  if (config.dark_controls)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return {};
}

// The shell on an open display; `application`, when given, is the session's
// claim and goes with the shell.
Result<std::unique_ptr<DesktopShell>> build_shell(ShellConfig config, GtkApplication* application) {
  auto icon = window_icon(config.window_icon);
  if (!icon) {
    if (application != nullptr) g_object_unref(application);
    return icon.error();
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  auto core = std::make_shared<Core>(std::move(config), context, *icon, application);
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_request,
                                         new std::weak_ptr<Core>(core),
                                         [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
  if (application != nullptr) {
    // Called on the loop's thread when a later start activates the running copy.
    g_signal_connect(application, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Core*>(data)->bring_forward(); }),
                     core.get());
  }
  return std::unique_ptr<DesktopShell>(std::make_unique<GtkDesktopShell>(std::move(core)));
}

std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// How long a later start waits for the running copy to take its activation.
constexpr int kActivateWaitMs = 5000;
// A running copy that ends while a later start asks it is asked again this often.
constexpr int kClaimAttempts = 3;

// The error of a call to a copy that has left the bus (or is leaving it).
bool owner_gone(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// GApplication's object path for `identifier`: "/" and its dots as slashes.
std::string application_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

enum class Activation { taken, owner_gone, failed };

// Asks the copy that owns the name to come forward, with the launcher's
// start-up id (for the focus), and waits for its answer, bounded: a copy that
// is busy takes it when it is free again.
Activation activate_owner(GtkApplication* application, const std::string& identifier, std::string& failure) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
  if (bus == nullptr) return Activation::owner_gone;
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    if (const char* startup = gdk_x11_display_get_startup_notification_id(display))
      g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, identifier.c_str(), application_path(identifier).c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateWaitMs, nullptr,
      &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return Activation::taken;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_error_free(error);
    return Activation::taken;
  }
  const bool gone = owner_gone(error);
  failure = take_message(error);
  return gone ? Activation::owner_gone : Activation::failed;
}

// The program's name on the session bus. The first start owns it and gets the
// application; a later one activates the owner (its window comes forward) and
// gets HandedOver. No session bus, or a claim that fails: none, and the program
// runs alone. An owner that ends meanwhile leaves the name to this start.
std::variant<GtkApplication*, HandedOver> claim_session(const std::string& identifier) {
  if (!g_application_id_is_valid(identifier.c_str())) {
    debug_log("the application identifier \"" + identifier + "\" cannot name the program on the session bus");
    return static_cast<GtkApplication*>(nullptr);
  }
  std::string failure;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    GtkApplication* application = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
      // Registering with a running copy reads its actions: it may end meanwhile.
      const bool gone = owner_gone(error);
      failure = take_message(error);
      g_object_unref(application);
      if (gone) continue;
      break;
    }
    if (!g_application_get_is_remote(G_APPLICATION(application))) return application;
    const Activation activation = activate_owner(application, identifier, failure);
    g_object_unref(application);
    if (activation == Activation::taken) return HandedOver{};
    if (activation == Activation::failed) break;
  }
  debug_log("the program cannot claim its name on the session bus, it runs without: " + failure);
  return static_cast<GtkApplication*>(nullptr);
}

// Gives the name up for the next start while this copy ends.
void leave_session(GtkApplication* application, const std::string& identifier) {
  GDBusConnection* bus =
      application != nullptr ? g_application_get_dbus_connection(G_APPLICATION(application)) : nullptr;
  if (bus == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", identifier.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kActivateWaitMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

Result<std::unique_ptr<DesktopShell>> create_desktop_shell(ShellConfig config) {
  if (auto opened = open_desktop(config); !opened) return opened.error();
  return build_shell(std::move(config), nullptr);
}

Result<ShellStart> start_desktop_shell(ShellConfig config) {
  if (auto opened = open_desktop(config); !opened) return opened.error();
  auto claim = claim_session(config.identifier);
  if (std::holds_alternative<HandedOver>(claim)) return ShellStart(HandedOver{});
  auto shell = build_shell(std::move(config), std::get<GtkApplication*>(claim));
  if (!shell) return shell.error();
  return ShellStart(std::move(*shell));
}

}  // namespace oxel
