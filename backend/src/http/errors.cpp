/*
 * Builds error answers in four body shapes: web, auth and table errors as JSON with different
 * keys, object store errors as XML. Handlers can call a shape directly; surface_error picks one
 * from the path through surface_of. The JSON bodies are ojson, so their keys are sent in the order
 * written here.
 */
#include "http/errors.hpp"

#include "crypto/encoding.hpp"
#include "http/surface.hpp"

namespace zorvu {

// An empty message leaves the key out altogether, unlike rest_error, which sends null for empty
// details or hint.
api_response web_error(bhttp::status status, std::string error, std::string message) {
    ojson body = {{"error", std::move(error)}};
    if (!message.empty()) body["message"] = std::move(message);
    return json_response(status, body);
}

api_response auth_error(bhttp::status status, std::string code, std::string message) {
    ojson body = {{"code", std::move(code)}, {"message", std::move(message)}};
    auto r = json_response(status, body);
    // cors::decorate lists this header among those that page scripts may read.
    r.set("X-Supabase-Api-Version", "2024-01-01");
    return r;
}

api_response rest_error(bhttp::status status, std::string code, std::string message, std::string details,
                        std::string hint) {
    ojson body = {{"code", std::move(code)},
                  {"details", details.empty() ? ojson(nullptr) : ojson(details)},
                  {"hint", hint.empty() ? ojson(nullptr) : ojson(hint)},
                  {"message", std::move(message)}};
    return json_response(status, body);
}

// Looks at each input character once, so the ampersands it adds are not escaped again: "R&D"
// becomes "R&amp;D". The result fits both element text and quoted attributes.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Resource is left out when empty. The texts are escaped, but the element names in details are
// written as given, so they must be valid XML names chosen by the code.
api_response s3_error(bhttp::status status, std::string code, std::string message, std::string resource,
                      const std::vector<std::pair<std::string, std::string>>& details) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) +
                       "</Code><Message>" + xml_escape(message) + "</Message>";
    if (!resource.empty()) body += "<Resource>" + xml_escape(resource) + "</Resource>";
    for (auto& [element, text] : details) body += "<" + element + ">" + xml_escape(text) + "</" + element + ">";
    // Made afresh for each answer, so two identical errors still differ here.
    body += "<RequestId>" + crypto::random_hex(8) + "</RequestId></Error>";
    return text_response(status, "application/xml", std::move(body));
}

// Both cases answer 401; the flag changes just the texts.
api_response api_key_error(bool missing) {
    ojson body = missing ? ojson{{"message", "No API key found in request"},
                                 {"hint", "No `apikey` request header or url param was found."}}
                         : ojson{{"message", "Invalid API key"},
                                 {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
    return json_response(bhttp::status::unauthorized, body);
}

// Details, hint and resource stay at their empty defaults here, so a table error carries nulls and
// an S3 error has no Resource.
api_response surface_error(std::string_view path, bhttp::status status, std::string code, std::string message) {
    switch (surface_of(path)) {
    case surface::auth:
        return auth_error(status, std::move(code), std::move(message));
    case surface::tables:
        return rest_error(status, std::move(code), std::move(message));
    case surface::object_store:
        return s3_error(status, std::move(code), std::move(message));
    // Leaves the switch for the web shape below, which also serves as the fallback the function
    // needs to return on every path.
    case surface::web:
        break;
    }
    return web_error(status, std::move(code), std::move(message));
}

} // namespace zorvu
