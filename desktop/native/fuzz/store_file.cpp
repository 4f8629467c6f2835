// The store plug-in's file loader: a plain JSON file, a sealed one (the
// key in the keyring) and anything else found where a store file should be,
// read by a load or a reload from the page.
//
// Input: the first byte says what the file holds. "p": the rest as it
// stands; "s": the rest sealed with the keyring's key; "w": the rest sealed
// with another key; anything else: the whole input as it stands.
//
// Besides the sanitizers: a file whose text (opened with the key, when it
// is sealed) is a JSON object becomes the store's content; any other file is
// moved aside (never overwritten) and the store starts from its defaults.
#include "support.hpp"

#include "shell/plugins/store/sealed.hpp"

#include <cstddef>
#include <cstdint>
#include <fstream>

using namespace zorvu;
using nlohmann::json;
namespace store = shell::plugins::store;

namespace {

constexpr const char* k_name = "fuzz.store.json";

const store::secret_key& keyring_key() {
    static const store::secret_key key = [] {
        if (auto r = store::init_crypto(); !r) fuzz::fail("no crypto", r.err().message);
        return std::move(*store::secret_key::random());
    }();
    return key;
}

const store::secret_key& other_key() {
    static const store::secret_key key = std::move(*store::secret_key::random());
    return key;
}

fuzz::fake_desktop& desktop() {
    static fuzz::fake_desktop d([](shell::fake::platform& p) {
        p.set_secret_service(true);
        p.set_secret("store-key", keyring_key().to_text());
    });
    return d;
}

json value_of(const json& reply, std::string_view what) {
    if (reply.value("ok", false) != true) fuzz::fail(what, reply.dump());
    return reply.value("value", json());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const shell::app* loaded_by = nullptr;
    static std::int64_t rid = 0;
    auto& d = desktop();
    d.next_input();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> file;
    const char mode = input.empty() ? '\0' : input[0];
    if (mode == 's' || mode == 'w') file = store::seal(input.substr(1), mode == 's' ? keyring_key() : other_key());
    else if (mode == 'p') file.assign(input.begin() + 1, input.end());
    else file.assign(input.begin(), input.end());

    const auto folder = d.app_data();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / k_name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    if (loaded_by != &d.app()) {
        rid = value_of(d.invoke("plugin:store|load", {{"path", k_name}}), "the load failed").get<std::int64_t>();
        loaded_by = &d.app();
    } else {
        value_of(d.invoke("plugin:store|reload", {{"rid", rid}}), "the reload failed");
    }
    const json entries = value_of(d.invoke("plugin:store|entries", {{"rid", rid}}), "entries failed");

    // What the file holds, read here on its own: plain text, or sealed text
    // that opens with the keyring's key, holding a JSON object.
    std::optional<std::string> text;
    if (!store::is_sealed(file)) text.emplace(file.begin(), file.end());
    else if (auto opened = store::unseal(file, keyring_key())) text = std::move(*opened);
    const json parsed = text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
    const bool readable = !parsed.is_discarded() && parsed.is_object();

    const auto aside = folder / (std::string(k_name) + ".unreadable-1");
    if (readable) {
        json expected = json::array();
        for (const auto& [k, v] : parsed.items()) expected.push_back(json::array({k, v}));
        if (entries != expected) fuzz::fail("the store does not hold what its file holds", entries.dump());
        if (std::filesystem::exists(aside)) fuzz::fail("a readable file was moved aside");
    } else {
        if (!entries.empty()) fuzz::fail("an unreadable file gave the store content", entries.dump());
        if (std::filesystem::exists(folder / k_name)) fuzz::fail("an unreadable file was left in place");
        std::ifstream moved(aside, std::ios::binary);
        const std::vector<std::uint8_t> kept{std::istreambuf_iterator<char>(moved), {}};
        if (kept != file) fuzz::fail("the file moved aside is not the file that was there");
        std::filesystem::remove(aside);
    }
    return 0;
}
