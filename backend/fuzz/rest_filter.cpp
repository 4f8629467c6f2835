// The table interface's query grammar: select lists, limit and offset,
// "<column>=eq.<value>" filters in each column's type, and the realtime
// row filter that shares its operand grammar.
//
// Input: "<table>?<query>" on the first line (read as GET /rest/v1/<that>
// with alice's token); a second line "object" asks for one object, "patch"
// sends a PATCH with the third line as its body. Placeholders (support.hpp)
// name the seeded accounts.
//
// Besides the sanitizers: the answer checks of support.hpp (no 500, JSON
// that parses, nothing of bob's), bob's rows untouched, and a realtime filter
// that parses names a plain column and keeps the operand's value as sent.
#include "support.hpp"

#include "rest/filter.hpp"

#include <cstddef>
#include <cstdint>

using namespace zorvu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::server_state state;
    state.restore();
    const std::string input = state.substitute(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto lines = fuzz::split(input, "\n");
    const std::string_view query = lines[0];

    std::string error;
    if (auto f = rest::parse_realtime_filter(query, error)) {
        const std::string expected = std::string(query.substr(query.find('=') + 1 + 3));
        if (f->column.empty() || f->column.find_first_of("=.") != std::string::npos || f->value != expected)
            fuzz::fail("a realtime filter parsed into other pieces than it holds", input);
    }
    std::string unknown;
    rest::parse_select(query, {"id", "user_id", "name", "last_seen"}, unknown);

    const bool patch = lines.size() > 1 && lines[1] == "patch";
    auto request =
        fuzz::json_request(state, patch ? bhttp::verb::patch : bhttp::verb::get, "/rest/v1/" + std::string(query),
                           patch && lines.size() > 2 ? std::string(lines[2]) : std::string());
    if (lines.size() > 1 && lines[1] == "object")
        request.headers.set(bhttp::field::accept, "application/vnd.pgrst.object+json");
    if (patch) request.headers.set("prefer", "return=representation");
    fuzz::check_answer(state, input, request, state.dispatch(request));
    fuzz::check_untouched(state, input);
    return 0;
}
