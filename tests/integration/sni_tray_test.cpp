// The tray icon on a private session bus, shown by a StatusNotifierWatcher of the
// test's own and read back with `gdbus`, and its XEmbed stand-in under Xvfb,
// docked in a tray manager of the test's own. Everything of GLib and GTK runs
// on the test's main thread, which pumps the main context while it waits.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/tray_backend.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/sni_watcher_interface.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

// Last: Xlib defines macros such as None and True.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Under the leak checker: fontconfig, which GTK loads for the XEmbed icon, keeps
// its font cache until the process ends and never frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace oxel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToggleText = "\u25B6 D\u00E9marrer l'\u00E9coute";
constexpr const char* kNoWatcherLine =
    "tray: no StatusNotifierWatcher on the session bus, offering an XEmbed icon";
constexpr const char* kWatcherTookOverLine =
    "tray: a StatusNotifierWatcher shows the item, the XEmbed icon is removed";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Variant parsed(const std::string& text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    ADD_FAILURE() << "not a GVariant text: " << text << " (" << error->message << ")";
    g_error_free(error);
    return nullptr;
  }
  return Variant(g_variant_ref_sink(value));
}

std::string printed(GVariant* value) {
  gchar* text = g_variant_print(value, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

// Reads what has come to the test's X clients; set once there is a display.
std::function<void()> read_x_events;

// Iterates the main context until `condition` holds or `bound` has passed. A tick
// source wakes the blocking iteration so that the deadline is kept.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const guint tick = g_timeout_add(
      5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto holds = [&] {
    if (read_x_events) read_x_events();
    return condition();
  };
  bool held = holds();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = holds();
  }
  g_source_remove(tick);
  return held;
}

// Runs a command while the main context keeps answering the bus: the tray lives on
// this thread, and the command may be talking to it.
std::optional<std::string> run_pumping(const std::vector<std::string>& argv) {
  std::string output;
  auto job = std::async(std::launch::async, [&] { return test::run_command(argv, &output, {}, 20s); });
  if (!pump_until([&] { return job.wait_for(0s) == std::future_status::ready; }, 30s)) return std::nullopt;
  if (job.get() != 0) {
    ADD_FAILURE() << argv[0] << " failed: " << output;
    return std::nullopt;
  }
  return output;
}

// `gdbus call` in a separate process; its answer parsed back into a value.
Variant gdbus_call(const std::string& address, const std::string& dest, const std::string& path,
                   const std::string& method, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"gdbus",         "call", "--address", address, "--dest", dest,
                                   "--object-path", path,   "--method",  method,  "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto output = run_pumping(argv);
  return output ? parsed(*output) : nullptr;
}

// The names on the bus that a tray of this process owns.
std::vector<std::string> tray_names(const std::string& address) {
  const Variant names =
      gdbus_call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
  std::vector<std::string> found;
  if (!names) return found;
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  GVariant* list = g_variant_get_child_value(names.get(), 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* name = g_variant_get_child_value(list, i);
    const std::string text = g_variant_get_string(name, nullptr);
    if (text.rfind(prefix, 0) == 0) found.push_back(text);
    g_variant_unref(name);
  }
  g_variant_unref(list);
  return found;
}

// ---- A StatusNotifierWatcher: owns the name, records what registers, counts NewToolTip ----
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "watcher cannot connect: " << error->message;
      g_error_free(error);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(test::kWatcherIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &TestWatcher::on_method, &TestWatcher::on_get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    tooltip_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            gpointer self) { ++static_cast<TestWatcher*>(self)->new_tooltips; },
        this, nullptr);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TestWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    EXPECT_TRUE(pump_until([&] { return owned_; })) << "the watcher did not get its name";
  }

  ~TestWatcher() {
    if (connection_ == nullptr) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_signal_unsubscribe(connection_, tooltip_subscription_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }

  // How RegisterStatusNotifierItem is answered: at once, with an error, or
  // when the test says (`held`).
  enum class Answer { accept, refuse, hold };
  Answer answer = Answer::accept;
  std::vector<GDBusMethodInvocation*> held;

  std::vector<std::string> items;  // the services that asked to register, in order
  int new_tooltips = 0;

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->items.emplace_back(service);
      if (self->answer == Answer::hold) return self->held.push_back(invocation);
      if (self->answer == Answer::refuse)
        return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                          "no room");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    const std::string_view property = name;
    if (property == "RegisteredStatusNotifierItems") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (const auto& item : self->items) g_variant_builder_add(&builder, "s", item.c_str());
      return g_variant_builder_end(&builder);
    }
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  guint tooltip_subscription_ = 0;
  bool owned_ = false;
};

// ---- An XEmbed tray manager on the X display: takes the tray selection, records dock requests ----
// One for the process: the X server hands a later client the window ids of an
// earlier one, and GDK would take a new manager window for the old one it knew.

class TestTrayManager {
 public:
  explicit TestTrayManager(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 32, 32, 0, 0, 0);
    // As a tray's socket does: the icon's own requests to move or resize come
    // here, and the tray keeps the size it gives.
    XSelectInput(display_, window_, SubstructureRedirectMask);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    // Icons made before the manager learn of it from this broadcast.
    send_message(root, "MANAGER", {CurrentTime, static_cast<long>(selection), static_cast<long>(window_)},
                 StructureNotifyMask);
    XSync(display_, False);
    ready_ = XGetSelectionOwner(display_, selection) == window_;
  }
  ~TestTrayManager() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  TestTrayManager(const TestTrayManager&) = delete;
  TestTrayManager& operator=(const TestTrayManager&) = delete;

  bool ready() const { return ready_; }

  // Reads the events that have come; call it from a pump condition.
  void read_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
          event.xclient.data.l[1] == 0) {
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        docked.push_back(icon);
        XSelectInput(display_, icon, StructureNotifyMask);
      } else if (event.type == ConfigureRequest) {
        keep_size(event.xconfigurerequest.window);
      } else if (event.type == MapRequest) {
        XMapWindow(display_, event.xmaprequest.window);
      } else if (event.type == DestroyNotify &&
                 std::find(docked.begin(), docked.end(), event.xdestroywindow.window) != docked.end()) {
        destroyed.push_back(event.xdestroywindow.window);
      }
    }
  }

  // Starts a new record: what came before belongs to another case.
  void forget() {
    read_events();
    docked.clear();
    destroyed.clear();
  }

  // Takes the icon in as a tray does (XEmbed): reparented into the manager's
  // window, 32 x 32 at the screen's top left corner, mapped. In the save set, as
  // trays do: the icon's window goes back to the root when the manager ends.
  void embed(Window icon) {
    XAddToSaveSet(display_, icon);
    XReparentWindow(display_, icon, window_, 0, 0);
    keep_size(icon);
    XMapWindow(display_, window_);
    XMapWindow(display_, icon);
    send_message(icon, "_XEMBED",
                 {CurrentTime, 0 /* XEMBED_EMBEDDED_NOTIFY */, 0, static_cast<long>(window_)}, NoEventMask);
    XSync(display_, False);
  }

  void send_message(Window to, const char* type, std::initializer_list<long> data, long mask) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = to;
    message.xclient.message_type = XInternAtom(display_, type, False);
    message.xclient.format = 32;
    std::copy(data.begin(), data.end(), message.xclient.data.l);
    XSendEvent(display_, to, False, mask, &message);
  }

  // 32 x 32 at the manager's corner, and the icon told so.
  void keep_size(Window icon) {
    XMoveResizeWindow(display_, icon, 0, 0, 32, 32);
    XEvent configure{};
    configure.xconfigure.type = ConfigureNotify;
    configure.xconfigure.event = icon;
    configure.xconfigure.window = icon;
    configure.xconfigure.width = 32;
    configure.xconfigure.height = 32;
    XSendEvent(display_, icon, False, StructureNotifyMask, &configure);
    XFlush(display_);
  }

  // The colour of the screen at (x, y), as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display_, 0, x, y, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }

  void press(KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XFlush(display_);
  }

  std::vector<Window> docked;     // icon windows that asked to dock, in order
  std::vector<Window> destroyed;  // docked icon windows that went away

 private:
  Display* display_;
  Window window_ = 0;
  Atom opcode_ = 0;
  bool ready_ = false;
};

// ---- The fixture: one Xvfb and GTK for the process, a fresh bus for each case ----

RgbaImage tray_image() {
  RgbaImage image{32, 32, {}};
  for (int i = 0; i < 32 * 32; ++i) image.rgba.insert(image.rgba.end(), {0x38, 0xBD, 0xF8, 0xFF});
  return image;
}

class TrayRecorder {
 public:
  TraySpec spec() {
    TraySpec spec;
    spec.id = "main";
    spec.icon = tray_image();
    spec.tooltip = "OXEL \u2014 Quarnel";
    spec.menu = {{"toggle", kToggleText}, {"", "", true}, {"show", "Ouvrir OXEL"}, {"quit", "Quitter"}};
    spec.on_menu = [this](std::string_view id) {
      clicks.emplace_back(id);
      on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread_;
    };
    return spec;
  }
  std::function<void(std::string_view)> log() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  bool logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::vector<std::string> clicks;
  bool on_main_thread = true;
  std::vector<std::string> lines;

 private:
  std::thread::id main_thread_ = std::this_thread::get_id();
};

test::Xvfb* display_server = nullptr;
TestTrayManager* tray_manager = nullptr;
std::string setup_error;  // why the suite's set-up failed

class SniTrayTest : public ::testing::Test {
 protected:
  // No fatal assertion here: gtest would report the suite's tests as skipped.
  static void SetUpTestSuite() {
    for (const char* program : {"dbus-daemon", "dbus-send", "gdbus", "Xvfb"})
      if (!test::have_program(program)) return void(setup_error = std::string(program) + " is missing: run scripts/setup");
    if (display_server != nullptr) return;
    display_server = new test::Xvfb;  // lives as long as the process, as GTK's display does
    if (!display_server->start()) return void(setup_error = "Xvfb did not start");
    setenv("DISPLAY", display_server->display.c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) return void(setup_error = "GTK cannot open " + display_server->display);
    g_set_application_name("OXEL");  // as the shell does from its configuration
    tray_manager = new TestTrayManager(display_server->display);
    if (!tray_manager->ready()) return void(setup_error = "the test tray manager did not get the tray selection");
    read_x_events = [] { tray_manager->read_events(); };
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error.empty()) << setup_error;
    ASSERT_NE(tray_manager, nullptr);
    tray_manager->forget();
    bus_.emplace();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }

  void TearDown() override {
    tray_.reset();
    // What the tray left queued runs now, so its last references to this case's bus go.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void create_tray(std::function<void(bool)> on_shown = {}) {
    auto tray = create_linux_tray(recorder_.spec(), recorder_.log(), std::move(on_shown));
    ASSERT_TRUE(tray) << tray.message();
    tray_ = std::move(*tray);
  }

  std::string address() const { return bus_->address(); }

  Variant item_property(const std::string& service, const std::string& name) {
    const Variant reply =
        gdbus_call(address(), service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                   {"org.kde.StatusNotifierItem", name});
    if (!reply) return nullptr;
    // (<value>,)
    GVariant* boxed = g_variant_get_child_value(reply.get(), 0);
    Variant value(g_variant_get_variant(boxed));
    g_variant_unref(boxed);
    return value;
  }

  std::optional<test::SessionBus> bus_;
  TrayRecorder recorder_;
  std::unique_ptr<LinuxTray> tray_;
};

TEST_F(SniTrayTest, RegistersWithTheWatcherAndShowsTheImageTooltipAndMenuPath) {
  TestWatcher watcher(address());
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << "no registration reached the watcher";
  ASSERT_EQ(watcher.items.size(), 1u);
  const std::string service = watcher.items[0];
  EXPECT_TRUE(std::regex_match(
      service, std::regex("org\\.kde\\.StatusNotifierItem-" + std::to_string(getpid()) + "-[1-9][0-9]*")))
      << service;
  EXPECT_TRUE(bus_->name_has_owner(service));

  struct Case {
    const char* property;
    const char* value;  // GVariant text
  };
  const Case cases[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'main'"},
      {"Title", "'OXEL'"},
      {"Status", "'Active'"},
      {"IconName", "''"},
      {"ItemIsMenu", "true"},
      {"Menu", "objectpath '/MenuBar'"},
      {"ToolTip", "('', @a(iiay) [], 'OXEL \u2014 Quarnel', '')"},
  };
  for (const auto& c : cases) {
    const Variant value = item_property(service, c.property);
    ASSERT_TRUE(value) << c.property;
    const Variant expected = parsed(c.value);
    EXPECT_TRUE(g_variant_equal(value.get(), expected.get()))
        << c.property << " is " << printed(value.get()) << ", expected " << c.value;
  }

  // One 32 x 32 image, each pixel the bytes A R G B of opaque #38BDF8.
  const Variant pixmaps = item_property(service, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_TRUE(g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)"))) << printed(pixmaps.get());
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 32 * 32; ++i) expected.insert(expected.end(), {0xFF, 0x38, 0xBD, 0xF8});
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), expected);
  g_variant_unref(bytes);

  EXPECT_TRUE(recorder_.lines.empty()) << recorder_.lines.front();
  EXPECT_TRUE(tray_manager->docked.empty()) << "an XEmbed icon beside the item";
}

TEST_F(SniTrayTest, MenuLayoutIsTheEntriesInOrderAndClicksReachTheHandlerOnTheMainThread) {
  TestWatcher watcher(address());
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }));
  const std::string service = watcher.items[0];

  const Variant layout =
      gdbus_call(address(), service, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "@as []"});
  ASSERT_TRUE(layout);
  // (revision, (0, {root properties}, [<(id, {properties}, [children])>, ...]))
  GVariant* root = g_variant_get_child_value(layout.get(), 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 4u) << printed(layout.get());

  struct Expected {
    const char* label;  // none for the separator
    const char* click;
  };
  const Expected expected[] = {
      {kToggleText, "toggle"}, {nullptr, nullptr}, {"Ouvrir OXEL", "show"}, {"Quitter", "quit"}};
  std::vector<std::int32_t> ids;
  for (gsize i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    gboolean enabled = TRUE;
    g_variant_dict_lookup(&dict, "type", "&s", &type);
    g_variant_dict_lookup(&dict, "label", "&s", &label);
    g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
    if (expected[i].label == nullptr) {
      EXPECT_STREQ(type, "separator");
      EXPECT_EQ(label, nullptr);
    } else {
      EXPECT_TRUE(type == nullptr || std::string_view(type) == "standard") << type;
      EXPECT_STREQ(label, expected[i].label);
      EXPECT_TRUE(enabled);
      EXPECT_FALSE(g_variant_dict_contains(&dict, "shortcut")) << "no accelerator";
      EXPECT_FALSE(g_variant_dict_contains(&dict, "children-display")) << "no submenu";
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(child);
    ids.push_back(id);
  }
  g_variant_unref(children);
  g_variant_unref(root);

  const auto click = [&](std::int32_t id) {
    return gdbus_call(address(), service, "/MenuBar", "com.canonical.dbusmenu.Event",
                      {std::to_string(id), "clicked", "<0>", "0"}) != nullptr;
  };
  // A click on the separator is no click; the next real one comes through alone.
  click(ids[1]);
  std::vector<std::string> want;
  for (gsize i = 0; i < 4; ++i) {
    if (expected[i].click == nullptr) continue;
    ASSERT_TRUE(click(ids[i]));
    want.emplace_back(expected[i].click);
    ASSERT_TRUE(pump_until([&] { return recorder_.clicks.size() >= want.size(); })) << expected[i].click;
  }
  EXPECT_EQ(recorder_.clicks, want);
  EXPECT_TRUE(recorder_.on_main_thread);
}

TEST_F(SniTrayTest, SetTooltipChangesTheToolTipAndSignalsIt) {
  TestWatcher watcher(address());
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }));
  const std::string service = watcher.items[0];

  int signals = 0;
  for (const char* text : {"OXEL \u2014 En \u00E9coute...", "OXEL \u2014 En veille"}) {
    SCOPED_TRACE(text);
    tray_->set_tooltip(text);
    ++signals;
    EXPECT_TRUE(pump_until([&] { return watcher.new_tooltips >= signals; })) << "no NewToolTip";
    const Variant tooltip = item_property(service, "ToolTip");
    ASSERT_TRUE(tooltip);
    const gchar* title = nullptr;
    g_variant_get_child(tooltip.get(), 2, "&s", &title);
    EXPECT_STREQ(title, text);
  }
  EXPECT_EQ(watcher.new_tooltips, 2);
}

TEST_F(SniTrayTest, WithoutAWatcherAnXEmbedIconStandsInUntilOneComes) {
  TestTrayManager& manager = *tray_manager;
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return recorder_.logged(kNoWatcherLine) && !manager.docked.empty(); }))
      << "lines: " << recorder_.lines.size() << ", dock requests: " << manager.docked.size();
  EXPECT_EQ(recorder_.lines, std::vector<std::string>{kNoWatcherLine});
  tray_->set_tooltip("OXEL \u2014 En veille");  // goes to the XEmbed icon

  // The item stays on the bus, so a watcher that comes later shows it, and the
  // XEmbed icon goes away.
  const auto names = tray_names(address());
  ASSERT_EQ(names.size(), 1u);
  {
    TestWatcher watcher(address());
    ASSERT_TRUE(pump_until([&] { return !watcher.items.empty() && !manager.destroyed.empty(); }))
        << "registrations: " << watcher.items.size() << ", icons gone: " << manager.destroyed.size();
    EXPECT_EQ(watcher.items, names);
    EXPECT_EQ(manager.destroyed, manager.docked);
    EXPECT_EQ(recorder_.lines, (std::vector<std::string>{kNoWatcherLine, kWatcherTookOverLine}));
  }

  // The watcher leaves: the XEmbed icon again.
  ASSERT_TRUE(pump_until([&] { return manager.docked.size() == 2; }));
  EXPECT_EQ(recorder_.lines,
            (std::vector<std::string>{kNoWatcherLine, kWatcherTookOverLine, kNoWatcherLine}));
}

// On screen is what someone shows: a watcher holding the item, or a tray manager
// that embedded the XEmbed icon; an icon only offered is not. Each change is told
// once, as it happens.
TEST_F(SniTrayTest, ShownFollowsWhateverShowsTheIcon) {
  TestTrayManager& manager = *tray_manager;
  std::vector<bool> told;
  ASSERT_NO_FATAL_FAILURE(create_tray([&](bool shown) { told.push_back(shown); }));
  ASSERT_TRUE(pump_until([&] { return recorder_.logged(kNoWatcherLine) && !manager.docked.empty(); }));
  EXPECT_FALSE(tray_->shown()) << "offered, and nobody took it in";
  EXPECT_EQ(told, std::vector<bool>{});

  manager.embed(manager.docked[0]);
  ASSERT_TRUE(pump_until([&] { return tray_->shown(); })) << "embedded, and not shown";
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_TRUE(recorder_.logged("tray: a tray manager shows the XEmbed icon"));
  {
    // The item takes over from the icon: still shown, nothing new to tell.
    TestWatcher watcher(address());
    ASSERT_TRUE(pump_until([&] { return !manager.destroyed.empty(); }));
    EXPECT_TRUE(tray_->shown());
    EXPECT_EQ(told, std::vector<bool>{true});
  }
  // The watcher leaves and the new icon is only offered.
  ASSERT_TRUE(pump_until([&] { return manager.docked.size() == 2; }));
  EXPECT_FALSE(tray_->shown());
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

TEST_F(SniTrayTest, AWatcherThatHoldsTheItemShowsItUntilItLeaves) {
  std::vector<bool> told;
  std::optional<TestWatcher> watcher(std::in_place, address());
  ASSERT_NO_FATAL_FAILURE(create_tray([&](bool shown) { told.push_back(shown); }));
  ASSERT_TRUE(pump_until([&] { return tray_->shown(); })) << "held, and not shown";
  EXPECT_EQ(watcher->items.size(), 1u);
  EXPECT_EQ(told, std::vector<bool>{true});
  watcher.reset();
  ASSERT_TRUE(pump_until([&] { return !tray_->shown(); })) << "shown with no watcher";
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

// The toplevels GTK shows in this process, of one kind.
template <typename Pick>
GtkWidget* shown_toplevel(Pick pick) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* at = toplevels; at != nullptr && found == nullptr; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    if (gtk_widget_get_mapped(widget) && pick(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

GtkWidget* shown_menu() {
  return shown_toplevel([](GtkWidget* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child != nullptr && GTK_IS_MENU(child);
  });
}

TEST_F(SniTrayTest, TheXEmbedIconShowsTheImageTheTooltipAndTheMenu) {
  TestTrayManager& manager = *tray_manager;
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !manager.docked.empty(); }));
  manager.embed(manager.docked[0]);
  EXPECT_TRUE(pump_until([&] { return manager.pixel(16, 16) == 0x38BDF8; }))
      << std::hex << "the icon shows 0x" << manager.pixel(16, 16);

  tray_->set_tooltip("OXEL \u2014 En \u00E9coute...");
  GtkWidget* icon = shown_toplevel([](GtkWidget* window) { return GTK_IS_PLUG(window); });
  ASSERT_NE(icon, nullptr);
  gchar* tooltip = gtk_widget_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, "OXEL \u2014 En \u00E9coute...");
  g_free(tooltip);

  // Open the menu with a click, walk down to the item (the separator is passed
  // over) and take it.
  struct Case {
    int downs;
    const char* id;
  };
  const Case cases[] = {{1, "toggle"}, {2, "show"}, {3, "quit"}};
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    manager.click(16, 16);
    ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; })) << "no menu";
    for (int i = 0; i < c.downs; ++i) manager.press(XK_Down);
    manager.press(XK_Return);
    want.emplace_back(c.id);
    ASSERT_TRUE(
        pump_until([&] { return recorder_.clicks.size() == want.size() && shown_menu() == nullptr; }));
  }
  EXPECT_EQ(recorder_.clicks, want);
  EXPECT_TRUE(recorder_.on_main_thread);
}

TEST_F(SniTrayTest, AWatcherThatRefusesTheItemLeavesTheXEmbedIcon) {
  TestWatcher watcher(address());
  watcher.answer = TestWatcher::Answer::refuse;
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !recorder_.lines.empty() && !tray_manager->docked.empty(); }));
  EXPECT_EQ(recorder_.lines,
            std::vector<std::string>{"tray: the StatusNotifierWatcher refused the item "
                                     "(GDBus.Error:org.freedesktop.DBus.Error.Failed: no room), "
                                     "offering an XEmbed icon"});
}

TEST_F(SniTrayTest, ARegistrationAnsweredAfterTheTrayIsGoneTouchesNothing) {
  TestWatcher watcher(address());
  watcher.answer = TestWatcher::Answer::hold;
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !watcher.held.empty(); }));
  tray_.reset();
  g_dbus_method_invocation_return_value(watcher.held[0], nullptr);
  // The answer is read before the answer to a call made after it; then the main
  // context runs what the answer queued (under the sanitizers, a use of the freed
  // tray would show here).
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_object_unref(bus);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(recorder_.lines.empty());
}

TEST_F(SniTrayTest, LosingTheBusLeavesTheXEmbedIconAndTheProcessRunning) {
  TestTrayManager& manager = *tray_manager;
  {
    TestWatcher watcher(address());
    ASSERT_NO_FATAL_FAILURE(create_tray());
    ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }));
    bus_->stop(SIGKILL);
    ASSERT_TRUE(pump_until([&] { return !recorder_.lines.empty() && !manager.docked.empty(); }));
  }
  EXPECT_EQ(recorder_.lines, std::vector<std::string>{"tray: the session bus closed, offering an XEmbed icon"});
  tray_->set_tooltip("OXEL \u2014 En veille");
}

TEST_F(SniTrayTest, LosingTheBusWhileOnTheXEmbedIconKeepsThatIcon) {
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return recorder_.logged(kNoWatcherLine) && !tray_manager->docked.empty(); }));
  bus_->stop(SIGKILL);
  ASSERT_TRUE(pump_until([&] { return recorder_.lines.size() == 2; }));
  EXPECT_EQ(recorder_.lines, (std::vector<std::string>{kNoWatcherLine, "tray: the session bus closed"}));
  EXPECT_EQ(tray_manager->docked.size(), 1u);
  EXPECT_TRUE(tray_manager->destroyed.empty());
}

TEST_F(SniTrayTest, WithNoSessionBusTheXEmbedIconIsUsed) {
  test::TempDir dir;
  setenv("DBUS_SESSION_BUS_ADDRESS", test::unreachable_bus_address(dir).c_str(), 1);
  TestTrayManager& manager = *tray_manager;
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !manager.docked.empty(); }));
  ASSERT_EQ(recorder_.lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(recorder_.lines[0], std::regex("tray: no session bus \\(.+\\), offering an XEmbed icon")))
      << recorder_.lines[0];
}

TEST_F(SniTrayTest, DestroyingTheTrayTakesItOffTheBus) {
  TestWatcher watcher(address());
  ASSERT_NO_FATAL_FAILURE(create_tray());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }));
  const std::string service = watcher.items[0];
  tray_.reset();
  EXPECT_TRUE(test::wait_until([&] { return !bus_->name_has_owner(service); }, 10s, 20ms));
}

TEST_F(SniTrayTest, ASecondTrayOfTheProcessFallsBackToXEmbed) {
  TestWatcher watcher(address());
  TestTrayManager& manager = *tray_manager;
  ASSERT_NO_FATAL_FAILURE(create_tray());
  TrayRecorder second_recorder;
  auto second = create_linux_tray(second_recorder.spec(), second_recorder.log());
  ASSERT_TRUE(second) << second.message();
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty() && !manager.docked.empty(); }));
  EXPECT_EQ(watcher.items.size(), 1u);
  EXPECT_TRUE(recorder_.lines.empty());
  ASSERT_EQ(second_recorder.lines.size(), 1u);
  EXPECT_EQ(second_recorder.lines[0].rfind("tray: the StatusNotifierItem object cannot be exported (", 0), 0u)
      << second_recorder.lines[0];
}

TEST_F(SniTrayTest, ASpecThatCannotBeShownIsRefusedAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void(TraySpec&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"short image", [](TraySpec& s) { s.icon.rgba.pop_back(); },
       "the tray image 32x32 needs 4096 bytes of RGBA, it has 4095"},
      {"nameless item", [](TraySpec& s) { s.menu[2].id.clear(); },
       "the tray menu item \"Ouvrir OXEL\" has no id"},
  };
  for (const auto& c : cases) {
    auto spec = recorder_.spec();
    c.spoil(spec);
    const auto tray = create_linux_tray(std::move(spec), recorder_.log());
    ASSERT_FALSE(tray) << c.what;
    EXPECT_EQ(tray.message(), c.message);
  }
  EXPECT_TRUE(tray_names(address()).empty());
  EXPECT_TRUE(recorder_.lines.empty());
}

// ---- Without a display: these cases need a process in which GTK has opened none
// (ctest runs each case in a process of its own). ----

class SniTrayWithoutDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK has a display open in this process";
    unsetenv("DISPLAY");
  }
  TrayRecorder recorder_;
};

TEST_F(SniTrayWithoutDisplayTest, NoBusAndNoDisplayIsAClearError) {
  test::TempDir dir;
  setenv("DBUS_SESSION_BUS_ADDRESS", test::unreachable_bus_address(dir).c_str(), 1);
  const auto tray = create_linux_tray(recorder_.spec(), recorder_.log());
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.message(), "the tray icon cannot be shown: there is no session bus and no X display");
  EXPECT_FALSE(tray.error().cause.empty());
}

TEST_F(SniTrayWithoutDisplayTest, ABusWithoutWatcherWaitsForOne) {
  test::SessionBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto tray = create_linux_tray(recorder_.spec(), recorder_.log());
  ASSERT_TRUE(tray) << tray.message();
  const std::string line =
      "tray: no StatusNotifierWatcher on the session bus; there is no X display for an XEmbed icon either, "
      "the tray "
      "icon is not shown";
  ASSERT_TRUE(pump_until([&] { return recorder_.logged(line); })) << recorder_.lines.size();
  TestWatcher watcher(bus.address());
  EXPECT_TRUE(pump_until([&] { return !watcher.items.empty(); }));
  EXPECT_EQ(recorder_.lines, std::vector<std::string>{line});
}

}  // namespace
}  // namespace oxel
