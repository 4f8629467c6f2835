// Every route's JSON body, sent as alice's signed-in page sends it.
//
// Input: "<METHOD> <target>", a line feed, then the body. Placeholders
// (support.hpp) name the seeded accounts.
#include "support.hpp"

#include <cstddef>
#include <cstdint>

using namespace zorvu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::server_state state;
    state.restore();
    const std::string input = state.substitute(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto line_end = input.find('\n');
    const std::string_view line = std::string_view(input).substr(0, line_end);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return -1;
    const auto method = bhttp::string_to_verb(line.substr(0, space));
    const auto target = line.substr(space + 1);
    if (method == bhttp::verb::unknown || target.empty() || target[0] != '/') return -1;
    std::string body = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
    const auto request = fuzz::json_request(state, method, target, std::move(body));
    const auto response = state.dispatch(request);
    fuzz::check_answer(state, input, request, response);
    fuzz::check_untouched(state, input);
    return 0;
}
