// Where the program finds the modules another of its processes loads (the
// web process extension): beside its executable, and only where nobody but
// this user or the system could have put or changed one.
#include "support/files.hpp"

#include "shell/platform/module_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Taken from the folder of the executable: prefix/bin/../lib/zorvu/web-extensions folds to
// prefix/lib/zorvu/web-extensions, the folder that install_tree makes.
constexpr const char* k_relative = "../lib/zorvu/web-extensions";

// An install under a prefix of its own: prefix/bin/zorvu and the folder
// prefix/lib/zorvu/web-extensions holding one module.
class install_tree {
public:
    install_tree() {
        // mkdtemp writes the final name over the X's, so this must be a writable array. Each tree
        // gets a new folder, and tests running side by side do not meet.
        char pattern[] = "/tmp/zorvu-modules.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        fs::create_directories(prefix() / "bin");
        fs::create_directories(folder());
        zorvu::testing::write_file(program(), "");
        zorvu::testing::write_file(module(), "");
        // Creation modes pass through the umask: with umask 002 the folders would come out as 0775
        // and the untouched install would be refused. Setting them outright gives every case the
        // same start.
        for (const fs::path& p :
             {m_root, prefix(), prefix() / "bin", prefix() / "lib", prefix() / "lib/zorvu", folder()})
            ::chmod(p.c_str(), 0755);
        ::chmod(module().c_str(), 0644);
    }
    ~install_tree() {
        std::error_code ec;
        // The error_code form reports a failed removal instead of throwing, which a destructor
        // must not do.
        fs::remove_all(m_root, ec);
    }
    fs::path prefix() const { return m_root / "prefix"; }
    fs::path program() const { return prefix() / "bin/zorvu"; }
    fs::path folder() const { return prefix() / "lib/zorvu/web-extensions"; }
    fs::path module() const { return folder() / "libzorvu-web-extension.so"; }
    fs::path root() const { return m_root; }

private:
    fs::path m_root;
};

struct folder_case {
    const char* name;
    // Works on the files on disk, not on the object, which is why a const tree is enough.
    std::function<void(const install_tree&)> change;
    const char* code; // nullptr: the folder is used
    // Looked for inside the message, so a case can name the end of a path whose start differs on
    // every run. Not used when code is null.
    const char* reason = "";
};

class module_folder_test : public ::testing::TestWithParam<folder_case> {};

TEST_P(module_folder_test, is_used_only_when_no_one_else_could_change_it) {
    const auto& c = GetParam();
    install_tree tree;
    c.change(tree);
    const auto found = shell::trusted_module_folder(tree.program(), k_relative);
    if (!c.code) {
        ASSERT_TRUE(found) << found.err().message;
        // The answer has its links resolved: with lib moved behind a link it is
        // root/elsewhere/zorvu/web-extensions, not the path through prefix/lib.
        EXPECT_EQ(*found, fs::canonical(tree.folder()));
        return;
    }
    // The streamed text is evaluated only when the assertion fails, which is when found does hold
    // a path.
    ASSERT_FALSE(found) << found->string();
    EXPECT_EQ(found.err().code, c.code);
    EXPECT_NE(found.err().message.find(c.reason), std::string::npos) << found.err().message;
}

void mode(const fs::path& p, mode_t m) { ::chmod(p.c_str(), m); }

// The modes take the write bits one at a time: 0775 adds the group's alone, 0757 that of others
// alone. A sticky bit is enough for a folder further up, but not for the module folder itself,
// where anyone could still add a new module. Names end up in the test names, so they must be
// unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    installs, module_folder_test,
    ::testing::Values(folder_case{"as_installed", [](const install_tree&) {}, nullptr},
                      // /tmp: others may write it, but not replace what is ours in it.
                      folder_case{"below_a_sticky_folder_others_write",
                                  [](const install_tree& t) { mode(t.root(), 01777); }, nullptr},
                      folder_case{"through_a_link_to_a_safe_place",
                                  [](const install_tree& t) {
                                      fs::rename(t.prefix() / "lib", t.root() / "elsewhere");
                                      // The old path now leads through the link to
                                      // root/elsewhere/zorvu/web-extensions. The folders on both
                                      // routes keep mode 0755, so the link alone is no reason to
                                      // refuse.
                                      fs::create_directory_symlink(t.root() / "elsewhere", t.prefix() / "lib");
                                  },
                                  nullptr},
                      folder_case{"through_a_link_others_could_swap",
                                  [](const install_tree& t) {
                                      fs::rename(t.prefix() / "lib", t.root() / "elsewhere");
                                      fs::create_directory_symlink(t.root() / "elsewhere", t.prefix() / "lib");
                                      // The link's target is as strict as before, but whoever can
                                      // write prefix can point lib elsewhere. The resolved path no
                                      // longer passes through prefix, so a check of that path
                                      // alone would miss this.
                                      mode(t.prefix(), 0777);
                                  },
                                  "untrusted", "prefix may be written by others"},
                      folder_case{"no_folder", [](const install_tree& t) { fs::remove_all(t.folder()); }, "missing",
                                  "no such folder"},
                      folder_case{"a_file_in_its_place",
                                  [](const install_tree& t) {
                                      // The folder has to go first, as a file cannot be created
                                      // under the name of an existing folder.
                                      fs::remove_all(t.folder());
                                      zorvu::testing::write_file(t.folder(), "");
                                  },
                                  "missing", "no such folder"},
                      folder_case{"folder_the_group_writes", [](const install_tree& t) { mode(t.folder(), 0775); },
                                  "untrusted", "web-extensions may be written by others"},
                      folder_case{"folder_anyone_writes_even_sticky",
                                  [](const install_tree& t) { mode(t.folder(), 01777); }, "untrusted",
                                  "web-extensions may be written by others"},
                      folder_case{"a_module_anyone_writes", [](const install_tree& t) { mode(t.module(), 0666); },
                                  "untrusted", "libzorvu-web-extension.so may be written by others"},
                      folder_case{"a_link_to_a_module_anyone_writes",
                                  [](const install_tree& t) {
                                      zorvu::testing::write_file(t.root() / "open.so", "");
                                      mode(t.root() / "open.so", 0666);
                                      // The mode that counts is that of the target, open.so with
                                      // 0666, while the message names the entry in the module
                                      // folder, other.so.
                                      fs::create_symlink(t.root() / "open.so", t.folder() / "other.so");
                                  },
                                  "untrusted", "other.so may be written by others"},
                      folder_case{"a_parent_others_write",
                                  [](const install_tree& t) { mode(t.prefix() / "lib", 0777); }, "untrusted",
                                  "lib may be written by others"},
                      folder_case{"the_prefix_others_write", [](const install_tree& t) { mode(t.prefix(), 0757); },
                                  "untrusted", "prefix may be written by others"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(module_folder, one_that_belongs_to_another_user_is_not_used) {
    install_tree tree;
    constexpr uid_t k_nobody = 65534;
    // The test is skipped rather than failed for an ordinary user, who may not give files away.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chown(tree.module().c_str(), k_nobody, k_nobody), 0);
    auto found = shell::trusted_module_folder(tree.program(), k_relative);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.err().message, tree.module().string() + " belongs to another user");
    // Given back before the folder changes hands, so that the second refusal can come from the
    // folder alone.
    ASSERT_EQ(::chown(tree.module().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(tree.folder().c_str(), k_nobody, k_nobody), 0);
    found = shell::trusted_module_folder(tree.program(), k_relative);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.err().message, fs::canonical(tree.folder()).string() + " belongs to another user");
}

} // namespace
