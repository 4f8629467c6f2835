#include "shell/plugins/store/store_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/store/store_file.hpp"

#include <sodium.h>

namespace shell::plugins {

struct store_plugin::entry {
    std::string name;
    std::uint64_t rid = 0;
    nlohmann::json defaults;
    std::mutex data_mutex; // values
    nlohmann::json values; // always an object
    std::mutex save_mutex; // saves and reloads of this file, one at a time, in order
};

namespace {

constexpr auto k_replace = nlohmann::json::error_handler_t::replace;

void refuse(responder& r, const error& e) {
    r.reject(e.message, e.code == "invalid_args" ? failure_kind::bad_request : failure_kind::failed);
}

error bad_name(const invocation& call, const std::string& name) {
    return make_error("invalid_args", invalid_args("path", call.command,
                                                   "a store is named by a bare file name (no folder, no `..`), not `" +
                                                       name + "`"));
}

} // namespace

store_plugin::~store_plugin() = default;

std::shared_ptr<store_plugin::entry> store_plugin::find(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_by_rid.find(rid);
    return it == m_by_rid.end() ? nullptr : it->second;
}

result<std::shared_ptr<store_plugin::entry>> store_plugin::store_arg(const invocation& call) const {
    auto rid = read_arg<std::int64_t>(call, "rid");
    if (!rid) return rid.take_error();
    auto s = *rid > 0 ? find(static_cast<std::uint64_t>(*rid)) : nullptr;
    if (!s) return make_error("not_found", "store resource " + std::to_string(*rid) + " is not loaded");
    return s;
}

store_plugin::store_plugin() : plugin("store") {
    add_command("load", "allow-load", [this](invocation call) {
        auto name = read_arg<std::string>(call, "path");
        if (!name) return refuse(call.responder, name.err());
        if (!store::is_bare_name(*name)) return refuse(call.responder, bad_name(call, *name));
        nlohmann::json defaults = nlohmann::json::object();
        if (auto it = call.args.find("options"); it != call.args.end() && !it->is_null()) {
            if (!it->is_object())
                return refuse(call.responder, make_error("invalid_args", invalid_args("options", call.command,
                                                                                      "expected an object")));
            if (auto d = it->find("defaults"); d != it->end() && !d->is_null()) {
                if (!d->is_object())
                    return refuse(call.responder, make_error("invalid_args", invalid_args("options", call.command,
                                                                                          "`defaults` must be an object")));
                defaults = *d;
            }
        }
        call.app->spawn_blocking([this, n = std::move(*name), d = std::move(defaults), r = std::move(call.responder)]() mutable {
            auto rid = load(n, std::move(d));
            if (!rid) return refuse(r, rid.err());
            r.resolve(*rid);
        });
    });

    // The resource id of a file loaded already, or null.
    add_command("get_store", "allow-get-store", [this](invocation call) {
        auto name = read_arg<std::string>(call, "path");
        if (!name) return refuse(call.responder, name.err());
        std::lock_guard lock(m_mutex);
        auto it = m_by_name.find(*name);
        call.responder.resolve(it == m_by_name.end() ? nlohmann::json() : nlohmann::json(it->second->rid));
    });

    // With ifAbsent the key is set only when it has no value, at once for
    // all windows, and the answer is the value the key now holds.
    add_command("set", "allow-set", on_store([](entry& s, invocation& call) -> result<nlohmann::json> {
        auto key = read_arg<std::string>(call, "key");
        if (!key) return key.take_error();
        auto value = read_arg<nlohmann::json>(call, "value");
        if (!value) return value.take_error();
        auto if_absent = read_optional_arg<bool>(call, "ifAbsent");
        if (!if_absent) return if_absent.take_error();
        std::lock_guard lock(s.data_mutex);
        if (if_absent->value_or(false)) {
            auto [it, inserted] = s.values.emplace(*key, std::move(*value));
            return it.value();
        }
        s.values[*key] = std::move(*value);
        return nlohmann::json();
    }));

    add_command("get", "allow-get", on_store([](entry& s, invocation& call) -> result<nlohmann::json> {
        auto key = read_arg<std::string>(call, "key");
        if (!key) return key.take_error();
        std::lock_guard lock(s.data_mutex);
        auto it = s.values.find(*key);
        if (it == s.values.end()) return nlohmann::json::array({nullptr, false});
        return nlohmann::json::array({*it, true});
    }));

    add_command("has", "allow-has", on_store([](entry& s, invocation& call) -> result<nlohmann::json> {
        auto key = read_arg<std::string>(call, "key");
        if (!key) return key.take_error();
        std::lock_guard lock(s.data_mutex);
        return nlohmann::json(s.values.contains(*key));
    }));

    add_command("delete", "allow-delete", on_store([](entry& s, invocation& call) -> result<nlohmann::json> {
        auto key = read_arg<std::string>(call, "key");
        if (!key) return key.take_error();
        std::lock_guard lock(s.data_mutex);
        return nlohmann::json(s.values.erase(*key) > 0);
    }));

    add_command("clear", "allow-clear", on_store([](entry& s, invocation&) -> result<nlohmann::json> {
        std::lock_guard lock(s.data_mutex);
        s.values = nlohmann::json::object();
        return nlohmann::json();
    }));

    add_command("reset", "allow-reset", on_store([](entry& s, invocation&) -> result<nlohmann::json> {
        std::lock_guard lock(s.data_mutex);
        s.values = s.defaults;
        return nlohmann::json();
    }));

    add_command("keys", "allow-keys", on_store([](entry& s, invocation&) -> result<nlohmann::json> {
        std::lock_guard lock(s.data_mutex);
        auto out = nlohmann::json::array();
        for (const auto& [k, v] : s.values.items()) out.push_back(k);
        return out;
    }));

    add_command("values", "allow-values", on_store([](entry& s, invocation&) -> result<nlohmann::json> {
        std::lock_guard lock(s.data_mutex);
        auto out = nlohmann::json::array();
        for (const auto& [k, v] : s.values.items()) out.push_back(v);
        return out;
    }));

    add_command("entries", "allow-entries", on_store([](entry& s, invocation&) -> result<nlohmann::json> {
        std::lock_guard lock(s.data_mutex);
        auto out = nlohmann::json::array();
        for (const auto& [k, v] : s.values.items()) out.push_back(nlohmann::json::array({k, v}));
        return out;
    }));

    add_command("length", "allow-length", on_store([](entry& s, invocation&) -> result<nlohmann::json> {
        std::lock_guard lock(s.data_mutex);
        return nlohmann::json(s.values.size());
    }));

    for (const bool saving : {true, false}) {
        add_command(saving ? "save" : "reload", saving ? "allow-save" : "allow-reload",
                    [this, saving](invocation call) {
                        auto s = store_arg(call);
                        if (!s) return refuse(call.responder, s.err());
                        call.app->spawn_blocking([this, saving, s = std::move(*s), r = std::move(call.responder)]() mutable {
                            auto done = saving ? save(*s) : reload(*s);
                            if (!done) return refuse(r, done.err());
                            r.resolve(nullptr);
                        });
                    });
    }
}

command_handler store_plugin::on_store(store_op op) {
    return [this, op = std::move(op)](invocation call) {
        auto s = store_arg(call);
        if (!s) return refuse(call.responder, s.err());
        auto value = op(**s, call);
        if (!value) return refuse(call.responder, value.err());
        call.responder.resolve(std::move(*value));
    };
}

noresult store_plugin::setup(app& application, const nlohmann::json&) {
    if (auto r = store::init_crypto(); !r) return r;
    m_folder = application.paths().resolve(base_directory::app_data);
    m_key_label = application.config().product_name + " store encryption key";
    m_secrets = &application.platform().secrets();
    return {};
}

result<std::uint64_t> store_plugin::load(const std::string& name, nlohmann::json defaults) {
    std::lock_guard order(m_load_mutex);
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_by_name.find(name); it != m_by_name.end()) return it->second->rid;
    }
    auto content = read(name);
    if (!content) return content.take_error();
    auto s = std::make_shared<entry>();
    s->name = name;
    s->values = *content ? std::move(**content) : defaults;
    s->defaults = std::move(defaults);
    std::lock_guard lock(m_mutex);
    s->rid = m_next_rid++;
    m_by_name.emplace(name, s);
    m_by_rid.emplace(s->rid, s);
    return s->rid;
}

result<std::optional<nlohmann::json>> store_plugin::read(const std::string& name) {
    auto bytes = store::read_store_file(m_folder, name);
    if (!bytes) return bytes.take_error();
    if (!*bytes) return std::optional<nlohmann::json>{};
    std::optional<std::string> text;
    if (store::is_sealed(**bytes)) {
        std::lock_guard lock(m_key_mutex);
        auto key = key_for_read();
        // The key may come back once the secret store is there again:
        // keep the file as it is and fail.
        if (!key) return make_error("locked", "cannot open store file " + name + ": " + key.err().message);
        if (*key) {
            if (auto opened = store::unseal(**bytes, **key)) text = std::move(*opened);
        }
    } else {
        text.emplace((*bytes)->begin(), (*bytes)->end());
    }
    if (text) {
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        sodium_memzero(text->data(), text->size());
        if (!parsed.is_discarded() && parsed.is_object()) return std::optional<nlohmann::json>(std::move(parsed));
    }
    auto aside = store::move_aside(m_folder, name);
    if (!aside) return aside.take_error();
    return std::optional<nlohmann::json>{};
}

noresult store_plugin::save(entry& s) {
    std::lock_guard order(s.save_mutex);
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(m_key_mutex);
        const store::secret_key* key = key_for_save();
        std::string text;
        {
            std::lock_guard data(s.data_mutex);
            text = key ? s.values.dump(-1, ' ', false, k_replace) : s.values.dump(2, ' ', false, k_replace) + "\n";
        }
        if (key) {
            bytes = store::seal(text, *key);
            sodium_memzero(text.data(), text.size());
        } else {
            bytes.assign(text.begin(), text.end());
        }
    }
    if (auto r = store::ensure_private_folder(m_folder); !r) return r;
    return store::write_atomically(m_folder, s.name, bytes);
}

noresult store_plugin::reload(entry& s) {
    std::lock_guard order(s.save_mutex);
    auto content = read(s.name);
    if (!content) return content.take_error();
    std::lock_guard data(s.data_mutex);
    s.values = *content ? std::move(**content) : s.defaults;
    return {};
}

bool store_plugin::adopt_key(std::string& text) {
    auto key = store::secret_key::from_text(text);
    sodium_memzero(text.data(), text.size());
    if (!key) return false; // not a key of ours: nothing opens with it
    m_key = std::move(*key);
    return true;
}

result<const store::secret_key*> store_plugin::key_for_read() {
    if (m_key) return &*m_key;
    auto found = m_secrets->lookup(k_key_name);
    if (!found) return found.take_error();
    if (*found && adopt_key(**found)) return &*m_key;
    return nullptr;
}

const store::secret_key* store_plugin::key_for_save() {
    if (m_key) return &*m_key;
    if (m_secrets_unusable) return nullptr;
    auto found = m_secrets->lookup(k_key_name);
    if (found && *found && adopt_key(**found)) return &*m_key;
    if (found) {
        // None yet (or none of ours): make one and keep it in the secret
        // store. It is read back, so that of two programs storing at once
        // both use the one that stayed.
        if (auto made = store::secret_key::random()) {
            std::string text = made->to_text();
            const bool stored = m_secrets->store(k_key_name, m_key_label, text).ok();
            sodium_memzero(text.data(), text.size());
            auto kept = stored ? m_secrets->lookup(k_key_name) : found;
            if (stored && kept && *kept && adopt_key(**kept)) return &*m_key;
        }
    }
    m_secrets_unusable = true;
    return nullptr;
}

} // namespace shell::plugins
