// The secret store behind the seam: the freedesktop Secret Service (GNOME
// Keyring, KWallet...) through libsecret. Secrets are items of a schema
// named after the application identifier, with the attributes
// "application" (the identifier) and "name".
#include "shell/platform/gtk/gtk_backend.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace shell::gtk {

namespace {

struct schema_unref {
    void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
struct value_unref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct table_unref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct items_free {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

error unreachable(const gerror_ptr& err) {
    return make_error("secrets_unreachable", "the Secret Service is not reachable: " + err.message());
}

class gtk_secrets final : public shell::secret_store {
public:
    explicit gtk_secrets(std::string identifier)
        : m_identifier(std::move(identifier)),
          m_schema(secret_schema_new(m_identifier.c_str(), SECRET_SCHEMA_NONE, "application",
                                     SECRET_SCHEMA_ATTRIBUTE_STRING, "name", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr)) {
    }

protected:
    result<std::optional<std::string>> lookup_impl(std::string_view name) override {
        gerror_ptr err;
        auto service = open(err);
        if (!service) return unreachable(err);
        const std::string key(name);
        auto attributes = attributes_of(key);
        // Unlocking a locked keyring may ask the user; nothing is created.
        std::unique_ptr<GList, items_free> items(secret_service_search_sync(
            service.get(), m_schema.get(), attributes.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, err.out()));
        if (err) return make_error("secrets", "the Secret Service could not be searched: " + err.message());
        if (!items) return std::optional<std::string>{};
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) return make_error("secrets_locked", "the keyring is locked");
        std::unique_ptr<SecretValue, value_unref> value(secret_item_get_secret(item));
        if (!value) return make_error("secrets", "the stored secret could not be read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<std::string>(std::string(bytes, length));
    }

    noresult store_impl(std::string_view name, std::string_view label, std::string_view secret) override {
        gerror_ptr err;
        auto service = open(err);
        if (!service) return unreachable(err);
        // Only the user's existing default keyring: making a keyring would
        // ask the user for a new password, which a background save must not do.
        auto collection = gobject_ptr<SecretCollection>::adopt(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
        if (!collection)
            return make_error("secrets_unreachable",
                              "no default keyring" + (err ? ": " + err.message() : std::string()));
        if (secret_collection_get_locked(collection.get())) {
            GList one{collection.get(), nullptr, nullptr};
            secret_service_unlock_sync(service.get(), &one, nullptr, nullptr, err.out());
            if (err || secret_collection_get_locked(collection.get()))
                return make_error("secrets_locked", "the keyring is locked");
        }
        const std::string key(name);
        auto attributes = attributes_of(key);
        std::unique_ptr<SecretValue, value_unref> value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        const std::string text(label);
        if (!secret_service_store_sync(service.get(), m_schema.get(), attributes.get(),
                                       g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), text.c_str(),
                                       value.get(), nullptr, err.out()))
            return make_error("secrets", "the secret could not be stored: " + err.message());
        return {};
    }

private:
    // A connection of its own per call: the calls come from worker
    // threads, and the shared proxy would bind to whichever thread made it.
    static gobject_ptr<SecretService> open(gerror_ptr& err) {
        return gobject_ptr<SecretService>::adopt(
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
    }

    // The table refers to `name` and m_identifier; it must not outlive them.
    std::unique_ptr<GHashTable, table_unref> attributes_of(const std::string& name) const {
        GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(t, const_cast<char*>("application"), const_cast<char*>(m_identifier.c_str()));
        g_hash_table_insert(t, const_cast<char*>("name"), const_cast<char*>(name.c_str()));
        return std::unique_ptr<GHashTable, table_unref>(t);
    }

    std::string m_identifier;
    std::unique_ptr<SecretSchema, schema_unref> m_schema;
};

} // namespace

std::unique_ptr<shell::secret_store> make_secrets(const std::string& identifier) {
    return std::make_unique<gtk_secrets>(identifier);
}

} // namespace shell::gtk
