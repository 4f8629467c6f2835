/*
 * Keeps JSON key-value stores in memory, hands them out by resource id and merges them with their
 * files on disk. A load reads the file once and registers an entry; later commands find that entry
 * by `rid`. Memory commands work on `values` under data_mutex and answer at once, while file work
 * goes to the blocking pool and takes save_mutex first, then the file's lock, then m_key_mutex or
 * data_mutex for short stretches. The `on_disk` snapshot tells local changes from those of other
 * copies. setup has to come before the commands, as it fills in the folder and secret store they
 * use.
 */
#include "shell/plugins/store/store_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/store/store_file.hpp"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>

namespace shell::plugins {

// `name`, `rid` and `defaults` are filled in by load before the entry enters the tables and stay
// unchanged, so they are read without a lock. Where both mutexes are needed, save_mutex is taken
// before data_mutex, and data_mutex is not held during disk work, so memory commands need not wait
// for the disk.
struct store_plugin::entry {
    std::string name;
    std::uint64_t rid = 0;
    nlohmann::json defaults;
    std::mutex data_mutex; // values and on_disk
    nlohmann::json values; // always an object
    // The file's content as this process last read or wrote it (an object,
    // empty while there was no file). A key whose value differs from it was
    // changed here since; every other key is the other copies' to change.
    nlohmann::json on_disk = nlohmann::json::object();
    std::mutex save_mutex; // disk work on this file, one at a time, in order
};

namespace {

// With the default strict handler, dump throws on a string that is not valid UTF-8; this one
// writes the replacement character instead, so one bad string cannot make a save fail.
constexpr auto k_replace = nlohmann::json::error_handler_t::replace;

// Whether the folder holds a sealed store file. Lock files and saves in
// progress are hidden files; they are not looked into.
bool holds_a_sealed_file(const std::string& folder) {
    std::error_code ec;
    // A folder that is missing or cannot be opened sets `ec`, which skips the loop and gives
    // false.
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with('.') || !it->is_regular_file(ec)) continue;
        std::array<std::uint8_t, 16> head{};
        std::ifstream in(it->path(), std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), head.size());
        // gcount limits the span to the bytes really read, so a file shorter than 16 bytes is not
        // judged by the zeros that pad the buffer.
        if (store::is_sealed(std::span(head.data(), static_cast<std::size_t>(in.gcount())))) return true;
    }
    return false;
}

const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Takes in what other copies of the program saved: every key that was not
// changed here since the file was last read or written gets its value on
// disk (or goes, when the file no longer has it). With data_mutex held.
void take_in(store_plugin::entry& s, nlohmann::json disk) {
    std::set<std::string> keys;
    for (const auto* object : {&s.values, &s.on_disk, &disk})
        for (const auto& [k, v] : object->items()) keys.insert(k);
    for (const auto& k : keys) {
        const auto* mine = member(s.values, k);
        const auto* seen = member(s.on_disk, k);
        // When at least one side lacks the key, the pointers themselves are compared: both null
        // means unchanged, one null means the key was added or deleted here. A local delete
        // therefore survives the merge.
        const bool changed_here = mine && seen ? *mine != *seen : mine != seen;
        if (changed_here) continue;
        if (const auto* theirs = member(disk, k)) s.values[k] = *theirs;
        else s.values.erase(k);
    }
    s.on_disk = std::move(disk);
}

error bad_name(const invocation& call, const std::string& name) {
    return make_error("invalid_args",
                      invalid_args("path", call.command,
                                   "a store is named by a bare file name (no folder, no `..`), not `" + name + "`"));
}

// The answer of `get`: [value, exists] ([null, false] when absent).
nlohmann::json value_of(store_plugin::entry& s, const std::string& key) {
    std::lock_guard lock(s.data_mutex);
    auto it = s.values.find(key);
    if (it == s.values.end()) return nlohmann::json::array({nullptr, false});
    return nlohmann::json::array({*it, true});
}

result<nlohmann::json> run_has(store_plugin::entry& s, const invocation& call) {
    auto key = read_arg<std::string>(call, "key");
    if (!key) return key.take_error();
    std::lock_guard lock(s.data_mutex);
    return nlohmann::json(s.values.contains(*key));
}

// Answers whether the key existed. `on_disk` still has a key that came from the file, and that
// difference is what makes the next save drop it there too.
result<nlohmann::json> run_delete(store_plugin::entry& s, const invocation& call) {
    auto key = read_arg<std::string>(call, "key");
    if (!key) return key.take_error();
    std::lock_guard lock(s.data_mutex);
    return nlohmann::json(s.values.erase(*key) > 0);
}

// Leaves `on_disk` alone, so the cleared keys count as deleted here. With on_disk {a:1} and a file
// that by now holds {a:1, b:2}, a save after a clear writes {b:2}: the key another copy added is
// kept.
result<nlohmann::json> run_clear(store_plugin::entry& s, const invocation&) {
    std::lock_guard lock(s.data_mutex);
    s.values = nlohmann::json::object();
    return nlohmann::json();
}

// Replaces the whole object, so keys without a default disappear. As with clear, the file follows
// on the next save.
result<nlohmann::json> run_reset(store_plugin::entry& s, const invocation&) {
    std::lock_guard lock(s.data_mutex);
    s.values = s.defaults;
    return nlohmann::json();
}

// Keys, values and entries walk the same object, which nlohmann::json keeps sorted by key, so
// their answers line up by position as long as nothing changes between the calls.
result<nlohmann::json> run_keys(store_plugin::entry& s, const invocation&) {
    std::lock_guard lock(s.data_mutex);
    auto out = nlohmann::json::array();
    for (const auto& [k, v] : s.values.items()) out.push_back(k);
    return out;
}

result<nlohmann::json> run_values(store_plugin::entry& s, const invocation&) {
    std::lock_guard lock(s.data_mutex);
    auto out = nlohmann::json::array();
    for (const auto& [k, v] : s.values.items()) out.push_back(v);
    return out;
}

result<nlohmann::json> run_entries(store_plugin::entry& s, const invocation&) {
    std::lock_guard lock(s.data_mutex);
    auto out = nlohmann::json::array();
    for (const auto& [k, v] : s.values.items()) out.push_back(nlohmann::json::array({k, v}));
    return out;
}

result<nlohmann::json> run_length(store_plugin::entry& s, const invocation&) {
    std::lock_guard lock(s.data_mutex);
    return nlohmann::json(s.values.size());
}

// `options.defaults` of a load: an object, or an empty one when none is given.
result<nlohmann::json> defaults_of(const invocation& call) {
    auto options = call.args.find("options");
    if (options == call.args.end() || options->is_null()) return nlohmann::json::object();
    if (!options->is_object())
        return make_error("invalid_args", invalid_args("options", call.command, "expected an object"));
    auto d = options->find("defaults");
    if (d == options->end() || d->is_null()) return nlohmann::json::object();
    if (!d->is_object())
        return make_error("invalid_args", invalid_args("options", call.command, "`defaults` must be an object"));
    return *d;
}

// What a `set` asks for.
struct set_request {
    std::string key;
    nlohmann::json value;
    bool if_absent = false;
    // Empty when no comparison was asked for; run_set chooses between the memory path and the file
    // path by this.
    std::optional<nlohmann::json> if_equals;
};

result<set_request> set_request_of(const invocation& call) {
    auto key = read_arg<std::string>(call, "key");
    if (!key) return key.take_error();
    auto value = read_arg<nlohmann::json>(call, "value");
    if (!value) return value.take_error();
    auto if_absent = read_optional_arg<bool>(call, "ifAbsent");
    if (!if_absent) return if_absent.take_error();
    auto if_equals = read_optional_arg<nlohmann::json>(call, "ifEquals");
    if (!if_equals) return if_equals.take_error();
    // An explicit `ifAbsent: false` beside `ifEquals` is accepted; a true one is refused, since
    // one wants the key missing and the other wants it present.
    if (*if_equals && if_absent->value_or(false))
        return make_error("invalid_args", invalid_args("ifEquals", call.command, "not together with `ifAbsent`"));
    return set_request{std::move(*key), std::move(*value), if_absent->value_or(false), std::move(*if_equals)};
}

// A set in memory: with ifAbsent the value the key now holds, else null.
nlohmann::json set_now(store_plugin::entry& s, set_request q) {
    std::lock_guard lock(s.data_mutex);
    if (!q.if_absent) {
        s.values[q.key] = std::move(q.value);
        return nullptr;
    }
    // emplace leaves an existing value alone and returns its position either way, so check and
    // insert are one step under the lock. If the key holds 1 and the call offers 2, the answer is
    // 1.
    auto [it, inserted] = s.values.emplace(q.key, std::move(q.value));
    return it.value();
}

} // namespace

store_plugin::~store_plugin() = default;

// Hands out a shared_ptr copy, so the entry stays alive for the caller after m_mutex is released.
std::shared_ptr<store_plugin::entry> store_plugin::find(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_by_rid.find(rid);
    return it == m_by_rid.end() ? nullptr : it->second;
}

result<std::shared_ptr<store_plugin::entry>> store_plugin::store_arg(const invocation& call) const {
    auto rid = read_arg<std::int64_t>(call, "rid");
    if (!rid) return rid.take_error();
    // Ids start at 1, so zero and negative numbers are turned away before the cast, which would
    // turn -1 into a huge unsigned id.
    auto s = *rid > 0 ? find(static_cast<std::uint64_t>(*rid)) : nullptr;
    if (!s) return make_error("not_found", "store resource " + std::to_string(*rid) + " is not loaded");
    return s;
}

store_plugin::store_plugin() : plugin("store") {
    add_command("load", "allow-load", [this](invocation call) { run_load(std::move(call)); });
    add_command("get_store", "allow-get-store", [this](invocation call) { run_get_store(std::move(call)); });
    add_command("set", "allow-set", [this](invocation call) { run_set(std::move(call)); });
    add_command("get", "allow-get", [this](invocation call) { run_get(std::move(call)); });
    add_command("has", "allow-has", on_store(run_has));
    add_command("delete", "allow-delete", on_store(run_delete));
    add_command("clear", "allow-clear", on_store(run_clear));
    add_command("reset", "allow-reset", on_store(run_reset));
    add_command("keys", "allow-keys", on_store(run_keys));
    add_command("values", "allow-values", on_store(run_values));
    add_command("entries", "allow-entries", on_store(run_entries));
    add_command("length", "allow-length", on_store(run_length));
    add_command("save", "allow-save", on_file(&store_plugin::save));
    add_command("reload", "allow-reload", on_file(&store_plugin::reload));
}

// The operation runs on the calling thread and takes data_mutex itself, so it should stay short
// and do no disk work.
command_handler store_plugin::on_store(store_op op) {
    return [this, op](invocation call) {
        auto s = store_arg(call);
        if (!s) return call.responder.reject(s.err());
        auto value = op(**s, call);
        if (!value) return call.responder.reject(value.err());
        call.responder.resolve(std::move(*value));
    };
}

command_handler store_plugin::on_file(file_op op) {
    return [this, op](invocation call) {
        auto s = store_arg(call);
        if (!s) return call.responder.reject(s.err());
        // The job owns the entry pointer and the responder, because `call` is gone by the time the
        // pool runs it.
        call.app->spawn_blocking([this, op, s = std::move(*s), r = std::move(call.responder)]() mutable {
            auto done = (this->*op)(*s);
            if (!done) return r.reject(done.err());
            r.resolve(nullptr);
        });
    };
}

// Arguments are checked before the job is queued, so a bad name is refused without touching the
// disk. The look-up flag is sampled here and not in the job, which may start after the look-up has
// cleared it and would then ask the secret store again after a failure.
void store_plugin::run_load(invocation call) {
    auto name = read_arg<std::string>(call, "path");
    if (!name) return call.responder.reject(name.err());
    if (!store::is_bare_name(*name)) return call.responder.reject(bad_name(call, *name));
    auto defaults = defaults_of(call);
    if (!defaults) return call.responder.reject(defaults.err());
    // A load asked for while the key is still being looked up at start waits for that look-up's outcome.
    const bool early_lookup_running = m_early_lookup;
    call.app->spawn_blocking([this, n = std::move(*name), d = std::move(*defaults), early_lookup_running,
                              r = std::move(call.responder)]() mutable {
        auto rid = load(n, std::move(d), early_lookup_running);
        if (!rid) return r.reject(rid.err());
        r.resolve(*rid);
    });
}

void store_plugin::run_get_store(invocation call) {
    auto name = read_arg<std::string>(call, "path");
    if (!name) return call.responder.reject(name.err());
    std::lock_guard lock(m_mutex);
    auto it = m_by_name.find(*name);
    // The id is set before the entry enters the table, both under m_mutex, so 0 is not seen here.
    // A name that was not loaded gives null and starts no load.
    call.responder.resolve(it == m_by_name.end() ? nlohmann::json() : nlohmann::json(it->second->rid));
}

void store_plugin::run_set(invocation call) {
    auto s = store_arg(call);
    if (!s) return call.responder.reject(s.err());
    auto request = set_request_of(call);
    if (!request) return call.responder.reject(request.err());
    // Without `ifEquals` the set touches memory alone and reaches the file with a later save.
    if (!request->if_equals) return call.responder.resolve(set_now(**s, std::move(*request)));
    call.app->spawn_blocking(
        [this, s = std::move(*s), q = std::move(*request), r = std::move(call.responder)]() mutable {
            auto now = set_if_equal(*s, q.key, *q.if_equals, std::move(q.value));
            if (!now) return r.reject(now.err());
            r.resolve(std::move(*now));
        });
}

void store_plugin::run_get(invocation call) {
    auto s = store_arg(call);
    if (!s) return call.responder.reject(s.err());
    auto key = read_arg<std::string>(call, "key");
    if (!key) return call.responder.reject(key.err());
    auto latest = read_optional_arg<bool>(call, "latest");
    if (!latest) return call.responder.reject(latest.err());
    if (!latest->value_or(false)) return call.responder.resolve(value_of(**s, *key));
    call.app->spawn_blocking([this, s = std::move(*s), k = std::move(*key), r = std::move(call.responder)]() mutable {
        // sync releases its locks before the value is read, so a set made here in between shows up
        // in the answer.
        if (auto done = sync(*s); !done) return r.reject(done.err());
        r.resolve(value_of(*s, k));
    });
}

// The folder, label and secret store pointer are set before the job is queued, because the pool
// reads them without a lock. The flag is raised before queuing as well, so a load that arrives
// before the job starts already counts as early.
noresult store_plugin::setup(app& application, const nlohmann::json&) {
    if (auto r = store::init_crypto(); !r) return r;
    m_folder = application.paths().resolve(base_directory::app_data);
    m_key_label = application.config().product_name + " store encryption key";
    m_secrets = &application.platform().secrets();
    // A round of the Secret Service takes tens of milliseconds; the pages'
    // first load of a sealed file would wait for it while they start.
    m_early_lookup = true;
    application.spawn_blocking([this] { look_up_key_early(); });
    return {};
}

// Holds m_key_mutex through the scan and the look-up, so a read of a sealed file blocks until the
// outcome is known. A key that is found stays in m_key; a secret store without one is not recorded
// as a failure. The flag falls last, after the outcome is in place.
void store_plugin::look_up_key_early() {
    std::lock_guard lock(m_key_mutex);
    if (holds_a_sealed_file(m_folder)) {
        auto key = key_for_read();
        if (!key) m_early_lookup_failure = key.take_error();
    }
    m_early_lookup = false;
}

result<std::uint64_t> store_plugin::load(const std::string& name, nlohmann::json defaults, bool early_lookup_running) {
    // Held for the whole load, so a second load of the same name waits and then finds the first
    // one's entry. m_mutex is taken just around the tables, which keeps look-ups by `rid` from
    // waiting for the disk.
    std::lock_guard order(m_load_mutex);
    {
        std::lock_guard lock(m_mutex);
        // A store loaded already keeps its values and its first defaults; those of this call are
        // dropped.
        if (auto it = m_by_name.find(name); it != m_by_name.end()) return it->second->rid;
    }
    auto locked = store::file_lock::take(m_folder, name);
    if (!locked) return locked.take_error();
    auto content = read(name, early_lookup_running);
    if (!content) return content.take_error();
    auto s = std::make_shared<entry>();
    s->name = name;
    if (*content) s->on_disk = **content;
    // The file wins as a whole and defaults are not merged in: file {a:1} with defaults {a:0, b:2}
    // gives {a:1}. Without a file the defaults become the values while `on_disk` stays empty, so
    // they count as changes made here and the next save writes them. The copy into `on_disk` comes
    // first because this line moves the content away.
    s->values = *content ? std::move(**content) : defaults;
    s->defaults = std::move(defaults);
    std::lock_guard lock(m_mutex);
    s->rid = m_next_rid++;
    m_by_name.emplace(name, s);
    m_by_rid.emplace(s->rid, s);
    return s->rid;
}

result<std::optional<nlohmann::json>> store_plugin::read(const std::string& name) { return read(name, m_early_lookup); }

result<std::optional<nlohmann::json>> store_plugin::read(const std::string& name, bool early_lookup_running) {
    auto bytes = store::read_store_file(m_folder, name);
    if (!bytes) return bytes.take_error();
    if (!*bytes) return std::optional<nlohmann::json>{};
    std::optional<nlohmann::json> content;
    if (store::is_sealed(**bytes)) {
        // The key pointer refers into m_key, so the lock is held until the content has been
        // opened.
        std::lock_guard lock(m_key_mutex);
        auto key = early_lookup_running && m_early_lookup_failure
                       ? result<const store::secret_key*>(*m_early_lookup_failure)
                       : key_for_read();
        // The key may come back once the secret store is there again:
        // keep the file as it is and fail.
        if (!key) return make_error("locked", "cannot open store file " + name + ": " + key.err().message);
        content = store::file_content(**bytes, *key);
    } else {
        content = store::file_content(**bytes, nullptr);
    }
    if (content) return content;
    // If the file cannot be moved away the error is returned, which stops a save before it would
    // write over the file.
    auto aside = store::move_aside(m_folder, name);
    if (!aside) return aside.take_error();
    return std::optional<nlohmann::json>{};
}

noresult store_plugin::write(const std::string& name, const nlohmann::json& values) {
    std::vector<std::uint8_t> bytes;
    {
        // Held through sealing, since the key pointer refers into m_key, and released before the
        // disk write. Sealed text is compact; plain text is indented by two and ends in a newline.
        std::lock_guard lock(m_key_mutex);
        const store::secret_key* key = key_for_save();
        std::string text = key ? values.dump(-1, ' ', false, k_replace) : values.dump(2, ' ', false, k_replace) + "\n";
        if (key) {
            bytes = store::seal(text, *key);
            sodium_memzero(text.data(), text.size());
        } else {
            bytes.assign(text.begin(), text.end());
        }
    }
    return store::write_atomically(m_folder, name, bytes);
}

// The file is read before data_mutex is taken, so sets go on meanwhile. A missing file must not be
// merged as an empty object: with values and on_disk both {a:1}, `a` would look unchanged here and
// be erased. Emptying `on_disk` makes it count as a local change.
noresult store_plugin::take_in_file(entry& s) {
    auto content = read(s.name);
    if (!content) return content.take_error();
    std::lock_guard data(s.data_mutex);
    // A file gone (or moved aside) holds nothing to take in: what this
    // process has is written whole on its next save.
    if (*content) take_in(s, std::move(**content));
    else s.on_disk = nlohmann::json::object();
    return {};
}

noresult store_plugin::sync(entry& s) {
    std::lock_guard order(s.save_mutex);
    auto locked = store::file_lock::take(m_folder, s.name);
    if (!locked) return locked.take_error();
    return take_in_file(s);
}

noresult store_plugin::save(entry& s) {
    std::lock_guard order(s.save_mutex);
    if (auto r = store::ensure_private_folder(m_folder); !r) return r;
    auto locked = store::file_lock::take(m_folder, s.name);
    if (!locked) return locked.take_error();
    if (auto r = take_in_file(s); !r) return r;
    nlohmann::json values;
    {
        std::lock_guard data(s.data_mutex);
        // The write works from a copy, without data_mutex. If `a` is 1 in the copy and is set to 2
        // during the write, on_disk gets 1 and the next save still sees `a` as changed. A failed
        // write leaves `on_disk` at what was read, so local changes stay pending.
        values = s.values;
    }
    if (auto r = write(s.name, values); !r) return r;
    std::lock_guard data(s.data_mutex);
    s.on_disk = std::move(values);
    return {};
}

result<nlohmann::json> store_plugin::set_if_equal(entry& s, const std::string& key, const nlohmann::json& expected,
                                                  nlohmann::json value) {
    std::lock_guard order(s.save_mutex);
    if (auto r = store::ensure_private_folder(m_folder); !r) return r.take_error();
    auto locked = store::file_lock::take(m_folder, s.name);
    if (!locked) return locked.take_error();
    if (auto r = take_in_file(s); !r) return r.take_error();
    nlohmann::json values;
    {
        std::lock_guard data(s.data_mutex);
        const auto* current = member(s.values, key);
        // The comparison is made after the merge, so an unsaved local value of the key takes
        // precedence over the one on disk. A missing key does not match, not even an expected
        // null, and answers [false, null, false].
        if (!current || *current != expected)
            return nlohmann::json::array({false, current ? *current : nlohmann::json(), current != nullptr});
        values = s.values;
        values[key] = value;
    }
    // Memory changes only once the file holds the value, so that no window
    // sees a swap that did not last.
    if (auto r = write(s.name, values); !r) return r.take_error();
    std::lock_guard data(s.data_mutex);
    // A plain set of the key while the file was written came after the swap and stays.
    if (const auto* current = member(s.values, key); current && *current == expected) s.values[key] = value;
    s.on_disk = std::move(values);
    return nlohmann::json::array({true, std::move(value), true});
}

// Unlike sync this discards unsaved changes. A missing file brings back the defaults, and a failed
// read returns before memory is touched.
noresult store_plugin::reload(entry& s) {
    std::lock_guard order(s.save_mutex);
    auto locked = store::file_lock::take(m_folder, s.name);
    if (!locked) return locked.take_error();
    auto content = read(s.name);
    if (!content) return content.take_error();
    std::lock_guard data(s.data_mutex);
    s.on_disk = *content ? **content : nlohmann::json::object();
    s.values = *content ? std::move(**content) : s.defaults;
    return {};
}

// Needs m_key_mutex held, as it replaces m_key. The text is wiped whether or not it parses, so
// callers cannot use it afterwards.
bool store_plugin::adopt_key(std::string& text) {
    auto key = store::secret_key::from_text(text);
    sodium_memzero(text.data(), text.size());
    if (!key) return false; // not a key of ours: nothing opens with it
    m_key = std::move(*key);
    return true;
}

// Does not make a key, since a new one could not open a file sealed with another. Failures are not
// remembered here, so a later read asks again.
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
    // A failed look-up skips this block: a key may exist that could not be read, and storing a new
    // one might replace it.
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
    // Later saves skip the secret store and write plain. m_key is tested before this flag, so
    // sealing resumes if a read finds the key after all.
    m_secrets_unusable = true;
    return nullptr;
}

} // namespace shell::plugins
