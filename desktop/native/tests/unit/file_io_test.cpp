// The shared file steps: reading to the end past the first buffer and up to
// a limit, and an atomic replace that leaves nothing behind when it fails.
#include "temp_desktop.hpp"

#include "shell/ground/binary_body.hpp"
#include "shell/ground/file_io.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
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
    // The writing needs its own thread: a pipe holds a limited amount, and a large content such as
    // 100,000 bytes would block the constructor before anyone reads. The thread owns its copy of
    // the content, and it closes the write end when done, which is how the reader sees the end.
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
    // The read end is closed before the join, so that a writer still waiting for room in a full
    // pipe is not left waiting for a reader that has stopped, with the join waiting for it in
    // turn.
    ~piped() {
        ::close(read_end);
        writer.join();
    }
    int read_end;
    std::thread writer;
};

// read_to_end returns 0 or an errno value. Starting from 16 bytes, the buffer has to grow many
// times to hold the 100,000.
TEST(file_io, read_to_end_grows_past_the_first_buffer_and_stops_past_the_limit) {
    {
        piped p(std::string(100'000, 'x'));
        // Three leftover bytes: appending to them would give 100,003 instead of 100,000.
        std::vector<std::uint8_t> out{1, 2, 3};
        EXPECT_EQ(shell::read_to_end(p.read_end, out, 16), 0);
        EXPECT_EQ(out.size(), 100'000u) << "what the buffer held before is replaced";
    }
    {
        piped p(std::string(10'000, 'x'));
        std::vector<std::uint8_t> out;
        // Having read 10,000 bytes, the reader must still tell an end of file from one more byte;
        // only the latter is too much.
        EXPECT_EQ(shell::read_to_end(p.read_end, out, 16, 10'000), 0);
        EXPECT_EQ(out.size(), 10'000u) << "exactly the limit is not too much";
    }
    {
        piped p(std::string(10'001, 'x'));
        std::vector<std::uint8_t> out;
        // One byte past the limit is an error, not a silent cut to 10,000 bytes.
        EXPECT_EQ(shell::read_to_end(p.read_end, out, 16, 10'000), EFBIG);
    }
}

TEST(file_io, replace_puts_the_whole_content_in_place_with_the_mode_asked_for) {
    temp_desktop desk;
    const auto target = desk.home() / "kept.json";
    write_file(target, "a much longer old content");
    // Shorter than the old content, so a tail left over from an overwrite in place would show.
    const std::string text = "new";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The umask belongs to the whole process. It is put back before the assertions, because a
    // failed ASSERT returns at once and would leave 077 in force for later tests. With it, 0644
    // loses the group and other bits and becomes 0600.
    const mode_t old_mask = ::umask(077);
    const auto narrowed = shell::replace_file_atomically(target, bytes, {.temp_prefix = ".t-", .mode = 0644});
    const auto exact = shell::replace_file_atomically(desk.temp() / "exact", bytes,
                                                      {.temp_prefix = ".t-", .mode = 0644, .exact_mode = true});
    ::umask(old_mask);
    // The result is empty on success and otherwise holds the failed step, its path and the errno
    // value, hence ASSERT_FALSE for a success.
    ASSERT_FALSE(narrowed) << narrowed->step;
    ASSERT_FALSE(exact) << exact->step;
    EXPECT_EQ(text_of(file_bytes(target)), "new");
    EXPECT_EQ(mode_of(target), 0600u) << "narrowed by the umask";
    EXPECT_EQ(mode_of(desk.temp() / "exact"), 0644u) << "exact whatever the umask";
    EXPECT_FALSE(shell::flush_folder(desk.home().string()));
}

// A file cannot be renamed over a folder, so the failure comes at the last step, when the new
// content is already written to its temporary file. That makes it the case where a leftover could
// stay behind.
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
    // Looks through the target's own folder for the temporary prefix given above.
    for (const auto& e : std::filesystem::directory_iterator(desk.home())) names.push_back(e.path().filename());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.rfind(".t-", 0) == 0; }), 0);
    EXPECT_EQ(text_of(file_bytes(target / "inside")), "kept");

    const auto missing = shell::flush_folder((desk.home() / "missing").string());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->step, "open");
    EXPECT_EQ(missing->code, ENOENT);
}

// A memory file holding `content`, its offset moved off the start (a
// reader took some already): a write takes it from its start anyway.
shell::unique_fd memory_file(const std::string& content) {
    shell::unique_fd fd(::memfd_create("body", MFD_CLOEXEC));
    // The empty content skips the write. Moving the offset to 2 afterwards is allowed even past
    // the end of the file.
    if (!content.empty()) (void)!::write(fd.get(), content.data(), content.size());
    ::lseek(fd.get(), 2, SEEK_SET);
    return fd;
}

TEST(file_io, a_write_takes_a_files_bytes_from_its_start_and_only_as_many_as_it_was_given) {
    temp_desktop desk;
    // `size` is what the source claims to hold, which may be less or more than `content`. `code`
    // is the errno value expected, and `written` is the target's whole content afterwards,
    // including what it held before.
    struct write_case {
        const char* name;
        std::string content;
        std::uint64_t size;
        int flags; // of the target
        int code;
        std::string written;
    };
    // The five extra bytes make the length odd, so copying in even-sized pieces has to end with a
    // shorter one.
    const std::string large(3 * 1024 * 1024 + 5, 'z');
    for (const auto& c : {
             write_case{"whole", "0123456789", 10, 0, 0, "0123456789"},
             write_case{"its_first_bytes", "0123456789", 4, 0, 0, "0123"},
             write_case{"more_than_one_piece", large, large.size(), 0, 0, large},
             // The kernel copies no file to a file opened for appending: the
             // bytes go through a buffer instead.
             write_case{"appended", "0123456789", 10, O_APPEND, 0, "old0123456789"},
             write_case{"appended_in_pieces", large, large.size(), O_APPEND, 0, "old" + large},
             write_case{"file_shorter_than_said", "0123", 10, 0, EIO, "0123"},
             write_case{"empty", "", 0, 0, 0, ""},
         }) {
        const auto target = desk.home() / c.name;
        write_file(target, (c.flags & O_APPEND) ? "old" : "");
        auto source = memory_file(c.content);
        shell::unique_fd out(::open(target.c_str(), O_WRONLY | c.flags));
        ASSERT_GE(out.get(), 0);
        // The starting offset is 2, so a copy from the current position would give 23456789
        // instead of 0123456789. A source that ends early gives EIO, and the bytes already copied
        // stay in the target: undoing them is not this function's job.
        EXPECT_EQ(shell::write_all(out.get(), shell::byte_source::of_file(source.get(), c.size)), c.code) << c.name;
        out.close();
        // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of content.
        EXPECT_TRUE(text_of(file_bytes(target)) == c.written) << c.name;
    }
    // Through the atomic replace too; a source that ends early replaces nothing.
    const auto target = desk.home() / "replaced";
    write_file(target, "old");
    auto good = memory_file("fresh bytes");
    EXPECT_FALSE(
        shell::replace_file_atomically(target, shell::byte_source::of_file(good.get(), 11), {.temp_prefix = ".t-"}));
    EXPECT_EQ(text_of(file_bytes(target)), "fresh bytes");
    // Claims 5 bytes but holds 2. The same EIO as above, but here the short copy went to a
    // temporary file, so the target keeps its earlier content.
    auto short_one = memory_file("ab");
    const auto failed =
        shell::replace_file_atomically(target, shell::byte_source::of_file(short_one.get(), 5), {.temp_prefix = ".t-"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, EIO);
    EXPECT_EQ(text_of(file_bytes(target)), "fresh bytes");
}

TEST(file_io, a_request_body_in_a_file_is_taken_into_memory_whole) {
    auto file = memory_file("the whole body");
    // The body takes over the descriptor, and 14 is the exact length of the text. Its offset of 2
    // must not matter here either.
    auto body = shell::binary_body::in_file(std::move(file), 14);
    EXPECT_TRUE(body.in_file());
    EXPECT_EQ(body.size(), 14u);
    // Taking the bytes uses up the body, hence the move. The result holds either the bytes or an
    // error.
    auto taken = std::move(body).take_bytes();
    ASSERT_TRUE(taken) << taken.err().message;
    EXPECT_EQ(text_of(*taken), "the whole body");
    // Holds 3 bytes of the 14 announced: the command must not go on with a truncated body.
    auto short_one = shell::binary_body::in_file(memory_file("abc"), 14);
    auto failed = std::move(short_one).take_bytes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.err().message, "failed to read the body: Input/output error");
}

// The folder comes without a trailing slash, except for the root, where cutting at the last slash
// would leave an empty string.
TEST(file_io, folder_of_an_absolute_path) {
    EXPECT_EQ(shell::folder_of("/home/u/Downloads/a.txt"), "/home/u/Downloads");
    EXPECT_EQ(shell::folder_of("/a.txt"), "/");
}

} // namespace
