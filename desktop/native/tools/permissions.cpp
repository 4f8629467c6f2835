// Build-time resolution of the capabilities of an application configuration
// against the permission manifests of the shell and its plug-ins, written as
// a C++ source holding the resolved table (see shell/core/acl_table.hpp).
//
//   permissions --config app.json [--settings FILE] --symbol NAME --out FILE MANIFEST...
//
// A manifest names its plug-in and declares permissions (commands and/or a
// scope) and sets of permissions; "<plug-in>:default" names its default set:
//
//   {"plugin": "fs",
//    "default": ["allow-app-read"],
//    "sets": {"allow-app-read": ["read-all", "scope-app"]},
//    "permissions": {"read-all": {"commands": ["read_file"]},
//                    "scope-app": {"scope": {"allow": [{"path": "$APPDATA/*"}]}}}}
//
// Resolution walks each capability's entries in order. A permission with
// commands grants each of them to the capability's windows and web views; if
// it (or its entry) carries a scope, that scope gets the next number and the
// grants refer to it. A permission with a scope and no commands adds the
// scope's values to its plug-in's global scope.
//
// A scope value of a capability entry may name a build-time setting of the
// front end, "${VITE_NAME}": it is replaced by that setting's value from the
// --settings file (desktop/.env.<profile>, lines VITE_NAME=value), so that
// the table and the page are built from the same setting. A name the file
// does not set, or sets empty, fails the build.
#include "generated_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using zorvu::tools::write_if_changed;

struct permission {
    std::vector<std::string> commands;
    json allow = json::array();
    json deny = json::array();
};

struct manifest {
    std::string plugin;
    std::map<std::string, permission> permissions;
    std::map<std::string, std::vector<std::string>> sets; // includes "default"
};

struct grant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::optional<std::uint64_t> scope;
};

struct scope {
    json allow = json::array();
    json deny = json::array();
};

json read_json(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

using settings_map = std::map<std::string, std::string>;

// The VITE_NAME=value lines of a front-end profile, as the front end's
// build reads them (desktop/vite.config.ts): spaces around the value trimmed.
settings_map read_settings(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    static const std::regex line_form(R"(^\s*(VITE_[A-Z0-9_]+)\s*=\s*(.*?)\s*$)");
    settings_map out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch m;
        if (std::regex_match(line, m, line_form)) out[m[1]] = m[2];
    }
    return out;
}

// Replaces every "${NAME}" in the strings of `value` with the setting.
void substitute(json& value, const settings_map& settings, const fs::path& settings_path) {
    if (value.is_object() || value.is_array()) {
        for (auto& v : value) substitute(v, settings, settings_path);
        return;
    }
    if (!value.is_string()) return;
    std::string text = value.get<std::string>();
    for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at)) {
        const std::size_t end = text.find('}', at);
        if (end == std::string::npos) throw std::runtime_error("unclosed ${ in scope value " + value.dump());
        const std::string name = text.substr(at + 2, end - at - 2);
        const auto it = settings.find(name);
        if (settings_path.empty())
            throw std::runtime_error("scope value " + value.dump() +
                                     " names a setting, but no --settings file was given");
        if (it == settings.end() || it->second.empty())
            throw std::runtime_error(name + " is not set in " + settings_path.string() + " (scope value " +
                                     value.dump() + ")");
        text.replace(at, end - at + 1, it->second);
        at += it->second.size();
    }
    value = text;
}

bool valid_identifier(const std::string& id) {
    if (id.empty() || id.front() == ':' || id.back() == ':') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_')) return false;
    return id.find("::") == std::string::npos;
}

// "core:app:allow-x" -> ("core:app", "allow-x")
std::pair<std::string, std::string> split_identifier(const std::string& id) {
    if (!valid_identifier(id) || id.find(':') == std::string::npos)
        throw std::runtime_error("invalid permission identifier: " + id);
    const auto colon = id.rfind(':');
    return {id.substr(0, colon), id.substr(colon + 1)};
}

std::string key_plugin(const std::string& plugin) { return plugin.rfind("core:", 0) == 0 ? plugin.substr(5) : plugin; }

manifest load_manifest(const fs::path& path) {
    const json doc = read_json(path);
    manifest m;
    m.plugin = doc.at("plugin").get<std::string>();
    if (!valid_identifier(m.plugin)) throw std::runtime_error(path.string() + ": invalid plug-in name");
    if (doc.contains("default")) m.sets["default"] = doc.at("default").get<std::vector<std::string>>();
    if (doc.contains("sets"))
        for (const auto& [name, members] : doc.at("sets").items())
            m.sets[name] = members.get<std::vector<std::string>>();
    if (doc.contains("permissions")) {
        for (const auto& [name, body] : doc.at("permissions").items()) {
            permission p;
            if (body.contains("commands")) p.commands = body.at("commands").get<std::vector<std::string>>();
            if (body.contains("scope")) {
                const auto& s = body.at("scope");
                if (s.contains("allow")) p.allow = s.at("allow");
                if (s.contains("deny")) p.deny = s.at("deny");
            }
            m.permissions[name] = std::move(p);
        }
    }
    return m;
}

struct leaf {
    std::string plugin;
    const permission* perm;
};

class resolver {
public:
    explicit resolver(std::map<std::string, manifest> manifests) : m_manifests(std::move(manifests)) {}

    void expand(const std::string& id, std::vector<leaf>& out, int depth = 0) const {
        if (depth > 16) throw std::runtime_error("permission sets nest too deep at " + id);
        const auto [plugin, name] = split_identifier(id);
        auto m = m_manifests.find(plugin);
        if (m == m_manifests.end())
            throw std::runtime_error("no permission manifest for plug-in " + plugin + " (" + id + ")");
        if (auto s = m->second.sets.find(name); s != m->second.sets.end()) {
            for (const auto& member : s->second)
                expand(member.find(':') == std::string::npos ? plugin + ":" + member : member, out, depth + 1);
            return;
        }
        auto p = m->second.permissions.find(name);
        if (p == m->second.permissions.end()) throw std::runtime_error("unknown permission " + id);
        out.push_back({plugin, &p->second});
    }

private:
    std::map<std::string, manifest> m_manifests;
};

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(c));
            out += esc;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

void run(const fs::path& config_path, const fs::path& settings_path, const std::vector<fs::path>& manifest_paths,
         const std::string& symbol, const fs::path& out_path) {
    std::map<std::string, manifest> manifests;
    for (const auto& p : manifest_paths) {
        manifest m = load_manifest(p);
        if (manifests.count(m.plugin)) throw std::runtime_error("two manifests for plug-in " + m.plugin);
        manifests[m.plugin] = std::move(m);
    }
    const resolver res(std::move(manifests));
    const json config = read_json(config_path);
    const settings_map settings = settings_path.empty() ? settings_map{} : read_settings(settings_path);

    std::map<std::string, std::vector<grant>> allowed;
    std::map<std::uint64_t, scope> command_scopes;
    std::map<std::string, scope> global_scopes;
    std::uint64_t next_scope = 0;

    for (const auto& cap : config.at("app").at("security").at("capabilities")) {
        auto windows = cap.value("windows", std::vector<std::string>{});
        auto webviews = cap.value("webviews", std::vector<std::string>{});
        std::sort(windows.begin(), windows.end());
        std::sort(webviews.begin(), webviews.end());
        const bool local = cap.value("local", true);
        for (const auto& entry : cap.at("permissions")) {
            std::string id;
            scope entry_scope;
            if (entry.is_string()) {
                id = entry.get<std::string>();
            } else {
                id = entry.at("identifier").get<std::string>();
                if (entry.contains("allow")) entry_scope.allow = entry.at("allow");
                if (entry.contains("deny")) entry_scope.deny = entry.at("deny");
                substitute(entry_scope.allow, settings, settings_path);
                substitute(entry_scope.deny, settings, settings_path);
            }
            std::vector<leaf> leaves;
            res.expand(id, leaves);
            for (const auto& l : leaves) {
                scope s;
                s.allow = l.perm->allow;
                s.deny = l.perm->deny;
                for (const auto& v : entry_scope.allow) s.allow.push_back(v);
                for (const auto& v : entry_scope.deny) s.deny.push_back(v);
                const bool scoped = !s.allow.empty() || !s.deny.empty();
                const std::string plugin = key_plugin(l.plugin);
                if (!l.perm->commands.empty()) {
                    grant g{windows, webviews, local, std::nullopt};
                    if (scoped) {
                        g.scope = ++next_scope;
                        command_scopes[*g.scope] = s;
                    }
                    for (const auto& cmd : l.perm->commands) allowed["plugin:" + plugin + "|" + cmd].push_back(g);
                } else if (scoped) {
                    auto& global = global_scopes[plugin];
                    for (const auto& v : s.allow) global.allow.push_back(v);
                    for (const auto& v : s.deny) global.deny.push_back(v);
                }
            }
        }
    }

    std::ostringstream out;
    out << "// Generated by tools/permissions. Do not edit.\n"
        << "// " << allowed.size() << " allowed command keys.\n"
        << "#include \"shell/core/acl_table.hpp\"\n\nnamespace {\n\n";
    std::map<std::string, std::string> label_lists; // list text -> array name
    auto label_array = [&](const std::vector<std::string>& labels) -> std::string {
        if (labels.empty()) return "nullptr";
        std::string text;
        for (const auto& l : labels) text += c_string(l) + ", ";
        auto it = label_lists.find(text);
        if (it != label_lists.end()) return it->second;
        const std::string name = "labels_" + std::to_string(label_lists.size());
        out << "const char* const " << name << "[] = {" << text << "};\n";
        label_lists[text] = name;
        return name;
    };
    std::ostringstream commands;
    std::size_t n = 0;
    for (const auto& [key, grants] : allowed) {
        std::ostringstream g;
        for (const auto& gr : grants) {
            g << "    {" << (gr.local ? "true" : "false") << ", nullptr, " << label_array(gr.windows) << ", "
              << gr.windows.size() << ", " << label_array(gr.webviews) << ", " << gr.webviews.size() << ", "
              << (gr.scope ? "true" : "false") << ", " << gr.scope.value_or(0) << "},\n";
        }
        out << "const shell::acl_grant_data grants_" << n << "[] = {\n" << g.str() << "};\n";
        commands << "    {" << c_string(key) << ", grants_" << n << ", " << grants.size() << "},\n";
        ++n;
    }
    out << "\nconst shell::acl_command_data allowed[] = {\n" << commands.str();
    if (allowed.empty()) out << "    {\"\", nullptr, 0},\n";
    out << "};\n\nconst shell::acl_scope_data command_scopes[] = {\n";
    for (const auto& [id, s] : command_scopes)
        out << "    {" << id << ", " << c_string(s.allow.dump()) << ", " << c_string(s.deny.dump()) << "},\n";
    if (command_scopes.empty()) out << "    {0, nullptr, nullptr},\n";
    out << "};\n\nconst shell::acl_global_scope_data global_scopes[] = {\n";
    for (const auto& [plugin, s] : global_scopes)
        out << "    {" << c_string(plugin) << ", " << c_string(s.allow.dump()) << ", " << c_string(s.deny.dump())
            << "},\n";
    if (global_scopes.empty()) out << "    {\"\", nullptr, nullptr},\n";
    out << "};\n\n} // namespace\n\n"
        << "extern const shell::acl_table_data " << symbol << ";\n"
        << "const shell::acl_table_data " << symbol << " = {\n"
        << "    allowed, " << allowed.size() << ",\n    nullptr, 0,\n"
        << "    command_scopes, " << command_scopes.size() << ",\n"
        << "    global_scopes, " << global_scopes.size() << ",\n"
        << "    false,\n};\n";
    write_if_changed(out_path, out.str());
}

} // namespace

int main(int argc, char** argv) {
    try {
        fs::path config, settings, out;
        std::string symbol;
        std::vector<fs::path> manifests;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
                return argv[++i];
            };
            if (arg == "--config") config = next();
            else if (arg == "--settings") settings = next();
            else if (arg == "--symbol") symbol = next();
            else if (arg == "--out") out = next();
            else manifests.emplace_back(arg);
        }
        if (config.empty() || symbol.empty() || out.empty())
            throw std::runtime_error(
                "usage: permissions --config FILE [--settings FILE] --symbol NAME --out FILE MANIFEST...");
        run(config, settings, manifests, symbol, out);
    } catch (const std::exception& e) {
        std::cerr << "permissions: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
