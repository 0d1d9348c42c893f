// The tray icon: a StatusNotifierItem on the session bus with its menu exported
// through dbusmenu, and an XEmbed icon (GtkStatusIcon) for as long as no
// StatusNotifierWatcher is there to show the item. Either may find nobody to show
// it, so the tray tells whether it is on screen. Everything here runs on the GTK
// main thread; the bus's answers arrive as callbacks on its main context.
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/linux/tray_backend.h"
#include "platform/tray_menu.h"
#include "platform/tray_pixmap.h"

namespace oxel {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemNumberKey = "oxel-tray-item";

constexpr const char* kItemIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept: GDBus holds on to the interface while objects are exported.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemIntrospection, nullptr);
  return node->interfaces[0];
}

// GtkStatusIcon is XEmbed, so X only (not Wayland).
bool x_display_available() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

std::atomic<unsigned> trays_made{0};

class SniTray final : public LinuxTray {
 public:
  SniTray(TraySpec spec, std::vector<std::uint8_t> argb, std::vector<TrayMenuItem> menu,
          std::function<void(std::string_view)> log, std::function<void(bool)> on_shown)
      : spec_(std::move(spec)),
        argb_(std::move(argb)),
        menu_(std::move(menu)),
        log_(std::move(log)),
        on_shown_(std::move(on_shown)) {
    // The program's name as the shell gave it to GLib ("OXEL").
    if (g_get_application_name() != nullptr) title_ = g_get_application_name();
    if (title_.empty()) title_ = spec_.id;
  }

  ~SniTray() override {
    on_shown_ = nullptr;  // nobody is told about a tray that goes
    leave_bus();
    remove_xembed_icon();
    if (popup_ != nullptr) {
      gtk_widget_destroy(popup_);
      g_object_unref(popup_);
    }
  }

  void set_tooltip(std::string_view text) override {
    spec_.tooltip = std::string(text);
    if (object_id_ != 0)
      g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ != nullptr) gtk_status_icon_set_tooltip_text(status_icon_, spec_.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  bool shown() const override { return item_held_ || xembed_embedded(); }

  // Exports the item and its menu, then asks for the name; the rest follows from
  // the bus's answers (name acquired, watcher there or not). Takes `bus`'s reference.
  void join_bus(GDBusConnection* bus) {
    bus_ = bus;
    // This is the process's shared connection: by default its loss ends the
    // process. Here it only costs the item; the XEmbed icon takes over.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    static const GDBusInterfaceVTable vtable = {&SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
    GError* error = nullptr;
    object_id_ =
        g_dbus_connection_register_object(bus_, kItemPath, item_interface(), &vtable, this, nullptr, &error);
    if (object_id_ == 0) {
      const std::string cause = take_message(error);
      leave_bus();
      show_xembed("the StatusNotifierItem object cannot be exported (" + cause + ")");
      update_shown();
      return;
    }
    export_menu();
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++trays_made);
    register_cancel_ = g_cancellable_new();
    own_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                           &SniTray::on_name_acquired, &SniTray::on_name_lost, this, nullptr);
  }

  // Shows the XEmbed icon (when X is there) and says why, once per fall-back.
  void show_xembed(const std::string& reason) {
    if (in_fallback_) return;
    in_fallback_ = true;
    if (!x_display_available()) {
      log("tray: " + reason +
          "; there is no X display for an XEmbed icon either, the tray icon is not shown");
      return;
    }
    // Only offered: whether a tray takes it in is told when it does.
    log("tray: " + reason + ", offering an XEmbed icon");
    const auto& icon = spec_.icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    g_bytes_unref(bytes);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_title(status_icon_, title_.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, spec_.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    // Left click shows the menu too, as the item says to hosts (ItemIsMenu).
    g_signal_connect(status_icon_, "activate", G_CALLBACK(&SniTray::on_icon_activate), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&SniTray::on_icon_popup), this);
    g_signal_connect(status_icon_, "notify::embedded", G_CALLBACK(&SniTray::on_embedded_changed), this);
  }

 private:
  void log(const std::string& line) {
    if (log_) log_(line);
  }

  bool xembed_embedded() const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_icon_ != nullptr && gtk_status_icon_is_embedded(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Tells the owner when the icon came on screen or went off it.
  void update_shown() {
    const bool now = shown();
    if (now == told_shown_) return;
    told_shown_ = now;
    if (on_shown_) {
      const auto handler = on_shown_;
      handler(now);
    }
  }

  void export_menu() {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    menu_root_ = dbusmenu_menuitem_new_with_id(0);
    for (const auto& item : menu_) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new_with_id(item.number);
      if (item.separator) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.dbus_label.c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
        g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&SniTray::on_menu_item_activated), this);
      }
      dbusmenu_menuitem_child_append(menu_root_, entry);
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(menu_server_, menu_root_);
  }

  // Drops everything of the bus; idempotent. Events the menu server still has
  // queued cannot reach this object once its handlers are gone.
  void stop_menu_probe() {
    if (probe_timer_ != 0) g_source_remove(probe_timer_);
    probe_timer_ = 0;
  }

  void leave_bus() {
    stop_menu_probe();
    if (register_cancel_ != nullptr) {
      g_cancellable_cancel(register_cancel_);
      g_clear_object(&register_cancel_);
    }
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    watch_id_ = 0;
    if (own_id_ != 0) g_bus_unown_name(own_id_);
    own_id_ = 0;
    if (menu_root_ != nullptr) {
      for (GList* child = dbusmenu_menuitem_get_children(menu_root_); child != nullptr; child = child->next)
        g_signal_handlers_disconnect_by_data(child->data, this);
      g_clear_object(&menu_server_);
      g_clear_object(&menu_root_);
    }
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    object_id_ = 0;
    item_held_ = false;
    g_clear_object(&bus_);
  }

  void remove_xembed_icon() {
    in_fallback_ = false;
    if (status_icon_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    g_clear_object(&status_icon_);
  }

  void watcher_gone(const std::string& reason) {
    item_held_ = false;
    stop_menu_probe();
    if (register_cancel_ != nullptr) {
      // A registration still under way belongs to the watcher that left.
      g_cancellable_cancel(register_cancel_);
      g_object_unref(register_cancel_);
      register_cancel_ = g_cancellable_new();
    }
    show_xembed(reason);
    update_shown();
  }

  void bus_closed() {
    leave_bus();
    if (in_fallback_)
      log("tray: the session bus closed");
    else
      show_xembed("the session bus closed");
    update_shown();
  }

  void call_menu_handler(std::int32_t number) {
    const auto id = tray_menu_item_id(menu_, number);
    if (!id || !spec_.on_menu) return;
    // Copies: the handler may end this tray (and its menu) while it runs.
    const auto handler = spec_.on_menu;
    handler(std::string(*id));
  }

  void popup_menu() {
    if (popup_ == nullptr) {
      popup_ = gtk_menu_new();
      g_object_ref_sink(popup_);
      for (const auto& item : menu_) {
        GtkWidget* entry =
            item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.separator) {
          gtk_widget_set_sensitive(entry, item.enabled);
          g_object_set_data(G_OBJECT(entry), kItemNumberKey, GINT_TO_POINTER(item.number));
          g_signal_connect(entry, "activate", G_CALLBACK(&SniTray::on_popup_item_activated), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup_), entry);
      }
      gtk_widget_show_all(popup_);
    }
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
  }

  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(spec_.id.c_str());
    if (name == "Title") return g_variant_new_string(title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(true);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(false);
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(false), spec_.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName:
    // the image is given as pixels, there is no themed icon.
    return g_variant_new_string("");
  }

  // The tray image as a one-size a(iiay), or an empty list.
  GVariant* pixmaps(bool with_image) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (with_image) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
      g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(spec_.icon.width),
                            static_cast<gint32>(spec_.icon.height), bytes);
    }
    return g_variant_builder_end(&builder);
  }

  // ---- callbacks ----

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // Activate, SecondaryActivate, ContextMenu, Scroll: the item is its menu,
    // which hosts show themselves from the exported dbusmenu.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self) {
    return static_cast<SniTray*>(self)->property(name);
  }

  static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    if (self->watch_id_ != 0) return;
    self->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &SniTray::on_watcher_appeared,
                                                     &SniTray::on_watcher_vanished, self, nullptr);
  }

  static void on_name_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    if (bus == nullptr || g_dbus_connection_is_closed(bus)) return self->bus_closed();
    self->leave_bus();
    self->show_xembed(std::string("the bus name ") + name + " cannot be owned");
    self->update_shown();
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    self->menu_probes_ = 0;
    self->register_once_menu_exported(bus);
  }

  // A host reads the menu as soon as the item registers, and the menu server
  // exports it asynchronously: the item first asks itself for the menu's version,
  // again every 20 ms for at most 2 s, then registers.
  void register_once_menu_exported(GDBusConnection* bus) {
    g_dbus_connection_call(bus, bus_name_.c_str(), kMenuPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 2000, register_cancel_, &SniTray::on_menu_probed, this);
  }

  static void on_menu_probed(GObject* source, GAsyncResult* result, gpointer data) {
    auto* bus = G_DBUS_CONNECTION(source);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
    if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
    auto* self = static_cast<SniTray*>(data);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    if (reply == nullptr && !g_dbus_connection_is_closed(bus) && ++self->menu_probes_ < 100) {
      self->probe_timer_ = g_timeout_add(
          20,
          +[](gpointer data) -> gboolean {
            auto* self = static_cast<SniTray*>(data);
            self->probe_timer_ = 0;
            if (self->bus_ != nullptr) self->register_once_menu_exported(self->bus_);
            return G_SOURCE_REMOVE;
          },
          self);
      return;
    }
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           self->register_cancel_, &SniTray::on_registered, self);
  }

  static void on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    if (bus == nullptr || g_dbus_connection_is_closed(bus)) return self->bus_closed();
    self->watcher_gone("no StatusNotifierWatcher on the session bus");
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
      // Cancelled: the tray may be gone already, so `data` is not touched.
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
      auto* self = static_cast<SniTray*>(data);
      // The bus went while the answer was on its way: not the watcher's doing.
      if (g_dbus_connection_is_closed(G_DBUS_CONNECTION(bus))) {
        g_error_free(error);
        return self->bus_closed();
      }
      return self->watcher_gone("the StatusNotifierWatcher refused the item (" + take_message(error) + ")");
    }
    g_variant_unref(reply);
    auto* self = static_cast<SniTray*>(data);
    if (self->status_icon_ != nullptr)
      self->log("tray: a StatusNotifierWatcher shows the item, the XEmbed icon is removed");
    self->remove_xembed_icon();
    self->item_held_ = true;
    self->update_shown();
  }

  static void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    static_cast<SniTray*>(self)->call_menu_handler(dbusmenu_menuitem_get_id(item));
  }

  static void on_popup_item_activated(GtkMenuItem* item, gpointer self) {
    static_cast<SniTray*>(self)->call_menu_handler(
        GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemNumberKey)));
  }

  static void on_icon_activate(GtkStatusIcon*, gpointer self) { static_cast<SniTray*>(self)->popup_menu(); }

  static void on_embedded_changed(GtkStatusIcon*, GParamSpec*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    self->log(self->xembed_embedded() ? "tray: a tray manager shows the XEmbed icon"
                                      : "tray: no tray manager shows the XEmbed icon any more");
    self->update_shown();
  }

  static void on_icon_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    static_cast<SniTray*>(self)->popup_menu();
  }

  TraySpec spec_;  // its tooltip is the current one
  std::string title_;
  std::vector<std::uint8_t> argb_;
  std::vector<TrayMenuItem> menu_;
  std::function<void(std::string_view)> log_;
  std::function<void(bool)> on_shown_;
  bool told_shown_ = false;

  // The item, while the bus lasts; held once a watcher took it.
  GDBusConnection* bus_ = nullptr;
  std::string bus_name_;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  GCancellable* register_cancel_ = nullptr;
  guint probe_timer_ = 0;
  int menu_probes_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  bool item_held_ = false;

  // The XEmbed icon, while no watcher shows the item.
  bool in_fallback_ = false;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* popup_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<LinuxTray>> create_linux_tray(TraySpec spec, std::function<void(std::string_view)> log,
                                                     std::function<void(bool)> on_shown) {
  auto argb = argb32_pixmap(spec.icon);
  if (!argb) return argb.error();
  auto menu = tray_menu_layout(spec.menu);
  if (!menu) return menu.error();

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr && !x_display_available())
    return make_error("the tray icon cannot be shown: there is no session bus and no X display",
                      take_message(error));

  auto tray = std::make_unique<SniTray>(std::move(spec), std::move(*argb), std::move(*menu), std::move(log),
                                       std::move(on_shown));
  if (bus == nullptr)
    tray->show_xembed("no session bus (" + take_message(error) + ")");
  else
    tray->join_bus(bus);
  return std::unique_ptr<LinuxTray>(std::move(tray));
}

}  // namespace oxel
