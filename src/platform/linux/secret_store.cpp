// The credential store over the Secret Service (libsecret): one item per
// entry, found by its attributes service and key.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/credentials.h"

namespace oxel {

namespace {

// Items are found by their attributes alone, whoever wrote them.
const SecretSchema kSchema = {"com.oxel.desktop.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Deleters for the GLib and libsecret handles below, so every early return releases them.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Failures that mean the store is not there (no bus, no service, locked)
// read as "cannot be reached"; the rest as "the store failed".
bool is_unreachable(const GError* e) {
  // Every G_IO_ERROR counts as unreachable; from libsecret only a locked store does, and from
  // D-Bus only the missing-service, connection, timeout, access and activation errors listed.
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

Error store_error(ErrorPtr e) {
  // A null error still gives an error, classed as a store failure.
  if (!e) return store_failure_error("unknown error");
  // Stripping removes the remote D-Bus error name from the message, leaving only the readable text
  // as the cause.
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  const std::string cause = e->message ? e->message : "unknown error";
  return is_unreachable(e.get()) ? store_unreachable_error(cause) : store_failure_error(cause);
}

Result<ServicePtr> connect() {
  GError* raw = nullptr;
  // SECRET_SERVICE_OPEN_SESSION also opens the session that secrets are transferred through.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  if (!service) {
    ErrorPtr e(raw);
    // Whatever stopped the connection, the store is out of reach.
    return store_unreachable_error(e && e->message ? e->message : "no Secret Service");
  }
  return service;
}

TablePtr attributes_of(const CredentialEntry& entry) {
  // The table has no free functions, and its values point into entry's strings, so it must not
  // outlive entry.
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("key"), const_cast<char*>(entry.key.c_str()));
  return table;
}

// The items of the entry: the caller gets exactly one, or the store's error.
Result<ItemList> find_one(SecretService* service, const CredentialEntry& entry, bool with_secret) {
  const TablePtr attributes = attributes_of(entry);
  // SECRET_SEARCH_ALL returns every match so that duplicates are found; UNLOCK asks for locked
  // items to be unlocked; LOAD_SECRETS is needed only by read.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (with_secret) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw = nullptr;
  ItemList items(secret_service_search_sync(service, &kSchema, attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &raw));
  // A set error takes precedence over whatever list came back.
  if (raw) return store_error(ErrorPtr(raw));
  const guint count = g_list_length(items.get());
  if (count == 0) return make_error(std::string(kNoEntryText));
  if (count > 1) {
    std::string list;
    for (GList* l = items.get(); l; l = l->next) {
      if (!list.empty()) list += ", ";
      // The error lists the object paths of all matches, comma-separated, e.g. two items give
      // "path1, path2".
      list += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    return ambiguous_entry_error(count, list);
  }
  return items;
}

// Holds no state; each operation connects anew and releases the service handle when it returns.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<CredentialEntry> entry(std::string_view service, std::string_view key) override {
    // D-Bus carries attributes as UTF-8 strings without NUL.
    for (auto [name, value] : {std::pair{"service", service}, std::pair{"key", key}}) {
      // Both attributes are checked in order, and the first failure names the attribute, service
      // before key.
      if (value.empty()) return attribute_invalid_error(name, "cannot be empty");
      if (!is_utf8(value) || value.find('\0') != std::string_view::npos)
        return attribute_invalid_error(name, "not a UTF-8 text");
    }
    return CredentialEntry{std::string(service), std::string(key)};
  }

  Result<void> write(const CredentialEntry& entry, std::string_view secret) override {
    auto service = connect();
    if (!service) return service.error();
    const TablePtr attributes = attributes_of(entry);
    // The label is only what the store displays, e.g. service "mail" and key "alice" give "mail
    // alice"; lookups use the attributes alone.
    const std::string label = entry.service + " " + entry.key;
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    // Storing with attributes that already match an item in the collection updates that item
    // rather than adding another.
    if (!secret_service_store_sync(service->get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &raw))
      return store_error(ErrorPtr(raw));
    return {};
  }

  Result<std::string> read(const CredentialEntry& entry) override {
    auto service = connect();
    if (!service) return service.error();
    auto items = find_one(service->get(), entry, true);
    if (!items) return items.error();
    ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
    // With no secret loaded, which happens when the item stayed locked, the store counts as
    // unreachable.
    if (!value) return store_unreachable_error("the item is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length is used so that bytes after an embedded NUL are kept for the UTF-8 check.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    if (!is_utf8(secret)) return make_error(std::string(kNotUtf8Text));
    return secret;
  }

  Result<void> remove(const CredentialEntry& entry) override {
    auto service = connect();
    if (!service) return service.error();
    auto items = find_one(service->get(), entry, false);
    if (!items) return items.error();
    GError* raw = nullptr;
    // find_one has guaranteed exactly one item, so only the first node is deleted.
    if (!secret_item_delete_sync(SECRET_ITEM(items->get()->data), nullptr, &raw))
      return store_error(ErrorPtr(raw));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> default_credential_store() {
  // One store is created on the first call and shared by all later callers.
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace oxel
