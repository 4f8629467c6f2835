#pragma once

// Requests to the binary routes that the bridge did not make (an <img> of
// the page or of a frame, which sends no key), for a command that has no
// binary route, or by another method than the route's. None runs anything.
// One table for every way a request reaches the routes: the app scheme on
// the fake platform (unit/ipc_test.cpp) and the byte channel of a real web
// view (gui/bytes_gui_test.cpp). Paths are below the test's home folder.
#include <nlohmann/json.hpp>

#include <vector>

namespace zorvu::testing {

struct route_refusal {
    const char* name;
    const char* command;
    nlohmann::json args;
    const char* method;
    const char* key; // "@KEY@": the view's own; nullptr: none
    int status;
    const char* text;
    const char* allow = nullptr; // the Allow header of a 405 on the scheme
};

// What each case must leave as it was: keep.txt holding "kept", no new.txt,
// the clipboard untouched, the send window open.
inline const std::vector<route_refusal>& route_refusals() {
    using json = nlohmann::json;
    static const std::vector<route_refusal> cases{
        {"clipboard_without_key",
         "copy_to_clipboard",
         {{"text", "pwned"}},
         "GET",
         nullptr,
         403,
         "ipc refused: not an app page"},
        {"remove_without_key",
         "plugin:fs|remove",
         {{"path", "keep.txt"}},
         "GET",
         nullptr,
         403,
         "ipc refused: not an app page"},
        {"close_without_key",
         "plugin:window|close",
         {{"label", "send"}},
         "GET",
         nullptr,
         403,
         "ipc refused: not an app page"},
        {"read_without_key",
         "plugin:fs|read_file",
         {{"path", "keep.txt"}},
         "GET",
         nullptr,
         403,
         "ipc refused: not an app page"},
        {"write_with_a_wrong_key",
         "plugin:fs|write_file",
         {{"path", "new.txt"}},
         "POST",
         "0000",
         403,
         "ipc refused: not an app page"},
        {"clipboard_with_key",
         "copy_to_clipboard",
         {{"text", "pwned"}},
         "GET",
         "@KEY@",
         404,
         "command copy_to_clipboard has no binary route"},
        {"remove_with_key",
         "plugin:fs|remove",
         {{"path", "keep.txt"}},
         "POST",
         "@KEY@",
         404,
         "command plugin:fs|remove has no binary route"},
        {"close_with_key",
         "plugin:window|close",
         {{"label", "send"}},
         "GET",
         "@KEY@",
         404,
         "command plugin:window|close has no binary route"},
        {"unknown_command", "nope", json::object(), "GET", "@KEY@", 404, "command nope has no binary route"},
        {"write_by_get",
         "plugin:fs|write_file",
         {{"path", "new.txt"}},
         "GET",
         "@KEY@",
         405,
         "command plugin:fs|write_file takes only POST on its binary route",
         "POST"},
        {"read_by_post",
         "plugin:fs|read_file",
         {{"path", "keep.txt"}},
         "POST",
         "@KEY@",
         405,
         "command plugin:fs|read_file takes only GET on its binary route",
         "GET"},
        {"read_by_head",
         "plugin:fs|read_file",
         {{"path", "keep.txt"}},
         "HEAD",
         "@KEY@",
         405,
         "command plugin:fs|read_file takes only GET on its binary route",
         "GET"},
        {"write_preflight",
         "plugin:fs|write_file",
         {{"path", "new.txt"}},
         "OPTIONS",
         nullptr,
         403,
         "ipc refused: not an app page"},
    };
    return cases;
}

} // namespace zorvu::testing
