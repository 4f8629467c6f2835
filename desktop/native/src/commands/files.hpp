#pragma once

#include "shell/core/app.hpp"
#include "shell/core/responder.hpp"
#include "shell/ground/result.hpp"
#include "shell/ground/unique_function.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvu {

inline constexpr std::string_view k_unknown_path = "unknown path";
inline constexpr std::string_view k_background_task_failed = "background task failed";

// The name save_file writes under: the text after the last '\', '/' or ':'
// of `file_name` (all of it when it holds none). Empty, "." and "..", and a
// name with a NUL character, are refused.
shell::result<std::string> final_component(std::string_view file_name);

// The user's Downloads folder (XDG user dirs) when it exists as a folder;
// it is never created.
std::optional<std::string> downloads_folder(const shell::app& application);

// Replaces the file at `path` with `content` in one step: the bytes go to a
// new file in the same folder (mode 0666 less the umask, so never
// executable), which is flushed and renamed over `path`. A failure leaves
// the old file as it was. Errors are the system's texts.
shell::noresult replace_file(const std::string& path, std::span<const std::uint8_t> content);

// The blocking-pool job of save_file: writes, then answers the path. A job
// that throws, or is dropped without running (the pool shut down), answers
// "background task failed".
shell::task make_write_job(std::string path, std::vector<std::uint8_t> content, shell::responder answer);

// save_file: `content` into the Downloads folder under the final component
// of `file_name`; answers the file's full path. Resolving and naming run on
// the calling worker, the write on the blocking pool.
void save_file(shell::app& application, std::string_view file_name, std::vector<std::uint8_t> content,
               shell::responder answer);

// open_file: an existing regular file (only) opened with its default
// application through the opener plug-in; null once the desktop took it.
void open_file(shell::app& application, std::string path, shell::responder answer);

} // namespace zorvu
