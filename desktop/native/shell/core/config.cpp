/*
 * Turns the application's JSON configuration into a typed config, stopping at the first value that
 * fails its check. parse_config parses the text and hands its sections in turn to the read_*
 * helpers, which write into one shared config object; it is returned only when they have all
 * succeeded. parse_window_options checks a single window and is used for each configured row.
 * make_package_info works from a finished config and parses the version again, since the config
 * keeps it as text.
 */
#include "shell/core/config.hpp"

#include "shell/ground/url.hpp"

#include <cctype>
#include <charconv>

namespace shell {

namespace {

using json = nlohmann::json;

error type_error(std::string_view key, std::string_view expected) {
    return make_error("invalid_config", "`" + std::string(key) + "` must be " + std::string(expected));
}

// An absent key and an explicit null are treated alike: `out` is left as it was, so the caller's
// initial value acts as the default. It is written only once the type matches. read_number and
// read_string keep the same rule.
noresult read_bool(const json& o, std::string_view key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_boolean()) return type_error(key, "a boolean");
    out = it->get<bool>();
    return {};
}

// Integers are accepted and converted, so 800 is stored as 800.0. An option that was not given
// stays empty, which keeps it distinct from 0.
noresult read_number(const json& o, std::string_view key, std::optional<double>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_number()) return type_error(key, "a number");
    out = it->get<double>();
    return {};
}

// An empty text counts as given and overwrites the default, so callers that require a value test
// for emptiness afterwards.
noresult read_string(const json& o, std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return type_error(key, "a string");
    out = it->get<std::string>();
    return {};
}

// The whole text has to be one plain decimal number. "0" and "12" pass; "", "07", "-1", "12a" and
// a number too large for unsigned fail.
bool parse_uint(std::string_view s, unsigned& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// scheme "://" host [":" port] [path]
bool valid_url(std::string_view url) {
    // An address without an authority or host fails, and so does one that carries user
    // information.
    const auto parts = split_url(url);
    if (!parts || !parts->authority || parts->userinfo || parts->host.empty()) return false;
    // The port may be left out, but a given one must fit 16 bits: 65535 passes, while 65536 and
    // 080 do not.
    if (parts->port) {
        unsigned port = 0;
        if (!parse_uint(*parts->port, port) || port > 65535) return false;
    }
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char c : parts->host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '[' || c == ']'))
            return false;
    return true;
}

} // namespace

// Separators are written only for the parts that exist, so a parsed 1.2.3-rc.1+5 comes out as the
// same text.
std::string semantic_version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

result<semantic_version> parse_semantic_version(std::string_view text) {
    semantic_version v;
    std::string_view core = text;
    // The build part is cut off before the dash is looked for, because it may contain dashes
    // itself: 1.2.3+a-b has the build "a-b" and no pre-release. In 1.2.3-rc.1+5 the build is "5",
    // the pre-release "rc.1" and the core "1.2.3".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (v.build.empty()) return make_error("invalid_version", "invalid version " + std::string(text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (v.pre_release.empty()) return make_error("invalid_version", "invalid version " + std::string(text));
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos ||
        !parse_uint(core.substr(0, d1), v.major) || !parse_uint(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_uint(core.substr(d2 + 1), v.patch))
        return make_error("invalid_version", "invalid version " + std::string(text));
    return v;
}

bool valid_permission_identifier(std::string_view id) {
    // At least one colon must separate non-empty parts, so "fs", ":read", "fs:" and "fs::read" are
    // all refused.
    if (id.empty() || id.front() == ':' || id.back() == ':' || id.find("::") != std::string_view::npos ||
        id.find(':') == std::string_view::npos)
        return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_')) return false;
    return true;
}

result<window_options> parse_window_options(const json& o) {
    if (!o.is_object()) return make_error("invalid_config", "window options must be an object");
    window_options w;
    if (auto r = read_string(o, "label", w.label); !r) return r.take_error();
    if (w.label.empty()) return make_error("invalid_config", "`label` is required");
    std::string title;
    // The title goes through a local text because the field is optional: an absent or null title
    // leaves it unset, while an empty one is stored as an empty title.
    if (o.contains("title")) {
        if (auto r = read_string(o, "title", title); !r) return r.take_error();
        if (!o.at("title").is_null()) w.title = title;
    }
    if (auto r = read_string(o, "url", w.url); !r) return r.take_error();
    // The first element spells out std::pair so that the list's type can be deduced; the braced
    // rows after it convert to that type. A new option needs only a row here, as long as its field
    // has the same type.
    for (auto [key, field] : {std::pair{"width", &w.width},
                              {"height", &w.height},
                              {"minWidth", &w.min_width},
                              {"minHeight", &w.min_height},
                              {"maxWidth", &w.max_width},
                              {"maxHeight", &w.max_height},
                              {"x", &w.x},
                              {"y", &w.y}})
        if (auto r = read_number(o, key, *field); !r) return r.take_error();
    for (auto [key, field] : {std::pair{"create", &w.create},
                              {"center", &w.center},
                              {"visible", &w.visible},
                              {"focus", &w.focus},
                              {"decorations", &w.decorations},
                              {"transparent", &w.transparent},
                              {"alwaysOnTop", &w.always_on_top},
                              {"skipTaskbar", &w.skip_taskbar},
                              {"resizable", &w.resizable},
                              {"maximizable", &w.maximizable},
                              {"minimizable", &w.minimizable},
                              {"closable", &w.closable},
                              {"acceptFirstMouse", &w.accept_first_mouse},
                              {"shadow", &w.shadow}})
        if (auto r = read_bool(o, key, *field); !r) return r.take_error();
    // Starting from "visible" lets an absent or null key take the first branch below. Any other
    // text is an error, with no silent default.
    std::string style = "visible";
    if (auto r = read_string(o, "titleBarStyle", style); !r) return r.take_error();
    if (style == "visible") w.title_bar_style = title_bar_style::visible;
    else if (style == "transparent") w.title_bar_style = title_bar_style::transparent;
    else return type_error("titleBarStyle", "\"visible\" or \"transparent\"");
    return w;
}

namespace {

// build: devUrl (a URL, when given) and frontendDist.
noresult read_build(const json& build, config& cfg) {
    // An absent, null or empty devUrl leaves the field empty, and the address check is then
    // skipped.
    if (auto r = read_string(build, "devUrl", cfg.dev_url); !r) return r;
    if (!cfg.dev_url.empty() && !valid_url(cfg.dev_url))
        return make_error("invalid_config", "`devUrl` is not a URL: " + cfg.dev_url);
    return read_string(build, "frontendDist", cfg.frontend_dist);
}

// app.windows: the window table, each label once.
noresult read_windows(const json& app, config& cfg) {
    for (const auto& row : app.value("windows", json::array())) {
        auto w = parse_window_options(row);
        if (!w) return w.take_error();
        // Each row is compared with those already accepted and added only afterwards, so it never
        // meets itself and the table's order is kept.
        for (const auto& other : cfg.windows)
            if (other.label == w->label) return make_error("invalid_config", "two windows with the label " + w->label);
        cfg.windows.push_back(std::move(*w));
    }
    return {};
}

// app.security.csp: directive -> sources.
noresult read_csp(const json& security, config& cfg) {
    if (!security.contains("csp") || security.at("csp").is_null()) return {};
    const auto& csp = security.at("csp");
    if (!csp.is_object()) return type_error("csp", "an object of directives");
    for (const auto& [name, sources] : csp.items()) {
        // The error names the directive at fault, not the csp key around it.
        if (!sources.is_string()) return type_error(name, "a text of sources");
        cfg.security.csp[name] = sources.get<std::string>();
    }
    return {};
}

// app.security.capabilities: each with an identifier and valid permission identifiers.
noresult read_capabilities(const json& security, config& cfg) {
    cfg.security.capabilities = security.value("capabilities", json::array());
    for (const auto& cap : cfg.security.capabilities) {
        if (!cap.is_object() || !cap.contains("identifier"))
            return make_error("invalid_config", "capability without identifier");
        for (const auto& entry : cap.value("permissions", json::array())) {
            // A permission is either a bare text or an object with an identifier. An object
            // without one yields null here, which fails the is_string test; that test must come
            // before get, which would throw on a value that is not a text.
            const json id = entry.is_object() ? entry.value("identifier", json()) : entry;
            if (!id.is_string() || !valid_permission_identifier(id.get<std::string>()))
                return make_error("invalid_config", "invalid permission identifier " + id.dump());
        }
    }
    return {};
}

noresult read_security(const json& security, config& cfg) {
    if (auto r = read_csp(security, cfg); !r) return r;
    if (auto r = read_bool(security, "extendCsp", cfg.security.extend_csp); !r) return r;
    if (auto r = read_bool(security, "freezePrototype", cfg.security.freeze_prototype); !r) return r;
    return read_capabilities(security, cfg);
}

// productName, version (a semantic version), identifier (required), package.
noresult read_identity(const json& doc, config& cfg) {
    if (auto r = read_string(doc, "productName", cfg.product_name); !r) return r;
    if (auto r = read_string(doc, "version", cfg.version); !r) return r;
    if (auto r = read_string(doc, "identifier", cfg.identifier); !r) return r;
    if (cfg.identifier.empty()) return make_error("invalid_config", "`identifier` is required");
    // This also makes the version mandatory, since an empty text does not parse. The parsed value
    // is dropped; only its validity matters here.
    if (auto v = parse_semantic_version(cfg.version); !v) return v.take_error();
    if (doc.contains("package")) cfg.package = doc.at("package");
    return {};
}

} // namespace

result<config> parse_config(std::string_view text) {
    // With exceptions switched off, malformed text yields a discarded value, which the next check
    // reports in the same way as a root that is not an object.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return make_error("invalid_config", "the application configuration is not a JSON object");
    config cfg;
    if (auto r = read_identity(doc, cfg); !r) return r.take_error();
    // A missing section is replaced by an empty object, so its reader still runs and leaves the
    // defaults in place.
    if (auto r = read_build(doc.value("build", json::object()), cfg); !r) return r.take_error();
    const json app = doc.value("app", json::object());
    if (auto r = read_windows(app, cfg); !r) return r.take_error();
    if (auto r = read_security(app.value("security", json::object()), cfg); !r) return r.take_error();
    if (doc.contains("plugins")) {
        // Only the outer shape is checked; the settings of each plug-in are kept as raw JSON.
        if (!doc.at("plugins").is_object()) return type_error("plugins", "an object");
        cfg.plugins = doc.at("plugins");
    }
    return cfg;
}

// Metadata missing from the package object becomes empty text. The version can still fail here,
// because a config may be filled in without going through parse_config.
result<package_info> make_package_info(const config& cfg) {
    package_info p;
    p.name = cfg.product_name;
    auto v = parse_semantic_version(cfg.version);
    if (!v) return v.take_error();
    p.version = std::move(*v);
    p.authors = cfg.package.value("authors", "");
    p.description = cfg.package.value("description", "");
    p.package_name = cfg.package.value("packageName", "");
    return p;
}

} // namespace shell
