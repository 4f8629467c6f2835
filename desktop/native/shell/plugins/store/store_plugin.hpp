#pragma once

#include "shell/core/plugin.hpp"
#include "shell/plugins/store/sealed.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shell {
class secret_store;
}

namespace shell::plugins {

// Key-value JSON store files in the application data folder. One
// in-memory store per file for the whole process: every window that loads
// a file gets the same resource id and sees what any window set, without
// reloading. Saves are atomic and private (folder 0700, file 0600); at rest
// the file is sealed with a random key kept in the desktop's secret store,
// or plain when no secret store is usable. A plain file is read and sealed
// on its next save; a file that cannot be read is moved aside, never
// overwritten. Other copies of the program meet at the file's advisory
// lock: a save takes in what they saved and keeps it, and a
// compare-and-set is decided against the file. Memory operations answer
// at once; loads, reloads, saves and what reads the file run on the
// blocking pool.
class store_plugin final : public plugin {
public:
    store_plugin();
    ~store_plugin() override;
    noresult setup(app& application, const nlohmann::json& settings) override;

    // The name of the key in the secret store.
    static constexpr std::string_view k_key_name = "store-key";

    struct entry;

private:
    // The commands, one function each. Those on the memory of one store
    // (has, delete, keys, ...) are store_ops; save and reload are file_ops.
    void run_load(invocation call);
    // The resource id of a file loaded already, or null.
    void run_get_store(invocation call);
    // With ifAbsent the key is set only when it has no value, at once for
    // all windows, and the answer is the value the key now holds. With
    // ifEquals it is a compare-and-set against the file, for every copy of
    // the program: on the blocking pool, under the file's lock, what
    // other copies saved is taken in, the value is stored only when the
    // key holds one equal to ifEquals, and then saved; the answer is
    // [stored, value, exists]: whether this call stored, and the key as it
    // is afterwards.
    void run_set(invocation call);
    // With latest the value is read as it is now, also when another copy
    // of the program saved it: on the blocking pool, what other copies
    // saved is taken in first (keys changed here and not saved yet stay).
    void run_get(invocation call);

    using store_op = result<nlohmann::json> (*)(entry&, const invocation&);
    using file_op = noresult (store_plugin::*)(entry&);
    // A command on the store the call's `rid` names, answered at once.
    command_handler on_store(store_op op);
    // A command on the file of the store the call's `rid` names, run on
    // the blocking pool; it answers null.
    command_handler on_file(file_op op);
    std::shared_ptr<entry> find(std::uint64_t rid) const;
    result<std::shared_ptr<entry>> store_arg(const invocation& call) const;
    // `early_lookup_running`: the key was still being looked up at start
    // when the load was asked for; a sealed file then takes that look-up's
    // outcome.
    result<std::uint64_t> load(const std::string& name, nlohmann::json defaults, bool early_lookup_running);
    // The file's content as a JSON object; nothing when there is no file.
    // An unreadable file is moved aside first (and gives nothing). A sealed
    // file read while the look-up at start runs takes its outcome.
    result<std::optional<nlohmann::json>> read(const std::string& name);
    result<std::optional<nlohmann::json>> read(const std::string& name, bool early_lookup_running);
    // Seals (or not) and writes the values as the file, atomically.
    noresult write(const std::string& name, const nlohmann::json& values);
    // Reads the file and takes in what other copies saved. With
    // s.save_mutex and the file's lock held.
    noresult take_in_file(entry& s);
    // Takes in what other copies saved, under the file's lock.
    noresult sync(entry& s);
    // Under the file's lock: takes in what other copies saved, then
    // writes what this process has. The file thus keeps every key another
    // copy saved that was not changed here.
    noresult save(entry& s);
    // The compare-and-set of `set` with ifEquals: [stored, value, exists].
    result<nlohmann::json> set_if_equal(entry& s, const std::string& key, const nlohmann::json& expected,
                                        nlohmann::json value);
    noresult reload(entry& s);
    // The key to seal with, made and kept in the secret store on first
    // use; nothing means write plain. With m_key_mutex held.
    const store::secret_key* key_for_save();
    // The key for opening a sealed file; nothing when the secret store
    // has none; an error when it cannot be asked. With m_key_mutex held.
    result<const store::secret_key*> key_for_read();
    // Takes a key in its text form (and wipes the text); false when it is not one.
    bool adopt_key(std::string& text);
    // At start, on the blocking pool: asks the secret store for the key
    // when the folder holds a sealed file, which the first load will open.
    void look_up_key_early();

    std::string m_folder;
    std::string m_key_label;
    shell::secret_store* m_secrets = nullptr;

    mutable std::mutex m_mutex; // the tables below
    std::map<std::string, std::shared_ptr<entry>, std::less<>> m_by_name;
    std::map<std::uint64_t, std::shared_ptr<entry>> m_by_rid;
    std::uint64_t m_next_rid = 1;

    std::mutex m_load_mutex; // one load at a time: a file is read once
    std::mutex m_key_mutex;  // the key and what is known of the secret store
    std::optional<store::secret_key> m_key;
    bool m_secrets_unusable = false; // no key could be kept this run: write plain
    // While the early lookup runs; a read that began meanwhile takes its
    // outcome rather than asking the secret store a second time.
    std::atomic<bool> m_early_lookup{false};
    std::optional<error> m_early_lookup_failure; // with m_key_mutex held
};

} // namespace shell::plugins
