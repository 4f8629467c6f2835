#include "core/json_util.hpp"

namespace zorvu {

namespace {

// Builds the value of `text`, leaving out every container that starts more
// than `levels` deep; `pruned` tells whether one was left out.
nlohmann::json parse_within(std::string_view text, int levels, bool& pruned) {
    pruned = false;
    auto keep = [levels, &pruned](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // `depth` counts the containers around the one that starts here.
        bool starts =
            event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
        if (starts && depth >= levels) {
            pruned = true;
            return false;
        }
        return true;
    };
    return nlohmann::json::parse(text, keep, false);
}

} // namespace

nlohmann::json parse_json(std::string_view text, bool* too_deep) {
    bool pruned = false;
    auto value = parse_within(text, k_max_json_depth, pruned);
    if (too_deep) *too_deep = pruned && !value.is_discarded();
    if (pruned) return nlohmann::json(nlohmann::json::value_t::discarded);
    return value;
}

nlohmann::json parse_json_outline(std::string_view text, int levels) {
    bool pruned = false;
    return parse_within(text, levels, pruned);
}

} // namespace zorvu
