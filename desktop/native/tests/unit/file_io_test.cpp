// The shared file steps: reading to the end past the first buffer and up to
// a limit, and an atomic replace that leaves nothing behind when it fails.
#include "temp_desktop.hpp"

#include "shell/core/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

using zorvu::testing::file_bytes;
using zorvu::testing::mode_of;
using zorvu::testing::temp_desktop;
using zorvu::testing::text_of;
using zorvu::testing::write_file;

// The read end of a pipe that `content` is written into by a thread, so
// that the reader cannot know the size beforehand.
struct piped {
    explicit piped(std::string content) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_end = fds[0];
        writer = std::thread([fd = fds[1], content = std::move(content)] {
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
            (void)shell::write_all(fd, bytes);
            ::close(fd);
        });
    }
    ~piped() {
        ::close(read_end);
        writer.join();
    }
    int read_end;
    std::thread writer;
};

TEST(file_io, read_to_end_grows_past_the_first_buffer_and_stops_past_the_limit) {
    {
        piped p(std::string(100'000, 'x'));
        std::vector<std::uint8_t> out{1, 2, 3};
        EXPECT_EQ(shell::read_to_end(p.read_end, out, 16), 0);
        EXPECT_EQ(out.size(), 100'000u) << "what the buffer held before is replaced";
    }
    {
        piped p(std::string(10'000, 'x'));
        std::vector<std::uint8_t> out;
        EXPECT_EQ(shell::read_to_end(p.read_end, out, 16, 10'000), 0);
        EXPECT_EQ(out.size(), 10'000u) << "exactly the limit is not too much";
    }
    {
        piped p(std::string(10'001, 'x'));
        std::vector<std::uint8_t> out;
        EXPECT_EQ(shell::read_to_end(p.read_end, out, 16, 10'000), EFBIG);
    }
}

TEST(file_io, replace_puts_the_whole_content_in_place_with_the_mode_asked_for) {
    temp_desktop desk;
    const auto target = desk.home() / "kept.json";
    write_file(target, "a much longer old content");
    const std::string text = "new";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const mode_t old_mask = ::umask(077);
    const auto narrowed = shell::replace_file_atomically(target, bytes, {.temp_prefix = ".t-", .mode = 0644});
    const auto exact = shell::replace_file_atomically(desk.temp() / "exact", bytes,
                                                      {.temp_prefix = ".t-", .mode = 0644, .exact_mode = true});
    ::umask(old_mask);
    ASSERT_FALSE(narrowed) << narrowed->step;
    ASSERT_FALSE(exact) << exact->step;
    EXPECT_EQ(text_of(file_bytes(target)), "new");
    EXPECT_EQ(mode_of(target), 0600u) << "narrowed by the umask";
    EXPECT_EQ(mode_of(desk.temp() / "exact"), 0644u) << "exact whatever the umask";
    EXPECT_FALSE(shell::flush_folder(desk.home().string()));
}

TEST(file_io, a_failed_replace_names_its_step_and_leaves_no_new_file) {
    temp_desktop desk;
    const auto target = desk.home() / "folder";
    std::filesystem::create_directory(target);
    write_file(target / "inside", "kept");
    const std::uint8_t byte = 1;
    const auto failed = shell::replace_file_atomically(target, std::span(&byte, 1), {.temp_prefix = ".t-"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, "replace");
    EXPECT_EQ(failed->path, target.string());
    EXPECT_EQ(failed->code, EISDIR);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(desk.home())) names.push_back(e.path().filename());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.rfind(".t-", 0) == 0; }), 0);
    EXPECT_EQ(text_of(file_bytes(target / "inside")), "kept");

    const auto missing = shell::flush_folder((desk.home() / "missing").string());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->step, "open");
    EXPECT_EQ(missing->code, ENOENT);
}

TEST(file_io, folder_of_an_absolute_path) {
    EXPECT_EQ(shell::folder_of("/home/u/Downloads/a.txt"), "/home/u/Downloads");
    EXPECT_EQ(shell::folder_of("/a.txt"), "/");
}

} // namespace
