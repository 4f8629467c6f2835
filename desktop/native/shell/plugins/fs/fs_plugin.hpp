#pragma once

#include "shell/core/path_scope.hpp"
#include "shell/core/plugin.hpp"

#include <string_view>

namespace shell::plugins {

// File system with path scopes. Its commands test every path against
// scope() (its global scope's patterns and what the user picked this run,
// shell/core/path_scope.hpp) before touching the disk, and do both on the
// blocking pool.
class fs_plugin final : public plugin {
public:
    fs_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    const path_scope& scope() const { return m_scope; }

private:
    // The commands, one function each. read_file and write_file answer
    // only on their binary routes, so that no file ever travels as a JSON
    // array of numbers.
    void run_read_file(invocation call);
    void run_write_file(invocation call);
    void run_read_text_file(invocation call);
    void run_write_text_file(invocation call);
    void run_exists(invocation call);
    void run_mkdir(invocation call);
    void run_stat(invocation call);  // of what a link leads to
    void run_lstat(invocation call); // of the link itself
    void run_read_dir(invocation call);
    void run_remove(invocation call);
    void run_rename(invocation call);

    // A whole-file write of `bytes` with the call's path and write options.
    void write_whole(invocation& call, binary_body bytes);
    // stat and lstat: the entry's information, its last name taken as `last` says.
    void file_info_of(invocation call, last_link last);

    // The path under `key` of the call, made absolute against the folder
    // that `options.<base_key>` names and normalised, with what the scope
    // needs to test it when the work runs (path_claim::admit).
    result<path_claim> path_arg(const invocation& call, std::string_view key, std::string_view base_key,
                                last_link last = last_link::follow) const;

    path_scope m_scope;
    const path_resolver* m_paths = nullptr;
};

} // namespace shell::plugins
