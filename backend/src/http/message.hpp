#pragma once

#include "http/url.hpp"

#include <boost/beast/core/file.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvu {

namespace bhttp = boost::beast::http;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One HTTP request as the handlers see it: no socket, no stream.
struct api_request {
    bhttp::verb method = bhttp::verb::get;
    std::string target; // as received: path and query
    std::string path;   // raw path, still percent-encoded
    http_util::query_list query;
    bhttp::fields headers;
    std::string body;                // small bodies (JSON)
    std::filesystem::path body_file; // object uploads: the received bytes on disk
    std::uint64_t body_size = 0;
    std::string body_md5_hex;    // digests of an upload, taken while it was written
    std::string body_sha256_hex; // set only when the client declared one
    std::string body_checksum;   // the bytes of a declared CRC32, CRC32C or SHA-1 (storage/checksums.hpp)
    std::string peer;            // remote address, for the loopback check

    std::string header(bhttp::field f) const;
    std::string header(std::string_view name) const;
    const std::string* param(std::string_view key) const { return http_util::find_param(query, key); }
};

// What a handler answers. CORS headers and the connection handling are
// added by the session in one place.
struct api_response {
    bhttp::status status = bhttp::status::ok;
    std::string content_type;
    std::string body;
    // When set, the body is streamed from this file, opened as the answer was
    // made: the bytes it sends stay readable whatever happens to the name.
    std::shared_ptr<boost::beast::file> file;
    std::uint64_t file_offset = 0; // the first byte of it sent
    std::uint64_t file_size = 0;   // the bytes of it sent
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false; // close the connection after the answer
    bool drop = false;  // close the connection without any answer

    api_response& set(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

api_response json_response(bhttp::status status, const ojson& body);
api_response json_response(bhttp::status status, const json& body);
api_response text_response(bhttp::status status, std::string content_type, std::string body);
api_response empty_response(bhttp::status status);

} // namespace zorvu
