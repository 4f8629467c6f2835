/*
 * Packs the metadata headers of an upload into one text of "name:value" lines and unpacks such
 * text into header pairs. read_upload_metadata writes the format and metadata_headers reads it, so
 * a change to one must be matched in the other.
 */
#include "storage/metadata.hpp"

#include "http/errors.hpp"

#include <algorithm>
#include <cctype>

namespace zorvu::storage {
namespace {

constexpr std::string_view k_user_prefix = "x-amz-meta-";
constexpr std::string_view k_content_headers[] = {"cache-control", "content-disposition", "content-encoding",
                                                  "content-language", "expires"};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<api_response> read_upload_metadata(const api_request& req, std::string& text) {
    // Headers of one name are joined with ",", as a list header reads.
    std::vector<std::pair<std::string, std::string>> kept;
    std::size_t user_bytes = 0;
    for (auto& field : req.headers) {
        auto name = lower(field.name_string());
        // A header that is the bare prefix with no name after it is not user metadata and is
        // dropped.
        bool user = name.rfind(k_user_prefix, 0) == 0 && name.size() > k_user_prefix.size();
        if (!user &&
            std::find(std::begin(k_content_headers), std::end(k_content_headers), name) == std::end(k_content_headers))
            continue;
        // Each occurrence counts its name without the prefix plus its value; joining commas are
        // not counted. "x-amz-meta-a: 12" sent twice counts 6 bytes and is kept as "12,12".
        if (user) user_bytes += name.size() - k_user_prefix.size() + field.value().size();
        auto same = std::find_if(kept.begin(), kept.end(), [&](auto& p) { return p.first == name; });
        if (same == kept.end()) kept.emplace_back(std::move(name), std::string(field.value()));
        else same->second += "," + std::string(field.value());
    }
    if (user_bytes > k_max_user_metadata)
        return s3_error(
            bhttp::status::bad_request, "MetadataTooLarge",
            "Your metadata headers exceed the maximum allowed metadata size.", {},
            {{"Size", std::to_string(user_bytes)}, {"MaxSizeAllowed", std::to_string(k_max_user_metadata)}});
    // `text` is changed only past the size check, so a refusal leaves it as it was.
    text.clear();
    for (auto& [name, value] : kept) text += name + ":" + value + "\n";
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> metadata_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The first colon separates, so a value may contain more of them. Lines without a name are
        // skipped, and a last line lacking its newline is still read.
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    return out;
}

} // namespace zorvu::storage
