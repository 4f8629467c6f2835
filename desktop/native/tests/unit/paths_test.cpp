/*
 * Checks path handling as pure text: the inputs are made-up paths and no file is touched. Table
 * cases cover the folding of dots and separators, and single tests cover joining, splitting and
 * the absolute test. The last test builds a resolver from invented user folders and an identifier,
 * then looks up base folders and expands patterns that begin with a variable.
 */
#include "shell/core/paths.hpp"

#include <gtest/gtest.h>

namespace {

struct norm_case {
    const char* in;
    const char* out;
};

class normalize_test : public ::testing::TestWithParam<norm_case> {};

TEST_P(normalize_test, folds_dots_and_separators) {
    EXPECT_EQ(shell::normalize_path(GetParam().in), GetParam().out) << GetParam().in;
}

// A climb above the root stops there, so /a/../../b gives /b, while a relative path keeps what it
// cannot fold: a/../../b gives ../b. Nothing left becomes a single dot.
INSTANTIATE_TEST_SUITE_P(cases, normalize_test,
                         ::testing::Values(norm_case{"/a/b/../c/", "/a/c"}, norm_case{"/a/./b//c", "/a/b/c"},
                                           norm_case{"/../..", "/"}, norm_case{"/a/../../b", "/b"},
                                           norm_case{"a/../../b", "../b"}, norm_case{"", "."}, norm_case{"./", "."},
                                           norm_case{"/", "/"}, norm_case{"/a/b/..", "/a"}, norm_case{"a/./b", "a/b"}));

TEST(paths, join_dirname_basename_extname) {
    // The third part climbs out of the second, so Downloads is gone from the result.
    const std::vector<std::string> parts{"/home/u", "Downloads", "../Pictures", "x.png"};
    EXPECT_EQ(shell::join_paths(parts), "/home/u/Pictures/x.png");
    // An absolute part discards what came before it, here the a.
    const std::vector<std::string> restart{"a", "/b", "c"};
    EXPECT_EQ(shell::join_paths(restart), "/b/c");
    EXPECT_EQ(shell::path_dirname("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(shell::path_dirname("/c.txt"), "/");
    EXPECT_EQ(shell::path_dirname("c.txt"), ".");
    EXPECT_EQ(shell::path_basename("/a/b/c.tar.gz"), "c.tar.gz");
    EXPECT_EQ(shell::path_extname("/a/b/c.tar.gz"), "gz");
    // A leading dot marks a hidden name and starts no extension.
    EXPECT_EQ(shell::path_extname("/a/.hidden"), "");
    EXPECT_TRUE(shell::is_absolute_path("/x"));
    EXPECT_FALSE(shell::is_absolute_path("x"));
}

TEST(path_resolver, names_the_application_folders_after_the_identifier) {
    const shell::path_resolver r(shell::user_folders{"/h", "/h/Dl", "/h/Desk", "/h/Doc", "/h/Pic", "/t", "/h/.config",
                                                     "/h/.local/share", "/h/.cache"},
                                 "dev.zorvu.desktop");
    using d = shell::base_directory;
    EXPECT_EQ(r.resolve(d::app_config), "/h/.config/dev.zorvu.desktop");
    EXPECT_EQ(r.resolve(d::app_data), "/h/.local/share/dev.zorvu.desktop");
    EXPECT_EQ(r.resolve(d::app_local_data), "/h/.local/share/dev.zorvu.desktop");
    EXPECT_EQ(r.resolve(d::app_cache), "/h/.cache/dev.zorvu.desktop");
    EXPECT_EQ(r.resolve(d::app_log), "/h/.local/share/dev.zorvu.desktop/logs");
    EXPECT_EQ(r.resolve(d::download), "/h/Dl");
    EXPECT_EQ(*r.expand("$HOME/**"), "/h/**");
    EXPECT_EQ(*r.expand("$APPLOG"), "/h/.local/share/dev.zorvu.desktop/logs");
    EXPECT_EQ(*r.expand("/Volumes/**"), "/Volumes/**");
    // An unknown variable is an error and is not kept as literal text.
    EXPECT_FALSE(r.expand("$NOPE/x"));
    EXPECT_EQ(shell::parse_base_directory("Download"), d::download);
    EXPECT_FALSE(shell::parse_base_directory("download"));
}

} // namespace
