/*
 * Tests the rules that decide which paths and addresses a page may use, from the pattern matchers
 * up to the plug-ins' scopes. The scope tests share a fake application that is built but not
 * launched, and ask its file plug-in, its authority and its folders directly, without sending
 * commands. The shell rule and the two kinds of pattern need no application. Nearly all are tables
 * of inputs with the expected answer, where the refused neighbours of an allowed value matter as
 * much as the value itself.
 */
#include "support.hpp"

#include "shell/core/glob.hpp"
#include "shell/core/paths.hpp"
#include "shell/plugins/fs/fs_plugin.hpp"
#include "shell/plugins/opener/scope.hpp"
#include "shell/plugins/shell/open_rule.hpp"

#include <gtest/gtest.h>

namespace {

using zorvu::testing::make_fake_app;

// The fake desktop's folders: home /home/fake, Downloads below it, /tmp.
class scope_test : public ::testing::Test {
protected:
    // Building the application is enough to have its plug-ins, scopes and folders, so the launch
    // is left out.
    zorvu::testing::fake_app f = make_fake_app({.launch = false});
    // The plug-in belongs to the application, so the reference is good as long as the fixture
    // lives.
    shell::plugins::fs_plugin& fs() { return *f.app->plugin<shell::plugins::fs_plugin>(); }
};

struct path_case {
    const char* path;
    // The path after folding, which is what check hands back for later use.
    const char* tested_as; // null: refused
};

class fs_scope_test : public scope_test, public ::testing::WithParamInterface<path_case> {};

TEST_P(fs_scope_test, tests_the_normalised_path) {
    const auto c = GetParam();
    auto checked = fs().scope().check(c.path);
    if (c.tested_as) {
        ASSERT_TRUE(checked) << checked.err().message;
        EXPECT_EQ(*checked, c.tested_as);
    } else {
        ASSERT_FALSE(checked);
        // The message carries the folded path, not the one given: /tmp/../etc/shadow is reported
        // as /etc/shadow, and the empty path as a single dot.
        EXPECT_EQ(checked.err().message, "forbidden path: " + shell::normalize_path(c.path));
    }
}

// What lies below the home folder is allowed, but not the home folder itself, and /home/fakeother
// shows that a shared beginning of the name is not enough. Hidden entries such as .ssh are
// refused. The application's own folders pass although they lie under hidden ones, with their
// direct entries and the logs, but webview/x is one level too deep.
INSTANTIATE_TEST_SUITE_P(
    paths, fs_scope_test,
    ::testing::Values(path_case{"/home/fake/notes.txt", "/home/fake/notes.txt"},
                      path_case{"/home/fake/a/b/c.bin", "/home/fake/a/b/c.bin"},
                      path_case{"/home/fake/Downloads", "/home/fake/Downloads"},
                      path_case{"/home/fake/Downloads/file.pdf", "/home/fake/Downloads/file.pdf"},
                      path_case{"/home/fake/Documents/deep/x", "/home/fake/Documents/deep/x"},
                      path_case{"/tmp/zorvu-upload", "/tmp/zorvu-upload"},
                      path_case{"/home/fake/./docs/../x.txt", "/home/fake/x.txt"},
                      path_case{"/home/fake//Downloads///y", "/home/fake/Downloads/y"},
                      path_case{"/Volumes/usb/photo.png", "/Volumes/usb/photo.png"},
                      // the application folders and their direct entries
                      path_case{"/home/fake/.local/share/dev.zorvu.desktop",
                                "/home/fake/.local/share/dev.zorvu.desktop"},
                      path_case{"/home/fake/.local/share/dev.zorvu.desktop/zorvu-auth.store.json",
                                "/home/fake/.local/share/dev.zorvu.desktop/zorvu-auth.store.json"},
                      path_case{"/home/fake/.config/dev.zorvu.desktop/bucket-credentials.env",
                                "/home/fake/.config/dev.zorvu.desktop/bucket-credentials.env"},
                      path_case{"/home/fake/.cache/dev.zorvu.desktop/x", "/home/fake/.cache/dev.zorvu.desktop/x"},
                      path_case{"/home/fake/.local/share/dev.zorvu.desktop/logs/today.log",
                                "/home/fake/.local/share/dev.zorvu.desktop/logs/today.log"},
                      // refused
                      path_case{"/etc/passwd", nullptr}, path_case{"/home/fake/../../etc/passwd", nullptr},
                      path_case{"/tmp/../etc/shadow", nullptr},
                      path_case{"/home/fake/Downloads/../../../root/x", nullptr}, path_case{"/home/fake", nullptr},
                      path_case{"/home/fakeother/x", nullptr}, path_case{"/home/fake/.ssh/id_ed25519", nullptr},
                      path_case{"/home/fake/.local/share/dev.zorvu.desktop/webview/x", nullptr},
                      path_case{"/home/fake/.local/share/other-app/x", nullptr},
                      path_case{"relative/path.txt", nullptr}, path_case{"", nullptr}, path_case{"/", nullptr}));

TEST_F(scope_test, picks_are_added_for_the_run) {
    // Taken before anything is picked: the checks below must notice later picks without the scope
    // being fetched again.
    const auto& scope = fs().scope();
    auto& picks = f.app->picked_paths();
    // Shows that the path is refused at first, so the later success is due to the pick.
    EXPECT_FALSE(scope.check("/srv/share/picked.txt"));
    picks.allow_file("/srv/share/picked.txt");
    EXPECT_TRUE(scope.check("/srv/share/picked.txt"));
    // Folds to the picked file. The pick covers that one file and not its neighbours, as the next
    // check shows.
    EXPECT_TRUE(scope.check("/srv/share/x/../picked.txt"));
    EXPECT_FALSE(scope.check("/srv/share/other.txt"));

    // With false the pick covers the folder and its direct entries: /srv/flat/a passes,
    // /srv/flat/a/b does not.
    picks.allow_directory("/srv/flat", false);
    EXPECT_TRUE(scope.check("/srv/flat"));
    EXPECT_TRUE(scope.check("/srv/flat/a"));
    EXPECT_FALSE(scope.check("/srv/flat/a/b"));

    // With true it covers every depth below the folder.
    picks.allow_directory("/srv/tree", true);
    EXPECT_TRUE(scope.check("/srv/tree/a/b/c"));

    // A picked name with wildcard characters is taken literally.
    picks.allow_file("/srv/odd/[a]*.txt");
    EXPECT_TRUE(scope.check("/srv/odd/[a]*.txt"));
    // Read as a pattern, [a]*.txt would match this name, and picking one file would open others.
    EXPECT_FALSE(scope.check("/srv/odd/a-anything.txt"));
}

TEST_F(scope_test, a_base_folder_is_resolved_before_the_test) {
    const auto& paths = f.app->paths();
    EXPECT_EQ(shell::resolve_path("report.pdf", shell::base_directory::download, paths),
              "/home/fake/Downloads/report.pdf");
    // Resolving refuses nothing: three steps up from /home/fake/Downloads reach the root, and the
    // result is /etc/passwd. The scope must therefore be asked about the resolved path, as the
    // last check does.
    EXPECT_EQ(shell::resolve_path("../../../etc/passwd", shell::base_directory::download, paths), "/etc/passwd");
    // An absolute path ignores the base folder.
    EXPECT_EQ(shell::resolve_path("/abs/x", shell::base_directory::download, paths), "/abs/x");
    EXPECT_FALSE(
        fs().scope().check(shell::resolve_path("../../../etc/passwd", shell::base_directory::download, paths)));
}

struct url_case {
    const char* url;
    bool allowed;
};

class opener_url_test : public scope_test, public ::testing::WithParamInterface<url_case> {};

TEST_P(opener_url_test, holds_urls_to_the_global_scope) {
    const auto c = GetParam();
    // Addresses are held to the scope of the whole plug-in, so no window or command is named here,
    // unlike for paths below.
    auto r = shell::plugins::opener::check_url(c.url, f.app->authority().global_scope("opener"));
    EXPECT_EQ(r.ok(), c.allowed);
    if (!c.allowed) {
        EXPECT_EQ(r.err().message, std::string("Not allowed to open url ") + c.url);
    }
}

// The beginning has to fit in full: https:/x lacks the second slash and is refused although its
// scheme is an allowed one.
INSTANTIATE_TEST_SUITE_P(urls, opener_url_test,
                         ::testing::Values(url_case{"https://example.com/help", true},
                                           url_case{"http://localhost:8080/x", true},
                                           url_case{"mailto:someone@example.com", true}, url_case{"tel:+6112345", true},
                                           url_case{"file:///etc/passwd", false},
                                           url_case{"javascript:alert(1)", false}, url_case{"ftp://example.com", false},
                                           url_case{"https:/x", false}, url_case{"", false}));

struct open_path_case {
    const char* path;
    bool allowed;
};

class opener_path_test : public scope_test, public ::testing::WithParamInterface<open_path_case> {};

TEST_P(opener_path_test, holds_paths_to_the_command_scope_of_the_grant) {
    const auto c = GetParam();
    // The scopes for paths hang on the grant of this command to the caller, so the grant is looked
    // up first and its command_scopes are passed to check_path.
    auto access = f.app->authority().check("plugin:opener|open_path", {"receive", "receive", true, ""});
    ASSERT_TRUE(access);
    auto r = shell::plugins::opener::check_path(c.path, access->command_scopes, f.app->paths());
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    if (!c.allowed) {
        EXPECT_EQ(r.err().message, std::string("Not allowed to open path ") + c.path);
    }
}

// What is inside Downloads may be opened at any depth, but not Downloads itself, which the file
// scope above does allow. /tmp/../etc/passwd is judged by where it leads, and a relative path is
// refused.
INSTANTIATE_TEST_SUITE_P(paths, opener_path_test,
                         ::testing::Values(open_path_case{"/tmp/received.png", true},
                                           open_path_case{"/home/fake/Downloads/report (1).pdf", true},
                                           open_path_case{"/home/fake/Downloads/sub/dir/x", true},
                                           open_path_case{"/home/fake/Documents/report.pdf", false},
                                           open_path_case{"/home/fake/Downloads", false},
                                           open_path_case{"/tmp/../etc/passwd", false},
                                           open_path_case{"tmp/x", false}));

struct open_rule_case {
    const char* value;
    bool allowed;
};

class shell_open_rule_test : public ::testing::TestWithParam<open_rule_case> {};

TEST_P(shell_open_rule_test, applies_the_default_rule) {
    const auto c = GetParam();
    // No application takes part: the rule is built in and looks at nothing but the value.
    auto r = shell::plugins::shell_open::check_open(c.value);
    EXPECT_EQ(r.ok(), c.allowed) << c.value;
    if (!c.allowed) {
        // A refusal names the position of the argument and quotes the rule. The rule is taken from
        // its constant, so a change to it needs no change here.
        EXPECT_NE(r.err().message.find("position 0"), std::string::npos);
        EXPECT_NE(r.err().message.find(shell::plugins::shell_open::k_default_rule), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    values, shell_open_rule_test,
    ::testing::Values(open_rule_case{"https://example.com", true}, open_rule_case{"http://example.com/a?b", true},
                      open_rule_case{"mailto:help@example.com", true}, open_rule_case{"tel:0123", true},
                      open_rule_case{"ftp://example.com", false}, open_rule_case{"file:///etc/passwd", false},
                      open_rule_case{"https://", false}, open_rule_case{"javascript:alert(1)", false},
                      open_rule_case{" https://example.com", false}, open_rule_case{"/usr/bin/xterm", false}));

// Used by both pattern suites below: text is any string for the first and a path for the second.
struct glob_case {
    const char* pattern;
    const char* text;
    bool matches;
};

class wildcard_test : public ::testing::TestWithParam<glob_case> {};

TEST_P(wildcard_test, matches_whole_texts) {
    const auto c = GetParam();
    auto p = shell::wildcard_pattern::create(c.pattern);
    // Creating a pattern can fail, so this has to hold before p is used.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

INSTANTIATE_TEST_SUITE_P(cases, wildcard_test,
                         ::testing::Values(glob_case{"main", "main", true}, glob_case{"main", "mains", false},
                                           glob_case{"main", "Main", false}, glob_case{"m*", "main", true},
                                           glob_case{"*", "", true}, glob_case{"a?c", "abc", true},
                                           glob_case{"a?c", "ac", false}, glob_case{"[ab]x", "bx", true},
                                           glob_case{"[!ab]x", "bx", false}, glob_case{"[a-c]", "b", true},
                                           glob_case{"https://*", "https://a/b/c", true},
                                           glob_case{"*.*", "abc", false}, glob_case{"a*b*c", "aXbYbZc", true}));

class path_glob_test : public ::testing::TestWithParam<glob_case> {};

TEST_P(path_glob_test, matches_segment_by_segment) {
    const auto c = GetParam();
    auto p = shell::path_pattern::create(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

INSTANTIATE_TEST_SUITE_P(cases, path_glob_test,
                         ::testing::Values(glob_case{"/a/**", "/a/b", true}, glob_case{"/a/**", "/a/b/c/d", true},
                                           glob_case{"/a/**", "/a", false}, glob_case{"/a/*", "/a/b", true},
                                           glob_case{"/a/*", "/a/b/c", false}, glob_case{"/a", "/a", true},
                                           glob_case{"/a", "/a/b", false}, glob_case{"/a/**/z", "/a/z", true},
                                           glob_case{"/a/**/z", "/a/b/c/z", true}, glob_case{"/a/*", "/a/.x", false},
                                           glob_case{"/a/**", "/a/b/.git/c", false}, glob_case{"/a/.x", "/a/.x", true},
                                           glob_case{"/a/*.txt", "/a/n.txt", true},
                                           glob_case{"/a/*.txt", "/a/b/n.txt", false}));

TEST(path_pattern, refuses_patterns_it_cannot_compile) {
    // In order: not absolute, a step up, a ** that is not a segment of its own, and a bracket left
    // open. Creation fails for these, so such a pattern cannot end up as one that silently matches
    // nothing.
    for (const char* bad : {"relative/**", "/a/../b", "/a/x**", "/a/[b"})
        EXPECT_FALSE(shell::path_pattern::create(bad)) << bad;
}

} // namespace
