#include "shell/core/instance_name.hpp"

#include "shell/core/paths.hpp"

#include <cstdint>
#include <cstdio>

namespace shell {

namespace {

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// FNV-1a, 64 bits: the label only tells folders apart, it guards nothing.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

std::string instance_name(std::string_view identifier, std::string_view data_folder) {
    // Elements of letters, digits, '_' and '-', none empty or starting
    // with a digit.
    std::string name;
    bool element_start = true;
    for (char c : identifier) {
        if (c == '.') {
            if (element_start) continue;
            name += '.';
            element_start = true;
            continue;
        }
        if (element_start && c >= '0' && c <= '9') name += '_';
        name += name_character(c) ? c : '_';
        element_start = false;
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) name = "application";
    char label[24];
    std::snprintf(label, sizeof label, ".d%016llx",
                  static_cast<unsigned long long>(fnv1a(normalize_path(data_folder))));
    return name + label;
}

} // namespace shell
