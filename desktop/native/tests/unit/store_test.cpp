// The store plug-in on the fake platform: one store per file for the
// process, sealed saves with the key in the (fake) keyring, the plain
// fallback, unreadable files moved aside, atomic saves under a failing
// write, the commands of its table, and two copies of the program (two
// processes) on one store file.
#include "temp_desktop.hpp"

#include "shell/plugins/store/sealed.hpp"
#include "shell/plugins/store/store_file.hpp"
#include "shell/plugins/store/store_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace {

using json = nlohmann::json;
using zorvu::testing::error_of;
using zorvu::testing::file_bytes;
using zorvu::testing::mode_of;
using zorvu::testing::temp_desktop;
using zorvu::testing::text_of;
using zorvu::testing::value_of;

// A bare name, which the plug-in places in the application's data folder.
constexpr const char* k_file = "zorvu-auth.store.json";

// The token texts are distinctive so that a search through the raw file bytes can tell whether
// they were written in the clear.
const json k_session = {{"access_token", "eyJhbGciOiJIUzI1NiJ9.ACCESS-TOKEN-TEXT.c2ln"},
                        {"refresh_token", "REFRESH-TOKEN-TEXT"},
                        {"user", {{"id", "user-1"}, {"email", "a@example.com"}}}};

// Each test has a temporary desktop of its own, and every application started from it uses the
// same folders, so a second `desk.app()` acts as a restart or another copy. The fake keyring
// belongs to the application's platform and not to the folders: a test that reads a sealed file
// again has to hand the key to the next application with `set_secret`.
class store_test : public ::testing::Test {
protected:
    temp_desktop desk;
    std::filesystem::path file() const { return desk.app_data() / k_file; }

    // Gives back the whole reply, with `ok` and either a value or an error, so that tests can look
    // at refusals too. The helpers below unwrap it.
    static json call(zorvu::testing::fake_app& f, const std::string& label, const std::string& command, json args) {
        return f.fake->window(label).invoke("plugin:store|" + command, args);
    }
    static std::int64_t load(zorvu::testing::fake_app& f, const std::string& label = "main", json options = {}) {
        json args = {{"path", k_file}};
        // The default `{}` makes a null value, and in that case the `options` argument is left out
        // of the call entirely.
        if (!options.is_null()) args["options"] = options;
        return value_of(call(f, label, "load", args)).get<std::int64_t>();
    }
    // The answer is a pair of value and presence, so a stored `false` reads as `[false, true]` and
    // an absent key as `[null, false]`.
    static json get(zorvu::testing::fake_app& f, std::int64_t rid, const std::string& key,
                    const std::string& label = "main") {
        return value_of(call(f, label, "get", {{"rid", rid}, {"key", key}}));
    }
    // Two commands, because `set` changes the store in memory and `save` is what writes the file.
    static void set_and_save(zorvu::testing::fake_app& f, std::int64_t rid, const std::string& key, const json& value) {
        value_of(call(f, "main", "set", {{"rid", rid}, {"key", key}, {"value", value}}));
        value_of(call(f, "main", "save", {{"rid", rid}}));
    }
    // Searches the raw bytes on disk, without opening the seal.
    bool holds(const std::string& needle) const {
        return text_of(file_bytes(file())).find(needle) != std::string::npos;
    }
    // The folder's files but the store's lock file, which stays once made.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(desk.app_data()))
            if (e.path().filename() != shell::plugins::store::lock_file_name(k_file))
                out.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted before tests compare
        // them with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(store_test, windows_share_one_store_per_file_without_reloading) {
    auto f = desk.app();
    ASSERT_TRUE(f.launched);
    const auto rid_main = load(f, "main");
    const auto rid_receive = load(f, "receive");
    // Equal ids mean that both windows work on one store object, which is why the value set by
    // `main` below is seen by `receive` without a save or a reload.
    EXPECT_EQ(rid_main, rid_receive);
    value_of(call(f, "main", "set", {{"rid", rid_main}, {"key", "desktop_session"}, {"value", k_session}}));
    EXPECT_EQ(get(f, rid_receive, "desktop_session", "receive"), json::array({k_session, true}));
    EXPECT_EQ(get(f, rid_receive, "desktop_device_row_id", "receive"), json::array({nullptr, false}));
    // Nothing reaches the disk before a save.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(store_test, a_save_is_sealed_with_a_key_in_the_keyring_and_read_back_after_a_restart) {
    std::string key;
    std::vector<std::uint8_t> saved;
    {
        // The first run ends with this block. The key and the file bytes are copied out because
        // the fake keyring goes away with its application.
        auto f = desk.app();
        const auto rid = load(f);
        set_and_save(f, rid, "desktop_session", k_session);
        set_and_save(f, rid, "tray_only", false);
        key = f.fake->secret(shell::plugins::store_plugin::k_key_name).value_or("");
        saved = file_bytes(file());
    }
    // Base64 turns every 3 bytes into 4 characters and pads the last group: 32 bytes make 11
    // groups, and 11 times 4 is 44.
    EXPECT_EQ(key.size(), 44u) << "32 bytes of base64";
    ASSERT_TRUE(shell::plugins::store::is_sealed(saved));
    // The list has a key name and an id next to the tokens, since the document is sealed as a
    // whole and not value by value.
    for (const char* plain : {"ACCESS-TOKEN-TEXT", "REFRESH-TOKEN-TEXT", "desktop_session", "user-1", "eyJhbGci"})
        EXPECT_FALSE(holds(plain)) << plain;
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(desk.app_data() / shell::plugins::store::lock_file_name(k_file)), 0600u);
    EXPECT_EQ(mode_of(desk.app_data()), 0700u);

    // The callback puts the key into the new keyring before the application starts, as a real
    // keyring would still hold it after a restart.
    auto again = desk.app([&](shell::fake::platform& p) { p.set_secret("store-key", key); });
    const auto rid = load(again);
    EXPECT_EQ(get(again, rid, "desktop_session"), json::array({k_session, true}));
    EXPECT_EQ(get(again, rid, "tray_only"), json::array({false, true}));
    // The one key stays the one key.
    value_of(call(again, "main", "save", {{"rid", rid}}));
    // A save after the restart must reuse the key it found. A new key here would replace the one
    // that other copies hold.
    EXPECT_EQ(again.fake->secret("store-key"), key);
}

// The threads of this process that carry `name`.
std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    // Linux keeps one directory per thread here, with the thread's name in `comm`. Names are cut
    // at 15 characters by the kernel; `shell-blocking` has 14 and so compares whole.
    for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(thread.path() / "comm");
        std::string line;
        // A thread may end between the listing and the read; the failed read then just leaves it
        // out of the count.
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// Returns once the application's blocking pool has run every task it was
// given before: it takes its tasks in order, and a task on each of its
// threads, each waiting until all of them have started, can only all run
// once no earlier task holds a thread.
void wait_for_blocking_pool(shell::app& app) {
    // The count covers the whole process, so no other application may be alive at this point.
    // Threads of a second pool would raise the number, and this pool could never start enough
    // tasks to open the gate.
    const std::size_t threads = threads_named("shell-blocking");
    // With a count of zero the gate would be open at once and the wait would prove nothing.
    ASSERT_GT(threads, 0u);
    struct gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t started = 0;
    };
    // Shared ownership, because tasks can still be blocked on the gate after this function has
    // given up waiting and returned.
    auto g = std::make_shared<gate>();
    for (std::size_t i = 0; i < threads; ++i)
        app.spawn_blocking([g, threads] {
            // Waiting releases the mutex, which lets the next task in to count itself. With three
            // threads the first two block, and the third brings the count to 3 and wakes them all.
            std::unique_lock lock(g->mutex);
            ++g->started;
            g->changed.notify_all();
            g->changed.wait(lock, [&] { return g->started == threads; });
        });
    // The condition is tested before the first sleep, so it does no harm if all tasks have started
    // by now.
    std::unique_lock lock(g->mutex);
    // The bound only keeps a broken pool from hanging the suite.
    ASSERT_TRUE(g->changed.wait_for(lock, std::chrono::seconds(10), [&] { return g->started == threads; }));
}

// A sealed file's key is asked for as the program starts, beside the
// pages' own start, so that their first load does not wait a round of the
// Secret Service; a folder without a sealed file asks nothing.
class store_key_at_start_test : public store_test {
protected:
    // The key of a sealed file saved by an earlier run.
    std::string saved_earlier() {
        // This application ends when the function returns, leaving only the sealed file on disk.
        // The key is returned as text for the next keyring, or empty if none was stored.
        auto f = desk.app();
        set_and_save(f, load(f), "desktop_session", k_session);
        return f.fake->secret(shell::plugins::store_plugin::k_key_name).value_or("");
    }
};

TEST_F(store_key_at_start_test, is_looked_up_once_and_serves_the_first_load) {
    const std::string key = saved_earlier();
    auto f = desk.app([&](shell::fake::platform& p) { p.set_secret("store-key", key); });
    // Waiting for the look-up before asking for the load shows that the launch started it by
    // itself.
    ASSERT_TRUE(f.fake->run_until([&] { return f.fake->secret_lookups() == 1; }));
    EXPECT_EQ(get(f, load(f), "desktop_session"), json::array({k_session, true}));
    // Still one: the load used the key that the look-up at start had brought.
    EXPECT_EQ(f.fake->secret_lookups(), 1u);
}

TEST_F(store_key_at_start_test, is_not_asked_for_without_a_sealed_file) {
    {
        // Without a secret service the save is plain, which gives the next run a store file that
        // needs no key.
        auto plain = desk.app([](shell::fake::platform& p) { p.set_secret_service(false); });
        set_and_save(plain, load(plain), "tray_only", true);
    }
    auto f = desk.app();
    EXPECT_EQ(get(f, load(f), "tray_only"), json::array({true, true}));
    wait_for_blocking_pool(*f.app); // the look-up at start has been decided on
    // The count is read only after the pool has been drained; a zero read earlier could just mean
    // that the look-up had not started yet.
    EXPECT_EQ(f.fake->secret_lookups(), 0u);
}

TEST_F(store_key_at_start_test, a_load_that_waited_for_it_gets_its_failure_and_the_next_load_asks_again) {
    const std::string key = saved_earlier();
    // The look-up is both held and set to fail, so the test decides when the failure arrives and
    // can place a load before it.
    auto f = desk.app([&](shell::fake::platform& p) {
        p.set_secret("store-key", key);
        p.hold_secret_lookups(true);
        p.fail("secrets.lookup", "the keyring daemon did not answer");
    });
    ASSERT_TRUE(f.fake->run_until([&] { return f.fake->secret_lookups() == 1; }));
    // The load is asked for while the look-up is held, and answered once it ends.
    auto load_reply = f.fake->window("main").begin_invoke("plugin:store|load", {{"path", k_file}});
    // `begin_invoke` returns without waiting for the answer, so the pending state can be observed
    // here.
    EXPECT_FALSE(load_reply->answered());
    f.fake->hold_secret_lookups(false);
    ASSERT_TRUE(f.fake->run_until([&] { return load_reply->answered(); }));
    const std::string error = error_of(json::parse(*load_reply->json));
    EXPECT_NE(error.find("the keyring daemon did not answer"), std::string::npos) << error;
    // The waiting load shared the failed look-up and did not start one of its own.
    EXPECT_EQ(f.fake->secret_lookups(), 1u);
    // The failure is not remembered: this load asks the keyring anew, succeeds, and brings the
    // count to 2.
    EXPECT_EQ(get(f, load(f), "desktop_session"), json::array({k_session, true}));
    EXPECT_EQ(f.fake->secret_lookups(), 2u);
}

TEST_F(store_test, a_plain_file_is_read_and_sealed_on_its_next_save) {
    // No application has run yet in this test, so the folder has to be made by hand.
    std::filesystem::create_directories(desk.app_data());
    zorvu::testing::write_file(
        file(), R"({"desktop_installation_id": "0123456789abcdef0123456789abcdef", "tray_only": false})");
    // Starting from a mode that others can read makes the 0600 checked below the work of the save.
    std::filesystem::permissions(file(), std::filesystem::perms(0644));
    auto f = desk.app();
    const auto rid = load(f);
    EXPECT_EQ(get(f, rid, "tray_only"), json::array({false, true}));
    EXPECT_TRUE(holds("0123456789abcdef")) << "untouched before the save";
    // Nothing was set since the load; a save rewrites the file sealed even when the content has
    // not changed.
    value_of(call(f, "main", "save", {{"rid", rid}}));
    EXPECT_TRUE(shell::plugins::store::is_sealed(file_bytes(file())));
    EXPECT_FALSE(holds("0123456789abcdef"));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(get(f, rid, "desktop_installation_id"), json::array({"0123456789abcdef0123456789abcdef", true}));
}

TEST_F(store_test, without_a_keyring_the_file_is_plain_but_private) {
    std::filesystem::create_directories(desk.app_data());
    // The folder starts out open to others, so the 0700 below shows that an existing folder is
    // tightened and not just created that way.
    std::filesystem::permissions(desk.app_data(), std::filesystem::perms(0755));
    auto f = desk.app([](shell::fake::platform& p) { p.set_secret_service(false); });
    const auto rid = load(f);
    set_and_save(f, rid, "desktop_session", k_session);
    // The whole file parses as the store's own object, with no wrapper around the entries.
    const json on_disk = json::parse(text_of(file_bytes(file())));
    EXPECT_EQ(on_disk, (json{{"desktop_session", k_session}}));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(desk.app_data()), 0700u);
}

TEST_F(store_test, a_sealed_file_is_kept_when_the_keyring_is_away) {
    {
        auto f = desk.app();
        set_and_save(f, load(f), "desktop_session", k_session);
    }
    const auto before = file_bytes(file());
    // The keyring cannot be reached at all here. That says nothing about the file, so the load
    // fails and the file stays in place. A keyring that answers but has no key is the other case,
    // `sealed_but_no_key_kept`, where the file is moved aside.
    auto f = desk.app([](shell::fake::platform& p) { p.set_secret_service(false); });
    const std::string error = error_of(call(f, "main", "load", {{"path", k_file}}));
    // `rfind` with position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(error.rfind(std::string("cannot open store file ") + k_file + ": ", 0), 0u) << error;
    EXPECT_EQ(file_bytes(file()), before);
    EXPECT_EQ(folder_names(), std::vector<std::string>{k_file});
}

// The content is a function, so the bytes are made when the test runs and not while the table of
// cases is being set up.
struct unreadable_case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> content;
    // False stands for a keyring that works but has no key for the store.
    bool key_in_keyring = true;
};

class unreadable_file_test : public store_test, public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(unreadable_file_test, is_moved_aside_and_never_overwritten) {
    const auto& c = GetParam();
    std::filesystem::create_directories(desk.app_data());
    const auto bytes = c.content();
    {
        // The block closes the stream, so all bytes are in the file before the application reads
        // it.
        std::ofstream out(file(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A fresh random key for each run, different from the one used by `sealed_with_another_key`.
    auto key = shell::plugins::store::secret_key::random();
    ASSERT_TRUE(key);
    auto f = desk.app([&](shell::fake::platform& p) {
        if (c.key_in_keyring) p.set_secret("store-key", key->to_text());
    });
    const auto rid = load(f);
    // The load succeeds and gives an empty store, so pages can go on working after a damaged file.
    EXPECT_EQ(value_of(call(f, "main", "length", {{"rid", rid}})), 0);
    EXPECT_EQ(folder_names(), (std::vector<std::string>{std::string(k_file) + ".unreadable-1"}));
    set_and_save(f, rid, "tray_only", true);
    // Compared after a save under the original name, which is the moment when the old bytes could
    // have been lost.
    EXPECT_EQ(file_bytes(desk.app_data() / (std::string(k_file) + ".unreadable-1")), bytes);
    EXPECT_TRUE(std::filesystem::exists(file()));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The key is dropped on return, so nothing in the test can open these bytes again.
std::vector<std::uint8_t> sealed_with_another_key() {
    auto other = shell::plugins::store::secret_key::random();
    return shell::plugins::store::seal(R"({"tray_only":false})", *other);
}

// The first three contents fail as plain JSON objects and the others fail at the seal. An empty
// file belongs to the first group: it is moved aside like the rest and not taken for an empty
// store.
INSTANTIATE_TEST_SUITE_P(
    files, unreadable_file_test,
    ::testing::Values(unreadable_case{"not_json", [] { return bytes_of("{\"desktop_session\": {\"access_t"); }},
                      unreadable_case{"an_array", [] { return bytes_of("[1, 2, 3]"); }},
                      unreadable_case{"empty", [] { return bytes_of(""); }},
                      unreadable_case{"sealed_with_another_key", sealed_with_another_key},
                      unreadable_case{"sealed_and_cut_short",
                                      [] {
                                          auto b = sealed_with_another_key();
                                          b.resize(20);
                                          return b;
                                      }},
                      unreadable_case{"sealed_but_no_key_kept", sealed_with_another_key, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The suffix counts up to a free number: with `-1` taken the new file becomes `-2`, and the bytes
// kept earlier are not replaced.
TEST_F(store_test, a_second_unreadable_file_gets_a_name_of_its_own) {
    std::filesystem::create_directories(desk.app_data());
    zorvu::testing::write_file(desk.app_data() / (std::string(k_file) + ".unreadable-1"), "older");
    zorvu::testing::write_file(file(), "garbage");
    auto f = desk.app();
    load(f);
    EXPECT_EQ(text_of(file_bytes(desk.app_data() / (std::string(k_file) + ".unreadable-1"))), "older");
    EXPECT_EQ(text_of(file_bytes(desk.app_data() / (std::string(k_file) + ".unreadable-2"))), "garbage");
}

TEST_F(store_test, a_save_that_fails_to_write_leaves_the_old_file_as_it_was) {
    auto f = desk.app();
    const auto rid = load(f);
    set_and_save(f, rid, "desktop_session", k_session);
    // The state that the failing save must leave untouched, byte for byte.
    const auto before = file_bytes(file());

    // 256 KiB of text is four times the limit set below, so the write fails whatever the seal adds
    // to it.
    value_of(call(f, "main", "set", {{"rid", rid}, {"key", "big"}, {"value", std::string(256 * 1024, 'x')}}));
    // Writes past 64 KiB fail (EFBIG) for the whole process while it holds.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Copying the old limits keeps the hard limit as it was. Only the soft one is lowered, and an
    // unprivileged process may raise that again afterwards.
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The reply is just stored here and examined after the limit is back, so that no check runs,
    // or prints, under the small limit.
    const auto failed = call(f, "main", "save", {{"rid", rid}});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_NE(error_of(failed).find("File too large"), std::string::npos) << failed.dump();
    EXPECT_EQ(file_bytes(file()), before);
    EXPECT_EQ(folder_names(), std::vector<std::string>{k_file}) << "no half-written file left behind";
    // The failed save did not drop the change from memory: the same save works once the limit is
    // lifted, without setting the value again.
    value_of(call(f, "main", "save", {{"rid", rid}}));
    EXPECT_GT(file_bytes(file()).size(), 256u * 1024);
}

TEST_F(store_test, only_bare_file_names_are_stores) {
    auto f = desk.app();
    // `sub/../x` would resolve to a plain name inside the folder and is refused all the same,
    // since the text is judged as given. The backslash counts as a separator too.
    for (const char* name : {"../x", "a/b", "", ".", "..", "/abs/x.json", "a\\b", "sub/../x"}) {
        const std::string error = error_of(call(f, "main", "load", {{"path", name}}));
        EXPECT_EQ(error, std::string("invalid args `path` for command `plugin:store|load`: a store is named by a bare "
                                     "file name (no folder, no `..`), not `") +
                             name + "`")
            << name;
    }
    // The refusal comes before anything is created, even the data folder.
    EXPECT_FALSE(std::filesystem::exists(desk.app_data()));
    // The place where `../x` would have ended up if it had been joined to the data folder.
    EXPECT_FALSE(std::filesystem::exists(desk.home() / ".local/share/x"));
}

TEST_F(store_test, set_if_absent_from_two_windows_keeps_the_first_value) {
    auto f = desk.app();
    const auto rid = load(f);
    load(f, "send");
    // Posts the raw message and does not wait, unlike `invoke`, so that requests from two windows
    // can be under way together. Each message carries the bridge key of the window that sends it.
    auto message = [&](const std::string& label, const std::string& value) {
        const json m = {
            {"cmd", "plugin:store|set"},
            {"args", {{"rid", rid}, {"key", "desktop_installation_id"}, {"value", value}, {"ifAbsent", true}}},
            {"key", f.fake->window(label).state().options.bridge_key}};
        return f.fake->window(label).post(m.dump());
    };
    auto first = message("main", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    auto second = message("send", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    ASSERT_TRUE(f.fake->run_until([&] { return first->answered() && second->answered(); }));
    // Both replies carry the value that is stored, so the window that came second learns the value
    // it has to use.
    EXPECT_EQ(json::parse(*first->json)["value"], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(json::parse(*second->json)["value"], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(get(f, rid, "desktop_installation_id", "send"), json::array({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true}));
    // A plain set still replaces.
    value_of(call(f, "send", "set", {{"rid", rid}, {"key", "desktop_installation_id"}, {"value", "c"}}));
    EXPECT_EQ(get(f, rid, "desktop_installation_id"), json::array({"c", true}));
}

TEST_F(store_test, compare_and_set_stores_and_saves_only_over_the_expected_value) {
    auto f = desk.app();
    const auto rid = load(f);
    // The reply has three parts: whether the value was stored, the value now in the store, and
    // whether the key exists.
    auto swap = [&](const std::string& key, const json& expected, const json& value) {
        return call(f, "main", "set", {{"rid", rid}, {"key", key}, {"value", value}, {"ifEquals", expected}});
    };
    EXPECT_EQ(value_of(swap("desktop_session", k_session, "x")), json::array({false, nullptr, false}))
        << "no value to match";
    value_of(call(f, "main", "set", {{"rid", rid}, {"key", "desktop_session"}, {"value", k_session}}));
    json other = k_session;
    other["refresh_token"] = "OTHER";
    // The two sessions differ in one nested field, which is enough to count as different. The
    // reply shows the current value, from which the caller can try again.
    EXPECT_EQ(value_of(swap("desktop_session", other, "x")), json::array({false, k_session, true}));
    EXPECT_FALSE(std::filesystem::exists(file())) << "nothing written when the values differ";

    EXPECT_EQ(value_of(swap("desktop_session", k_session, other)), json::array({true, other, true}));
    // A new application with the same key reads from disk, which shows that the swap saved by
    // itself; no `save` command was sent here.
    auto again = desk.app(
        [&](shell::fake::platform& p) { p.set_secret("store-key", f.fake->secret("store-key").value_or("")); });
    EXPECT_EQ(get(again, load(again), "desktop_session"), json::array({other, true})) << "saved with the swap";

    // The two conditions contradict each other, one wanting a value and the other wanting none, so
    // the call is refused by argument name.
    EXPECT_EQ(error_of(call(f, "main", "set",
                            {{"rid", rid}, {"key", "k"}, {"value", 1}, {"ifEquals", 0}, {"ifAbsent", true}})),
              "invalid args `ifEquals` for command `plugin:store|set`: not together with `ifAbsent`");
}

TEST_F(store_test, compare_and_set_from_two_windows_at_once_lets_one_win) {
    auto f = desk.app();
    const auto rid = load(f);
    load(f, "send");
    // Saved first, so that both windows start from an expected value that matches the file.
    set_and_save(f, rid, "desktop_session", k_session);
    auto message = [&](const std::string& label, const std::string& token) {
        json value = k_session;
        value["refresh_token"] = token;
        const json m = {{"cmd", "plugin:store|set"},
                        {"args", {{"rid", rid}, {"key", "desktop_session"}, {"value", value}, {"ifEquals", k_session}}},
                        {"key", f.fake->window(label).state().options.bridge_key}};
        return f.fake->window(label).post(m.dump());
    };
    auto first = message("main", "FROM-MAIN");
    auto second = message("send", "FROM-SEND");
    ASSERT_TRUE(f.fake->run_until([&] { return first->answered() && second->answered(); }));
    const json a = json::parse(*first->json)["value"];
    const json b = json::parse(*second->json)["value"];
    // Which window wins is left open: exactly one of the two flags must be true, and the checks
    // below derive the expected token from it.
    EXPECT_NE(a[0], b[0]) << "one of them stored";
    EXPECT_EQ(a[1], b[1]) << "both see the one value stored";
    EXPECT_EQ(get(f, rid, "desktop_session"), json::array({a[1], true}));
    EXPECT_EQ(a[1]["refresh_token"], a[0] == true ? "FROM-MAIN" : "FROM-SEND") << a.dump();
}

TEST_F(store_test, the_commands_of_the_table) {
    auto f = desk.app();
    // The defaults fill the new store in memory at load; `reset` below returns to them.
    const auto rid = load(f, "main", {{"defaults", {{"tray_only", true}}}});
    // The commands come from `settings` with the id that `main` loaded, as an id is good in every
    // window used here.
    auto run = [&](const std::string& command, json extra = json::object()) {
        extra["rid"] = rid;
        return value_of(call(f, "settings", command, extra));
    };
    EXPECT_EQ(run("get", {{"key", "tray_only"}}), json::array({true, true}));
    run("set", {{"key", "desktop_device_row_id"}, {"value", "row-7"}});
    // Listed in key order and not in order of insertion: `tray_only` was there first but comes
    // second.
    EXPECT_EQ(run("keys"), json::array({"desktop_device_row_id", "tray_only"}));
    EXPECT_EQ(run("values"), json::array({"row-7", true}));
    EXPECT_EQ(run("entries"),
              json::array({json::array({"desktop_device_row_id", "row-7"}), json::array({"tray_only", true})}));
    EXPECT_EQ(run("length"), 2);
    EXPECT_EQ(run("has", {{"key", "tray_only"}}), true);
    EXPECT_EQ(run("delete", {{"key", "tray_only"}}), true);
    // `delete` answers whether the key was there, so the second call gives false and is not an
    // error.
    EXPECT_EQ(run("delete", {{"key", "tray_only"}}), false);
    EXPECT_EQ(run("has", {{"key", "tray_only"}}), false);
    // From here memory and file drift apart. The file gets only `row-7`; `clear` empties memory,
    // `reset` puts the default `tray_only` back, and neither is saved. `reload` then takes the
    // file's content as it stands, so `row-7` returns and the default is gone.
    run("save");
    run("clear");
    EXPECT_EQ(run("length"), 0);
    run("reset");
    EXPECT_EQ(run("entries"), json::array({json::array({"tray_only", true})}));
    run("reload");
    EXPECT_EQ(run("entries"), json::array({json::array({"desktop_device_row_id", "row-7"})}));
    // `get_store` finds a store that is already loaded and answers null for any other name,
    // without loading it.
    EXPECT_EQ(value_of(call(f, "help", "get_store", {{"path", k_file}})), rid);
    EXPECT_EQ(value_of(call(f, "help", "get_store", {{"path", "other.json"}})), nullptr);

    EXPECT_EQ(error_of(call(f, "main", "get", {{"rid", 99}, {"key", "x"}})), "store resource 99 is not loaded");
    // Arguments are not converted: a number written as text is refused, even though a store with
    // that id may exist.
    EXPECT_EQ(error_of(call(f, "main", "get", {{"rid", "1"}, {"key", "x"}})),
              "invalid args `rid` for command `plugin:store|get`: expected an integer, found a string");
    EXPECT_EQ(error_of(call(f, "main", "set", {{"rid", rid}, {"key", "x"}})),
              "invalid args `value` for command `plugin:store|set`: missing required key value");
    // Another store file is another store.
    const auto other = value_of(call(f, "main", "load", {{"path", "other.json"}})).get<std::int64_t>();
    EXPECT_NE(other, rid);
    EXPECT_EQ(value_of(call(f, "main", "length", {{"rid", other}})), 0);
}

// A second copy of the program on the same folders: a forked child with an
// application of its own (made after the fork), which the test moves one
// step at a time. A step answers whether it went as it should; the child
// leaves with `_exit`, so nothing of the test's state is torn down there.
class second_copy {
public:
    using step = std::function<bool(zorvu::testing::fake_app&)>;

    second_copy(const temp_desktop& desk, std::function<void(shell::fake::platform&)> prepare,
                std::vector<step> steps) {
        // One pipe for each direction. A byte on `go` lets the child run its next step, and a byte
        // on `done` brings back 1 or 0 as the result.
        int go[2];
        int done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe failed");
        // What the test printed so far must not come out of the child too.
        std::fflush(stdout);
        std::fflush(stderr);
        // The child gets only the calling thread, so the tests create this object before they
        // start an application of their own; threads of an application already running would be
        // missing in the child.
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        // The child closes the ends it does not use. If it kept the write end of `go`, it would
        // not see the end of the pipe when the parent closes it, and would wait for ever.
        if (m_pid == 0) {
            ::close(go[1]);
            ::close(done[0]);
            auto f = desk.app(prepare);
            for (auto& s : steps) {
                char c = 0;
                // Reading nothing means that the parent closed the pipe before all steps were
                // asked for. The child then leaves with 2, and `finish` reports false.
                if (::read(go[0], &c, 1) != 1) ::_exit(2);
                // A launch that failed makes each step answer 0, so the parent sees it at the
                // first step.
                c = f.launched && s(f) ? 1 : 0;
                if (::write(done[1], &c, 1) != 1) ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        m_go = go[1];
        m_done = done[0];
    }
    // Also ends and collects the child when a failed assertion leaves the test early. After an
    // explicit `finish` this does nothing more.
    ~second_copy() { finish(); }
    second_copy(const second_copy&) = delete;
    second_copy& operator=(const second_copy&) = delete;

    // Runs the next step and waits for it: whether it went as it should.
    bool run() {
        start();
        return wait();
    }
    // Separate from `wait` so that the test can do work of its own while the child is running its
    // step.
    void start() {
        const char c = 1;
        if (::write(m_go, &c, 1) != 1) ADD_FAILURE() << "the second copy is gone";
    }
    // False both when the step reported a failure and when the child is gone and the pipe has
    // ended.
    bool wait() {
        char c = 0;
        return ::read(m_done, &c, 1) == 1 && c == 1;
    }
    // Waits for the child's end: whether it ran every step and left cleanly.
    bool finish() {
        // A second call returns the stored result, so the descriptors are closed once and the
        // child is waited for once.
        if (m_pid <= 0) return m_clean;
        ::close(m_go);
        ::close(m_done);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        // Death by a signal and any other exit code, such as the 2 used above, both count as not
        // clean.
        m_clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return m_clean;
    }

private:
    // Zero means that there is no child left to wait for.
    pid_t m_pid = 0;
    int m_go = -1;
    int m_done = -1;
    bool m_clean = false;
};

// Both copies find the key in the keyring (sealed files), or neither has a
// keyring (plain files).
struct copies_case {
    const char* name;
    bool sealed;
};

class two_copies_test : public store_test, public ::testing::WithParamInterface<copies_case> {
protected:
    // Prepares the platform of every copy in a test in the same way. The key is made on the first
    // call and kept, so a later copy can open what an earlier one sealed; a new key for each call
    // would make the file unreadable to the others.
    std::function<void(shell::fake::platform&)> keyring() {
        if (!GetParam().sealed) return [](shell::fake::platform& p) { p.set_secret_service(false); };
        if (m_key.empty()) m_key = shell::plugins::store::secret_key::random()->to_text();
        // The key is captured by value, so the callback does not depend on the fixture when it
        // runs later.
        return [key = m_key](shell::fake::platform& p) { p.set_secret("store-key", key); };
    }
    // What a copy started now reads from the file.
    json on_disk() {
        // A fresh application has nothing in memory, so its entries are those of the file at this
        // moment.
        auto f = desk.app(keyring());
        return value_of(call(f, "main", "entries", {{"rid", load(f)}}));
    }
    // Answers with a bool because that is what travels back through the pipe. Loading each time is
    // cheap to reason about: a store that is already loaded gives its existing id again. The save
    // is not tried when the set was refused.
    static bool step_set_and_save(zorvu::testing::fake_app& f, const std::string& key, const json& value) {
        const auto rid = value_of(call(f, "main", "load", {{"path", k_file}}));
        return call(f, "main", "set", {{"rid", rid}, {"key", key}, {"value", value}}).value("ok", false) &&
               call(f, "main", "save", {{"rid", rid}}).value("ok", false);
    }

private:
    std::string m_key;
};

// One pair in the shape that the `entries` command lists.
static json entry(const std::string& key, const json& value) { return json::array({key, value}); }

TEST_P(two_copies_test, neither_copy_loses_what_the_other_saved) {
    auto other = second_copy(
        desk, keyring(),
        {
            [](auto& f) { return load(f) > 0; },
            [](auto& f) { return step_set_and_save(f, "desktop_session", k_session); },
            // A sign-out there, and a switch set there.
            [](auto& f) {
                const auto rid = load(f);
                return value_of(call(f, "main", "delete", {{"rid", rid}, {"key", "desktop_session"}})) == true &&
                       step_set_and_save(f, "tray_only", false);
            },
        });
    // Made after the fork. This copy loads an empty store, and what the other one saves later is
    // not in its memory.
    auto f = desk.app(keyring());
    const auto rid = load(f);
    ASSERT_TRUE(other.run()) << "the second copy loads the store as well";

    ASSERT_TRUE(other.run());
    EXPECT_EQ(get(f, rid, "desktop_session"), json::array({nullptr, false}))
        << "memory, as this copy last saw the file";
    // With `latest` the value is taken from the file, while the plain `get` above answers from
    // memory.
    EXPECT_EQ(value_of(call(f, "main", "get", {{"rid", rid}, {"key", "desktop_session"}, {"latest", true}})),
              json::array({k_session, true}));
    // This copy has not taken in the session yet. The save must merge its one change into the file
    // and not write its memory over it, or the session saved by the other copy would be lost.
    set_and_save(f, rid, "desktop_installation_id", "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(on_disk(), json::array({entry("desktop_installation_id", "0123456789abcdef0123456789abcdef"),
                                      entry("desktop_session", k_session)}));
    EXPECT_EQ(get(f, rid, "desktop_session"), json::array({k_session, true})) << "taken in by the save";

    ASSERT_TRUE(other.run());
    // The session is still in this copy's memory, but it was not changed here since the last save,
    // so the removal made by the other copy wins. Writing it back would undo the sign-out.
    set_and_save(f, rid, "desktop_device_row_id", "row-1");
    EXPECT_EQ(on_disk(), json::array({entry("desktop_device_row_id", "row-1"),
                                      entry("desktop_installation_id", "0123456789abcdef0123456789abcdef"),
                                      entry("tray_only", false)}))
        << "the session removed there stays removed";
    EXPECT_TRUE(other.finish());
}

TEST_P(two_copies_test, saves_of_both_copies_at_the_same_time_lose_nothing) {
    constexpr int k_saves = 40;
    // The two copies use different key prefixes, `b-` here and `a-` below, so no save replaces a
    // value of the other and each missing entry is a lost save.
    auto other = second_copy(desk, keyring(), {[](auto& f) {
                                 for (int i = 0; i < k_saves; ++i)
                                     if (!step_set_and_save(f, "b-" + std::to_string(i), i)) return false;
                                 return true;
                             }});
    auto f = desk.app(keyring());
    const auto rid = load(f);
    // `start` and not `run`: the child's loop has to overlap with the loop below.
    other.start();
    for (int i = 0; i < k_saves; ++i) set_and_save(f, rid, "a-" + std::to_string(i), i);
    ASSERT_TRUE(other.wait());
    // 40 keys from each copy make 80 entries.
    EXPECT_EQ(on_disk().size(), 2u * k_saves);
    EXPECT_TRUE(other.finish());
}

// Both copies add one to a counter many times over with compare-and-set,
// each trying again when the other came first: no increment is lost.
TEST_P(two_copies_test, compare_and_set_is_decided_against_the_file_for_both_copies) {
    constexpr int k_increments = 25;
    auto increment = [](zorvu::testing::fake_app& f, std::int64_t rid) {
        // Taken from memory, so it may already be out of date; the first attempt then simply fails
        // and brings the current value.
        json seen = value_of(call(f, "main", "get", {{"rid", rid}, {"key", "counter"}}))[0];
        // The bound turns endless retrying into a failed test.
        for (int tries = 0; tries < 1000; ++tries) {
            const json next = seen.get<int>() + 1;
            const json now = value_of(
                call(f, "main", "set", {{"rid", rid}, {"key", "counter"}, {"value", next}, {"ifEquals", seen}}));
            if (now[0] == true) return true;
            // The next try starts from the value in the reply. If this copy saw 3 and the other
            // has stored 4 meanwhile, the set that expects 3 is refused with 4, and the next try
            // expects 4 and stores 5.
            seen = now[1];
        }
        return false;
    };
    {
        // The counter is saved as 0 before the fork, so both copies find a number to start from,
        // and this application has ended by the time the child is made.
        auto f = desk.app(keyring());
        set_and_save(f, load(f), "counter", 0);
    }
    auto other = second_copy(desk, keyring(), {[&](auto& f) {
                                 const auto rid = load(f);
                                 for (int i = 0; i < k_increments; ++i)
                                     if (!increment(f, rid)) return false;
                                 return true;
                             }});
    auto f = desk.app(keyring());
    const auto rid = load(f);
    other.start();
    for (int i = 0; i < k_increments; ++i) ASSERT_TRUE(increment(f, rid));
    ASSERT_TRUE(other.wait());
    // 25 increments from each copy give 50; a lower number would mean that one copy overwrote a
    // step of the other.
    EXPECT_EQ(on_disk(), json::array({entry("counter", 2 * k_increments)}));
    EXPECT_TRUE(other.finish());
}

// Each test runs once with sealed and once with plain files, as merging and comparing must work
// the same for both formats.
INSTANTIATE_TEST_SUITE_P(files, two_copies_test,
                         ::testing::Values(copies_case{"sealed", true}, copies_case{"plain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
