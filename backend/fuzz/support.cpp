/*
 * Runs the server inside the process for the fuzz targets, with two seeded accounts, and checks
 * what it answers. Construction seeds the accounts over the server's own routes and keeps a byte
 * image of the database, which restore() puts back before an input when something was written. An
 * input then has its placeholders filled in, goes through dispatch() under the state mutex, and
 * its answer is checked for server errors, broken JSON and the second account's data. A last check
 * compares that account's rows with their seeded text. A failed check ends in fail(), which aborts
 * the process.
 */
#include "support.hpp"

#include "auth/accounts.hpp"
#include "crypto/sigv4.hpp"
#include "db/schema.hpp"
#include "realtime/hub.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"
#include "storage/signature.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zorvu::fuzz {

namespace {

// Returns the "objects" folder inside a unique temporary one; the destructor relies on this
// nesting when it removes the parent. mkdtemp writes the final name over the X's, so the pattern
// has to be a writable string.
std::filesystem::path make_objects_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder");
    std::filesystem::path dir = std::filesystem::path(pattern) / "objects";
    std::filesystem::create_directories(dir / "tmp");
    return dir;
}

// The search goes on behind the inserted text, so a replacement that contains the name itself is
// not expanded again. An empty `from` would match at every step and never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// UTC in the basic ISO form: 0 gives "19700101T000000Z". The first eight characters are the day,
// which substitute() cuts out for @DATE@.
std::string amz_date(std::int64_t now_s) {
    std::time_t t = std::time_t(now_s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

} // namespace

// The order matters: seeding dispatches requests, so the settings, routes and schema come first,
// and the image is taken only once both accounts exist.
server_state::server_state() : m_state(make_objects_dir()), m_routes(build_routes()) {
    m_state.cfg.anon_key = "sb_publishable_fuzz";
    m_state.cfg.control = true;
    db::ensure_schema(m_state.database);
    m_alice = seed("alice@example.com");
    m_bob = seed("bob@example.com");
    m_state.rec.clear();
    m_bob_rows = rows_of(m_bob);
    sqlite3_int64 size = 0;
    // With flags 0 SQLite returns a copy of its own allocation, which has to go back through
    // sqlite3_free.
    unsigned char* image = sqlite3_serialize(m_state.database.handle(), "main", &size, 0);
    if (!image) fail("cannot take a copy of the seeded database");
    m_snapshot.assign(image, image + size);
    sqlite3_free(image);
    m_changes_at_restore = -1; // forces the first restore
    restore();
}

server_state::~server_state() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_state.dir.parent_path(), ec);
}

// Leaves the token unset, since restore() mints it. Each call takes the state mutex through
// dispatch(), so the caller must not hold it.
account server_state::seed(const std::string& email) {
    account a;
    a.email = email;
    auto call = [this](std::string_view target, const nlohmann::json& body) {
        api_request r;
        r.method = bhttp::verb::post;
        r.target = std::string(target);
        r.path = r.target;
        r.peer = "127.0.0.1";
        r.body = body.dump();
        auto res = dispatch(r);
        if (res.status != bhttp::status::ok) fail("seeding failed", res.body);
        return nlohmann::json::parse(res.body);
    };
    a.user_id = call("/__control/users", {{"email", email}})["user"]["id"].get<std::string>();
    // The session's id is read straight from the table; restore() needs it to mint tokens that
    // belong to this session.
    auto session = m_state.database.prepare("SELECT id FROM sessions WHERE user_id = ?1");
    session.bind(1, a.user_id);
    if (!session.step()) fail("seeding made no session");
    a.session_id = session.text(0);
    a.desktop_id =
        call("/__control/devices", {{"user_id", a.user_id}, {"name", "Desk"}, {"type", "desktop"}})["device"]["id"]
            .get<std::string>();
    a.phone_id =
        call("/__control/devices", {{"user_id", a.user_id}, {"name", "Phone"}})["device"]["id"].get<std::string>();
    return a;
}

void server_state::restore() {
    // SQLite's count of changed rows only grows on a connection. If it stood at 40 after the last
    // restore and an input inserts two rows, 42 differs from 40 and the image is put back.
    sqlite3* db = m_state.database.handle();
    // Most inputs write nothing: the database is put back only when one did.
    if (sqlite3_total_changes64(db) != m_changes_at_restore) {
        const auto size = static_cast<sqlite3_int64>(m_snapshot.size());
        // SQLite takes ownership of this buffer (FREEONCLOSE) and may grow it (RESIZEABLE), so it
        // must come from SQLite's allocator and cannot be m_snapshot itself. A failed deserialize
        // frees it too.
        auto* image = static_cast<unsigned char*>(sqlite3_malloc64(m_snapshot.size()));
        if (!image) fail("out of memory");
        std::memcpy(image, m_snapshot.data(), m_snapshot.size());
        if (sqlite3_deserialize(db, "main", image, size, size,
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
            fail("cannot put the seeded database back", sqlite3_errmsg(db));
        m_changes_at_restore = sqlite3_total_changes64(db);
    }
    // The change count says nothing about state outside the database, so this is reset for every
    // input.
    m_state.mail.clear();
    m_state.fault_rules.clear();
    m_state.rec.clear();
    // Comes before the clock is read below, so that an offset left by the last input does not
    // shift the tokens' times.
    m_state.clk.set_offset_ms(0);
    m_state.hub.close_all();
    std::error_code ec;
    // Removes only files directly in the folder; "tmp" is made once, at construction, and has to
    // stay.
    if (!std::filesystem::is_empty(m_state.dir, ec))
        for (auto& e : std::filesystem::directory_iterator(m_state.dir, ec))
            if (e.is_regular_file()) std::filesystem::remove(e.path(), ec);
    // Tokens for an hour, minted anew every few minutes of a long run.
    const auto now = m_state.clk.now_s();
    // In seconds: tokens minted at 1000 are kept at 1300 and replaced at 1301. The user lookup
    // needs the seeded rows, so this follows the database's restore.
    if (now - m_tokens_minted_at > 300) {
        for (account* a : {&m_alice, &m_bob}) {
            auto user = auth::find_user_by_id(m_state.ctx, a->user_id);
            if (!user) fail("the seeded user is gone after a restore");
            a->token = auth::access_token_for(m_state.ctx, *user, a->session_id);
        }
        m_tokens_minted_at = now;
    }
}

bool server_state::wrote_since_restore() const {
    return sqlite3_total_changes64(m_state.database.handle()) != m_changes_at_restore;
}

// Uses the current tokens and clock, so call it after restore(). "@SIGNATURE@" is not in the table
// and stays for sign() to fill in.
std::string server_state::substitute(std::string_view text) const {
    std::string out(text);
    if (out.find('@') == std::string::npos) return out;
    const auto now = m_state.clk.now_s();
    const std::string date = amz_date(now);
    // Longer names first: @TOKEN2@ before @TOKEN@ cannot clash (the "@" ends
    // each name), so the order only has to be fixed.
    const std::pair<std::string_view, std::string_view> names[] = {
        {"@ANON@", m_state.cfg.anon_key},
        {"@KEYID@", m_state.keys.bucket_access_key},
        {"@TOKEN@", m_alice.token},
        {"@USER@", m_alice.user_id},
        {"@EMAIL@", m_alice.email},
        {"@SESSION@", m_alice.session_id},
        {"@DESKTOP@", m_alice.desktop_id},
        {"@PHONE@", m_alice.phone_id},
        {"@TOKEN2@", m_bob.token},
        {"@USER2@", m_bob.user_id},
        {"@EMAIL2@", m_bob.email},
        {"@DESKTOP2@", m_bob.desktop_id},
        {"@PHONE2@", m_bob.phone_id},
        {"@AMZDATE@", date},
        {"@DATE@", std::string_view(date).substr(0, 8)},
    };
    for (const auto& [from, to] : names) replace_all(out, from, to);
    return out;
}

// Takes the state mutex itself; a caller that works on the hub under that mutex must release it
// first.
api_response server_state::dispatch(const api_request& request) {
    std::lock_guard lock(m_state.mutex);
    return zorvu::dispatch(m_routes, request, m_state.ctx);
}

// One line a row and "--" after each table, in a fixed order, so that equal strings mean equal
// rows. COALESCE is needed because joining a NULL with || would make the whole line NULL.
std::string server_state::rows_of(const account& who) {
    std::lock_guard lock(m_state.mutex);
    std::string out;
    for (const char* sql : {
             "SELECT id || '|' || email || '|' || COALESCE(confirmed_at, '') FROM users WHERE id = ?1",
             "SELECT id || '|' || COALESCE(revoked_at, '') FROM sessions WHERE user_id = ?1 ORDER BY id",
             "SELECT id || '|' || name || '|' || type || '|' || platform || '|' || COALESCE(public_key, '') || '|' || "
             "is_active || '|' || COALESCE(last_seen, '') FROM devices WHERE user_id = ?1 ORDER BY id",
             "SELECT id || '|' || sender_device_id || '|' || receiver_device_id || '|' || content FROM transfers "
             "WHERE user_id = ?1 ORDER BY id",
         }) {
        auto st = m_state.database.prepare(sql);
        st.bind(1, who.user_id);
        while (st.step()) out += st.text(0) + "\n";
        out += "--\n";
    }
    return out;
}

// Call this once the target and headers are final, as the signature covers them. A header that
// does not parse is left with its placeholder, and the request goes on as it is.
void server_state::sign(api_request& req) const {
    std::string auth = req.header(bhttp::field::authorization);
    constexpr std::string_view placeholder = "@SIGNATURE@";
    const auto at = auth.find(placeholder);
    if (at == std::string::npos) return;
    crypto::sigv4_result refused;
    const auto parts = crypto::parse_sigv4_authorization(auth, refused);
    if (!parts) return;
    const auto signed_request = storage::sigv4_request_of(req);
    const std::string canonical =
        crypto::sigv4_canonical_request(signed_request, *parts, req.header("x-amz-content-sha256"));
    const std::string signature = crypto::sigv4_signature(m_state.keys.bucket_secret_key, req.header("x-amz-date"),
                                                          parts->scope[2], parts->scope[3], canonical);
    // `at` still holds, because auth has not changed since the search.
    auth.replace(at, placeholder.size(), signature);
    req.headers.set(bhttp::field::authorization, auth);
}

namespace {

// Deliberately broad: any "bob" in any letter case counts, even inside a longer word, and that
// covers his email address as well.
bool names_bob(const server_state& state, std::string_view input) {
    std::string lowered(input);
    for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    const account& bob = state.bob();
    for (const std::string* id : {&bob.user_id, &bob.desktop_id, &bob.phone_id, &bob.session_id})
        if (lowered.find(*id) != std::string::npos) return true;
    return lowered.find("bob") != std::string::npos;
}

} // namespace

void check_answer(const server_state& state, std::string_view input, const api_request& request,
                  const api_response& response) {
    const std::string where = std::string(bhttp::to_string(request.method)) + " " + request.target;
    if (response.status == bhttp::status::internal_server_error) fail("500 for " + where, response.body);
    // rfind at position 0 tests for a prefix, so a type with parameters such as "; charset=utf-8"
    // counts too. An empty body passes.
    if (response.content_type.rfind("application/json", 0) == 0 && !response.body.empty() &&
        nlohmann::json::parse(response.body, nullptr, false).is_discarded())
        fail("an answer that says it is JSON does not parse, for " + where, response.body);
    // Control routes can work on any account, and an answer may echo an id the input held, so
    // bob's data proves nothing in these cases.
    if (request.path.rfind("/__control/", 0) == 0 || names_bob(state, input)) return;
    const account& bob = state.bob();
    for (const std::string* id : {&bob.user_id, &bob.desktop_id, &bob.phone_id, &bob.email})
        if (response.body.find(*id) != std::string::npos)
            fail("bob's " + *id + " in the answer to alice's " + where, response.body);
}

// Serializes the message to bytes and parses them again as a client would, so that a wrong length
// or status shows up.
void check_message(bhttp::message_generator message, const api_request& request, bhttp::status status) {
    std::string wire;
    while (!message.is_done()) {
        boost::beast::error_code ec;
        const auto buffers = message.prepare(ec);
        if (ec) fail("an answer could not be written", ec.message());
        std::size_t n = 0;
        for (const auto& b : buffers) {
            wire.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        message.consume(n);
    }
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limit would otherwise reject a large but valid answer.
    parser.body_limit(boost::none);
    parser.skip(request.method == bhttp::verb::head); // a HEAD answer's length is the GET's
    std::string_view rest = wire;
    boost::beast::error_code ec;
    while (!parser.is_done() && !ec) {
        const auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        // No progress on what is left means the input is used up. put_eof then completes a body
        // that runs to the end of the connection, or reports a message cut short.
        if (ec == bhttp::error::need_more && used == 0) {
            parser.put_eof(ec); // what was sent ends here
            break;
        }
        if (ec == bhttp::error::need_more) ec = {};
    }
    const std::string where = std::string(bhttp::to_string(request.method)) + " " + request.target;
    if (ec || !parser.is_done())
        fail("the answer to " + where + " is no HTTP response: " + ec.message(), wire.substr(0, 4096));
    // With "Content-Length: 5" and seven bytes of body, two are left here. After a HEAD, any body
    // byte is left over.
    if (!rest.empty()) fail("the answer to " + where + " says it is shorter than it is", wire.substr(0, 4096));
    if (parser.get().result() != status)
        fail("the answer to " + where + " went out with another status", wire.substr(0, 4096));
}

void check_untouched(server_state& state, std::string_view input) {
    // The count does not tell whose rows changed; it only spares the queries when nothing was
    // written.
    if (!state.wrote_since_restore()) return;
    if (input.find("__control") != std::string_view::npos || names_bob(state, input)) return;
    if (state.rows_of(state.bob()) != state.seeded_rows_of_bob()) fail("bob's rows changed", input);
}

// Expects a target and body with placeholders already replaced. A query that does not parse leaves
// r.query as it was constructed, while the target keeps the raw text.
api_request json_request(const server_state& state, bhttp::verb method, std::string_view target, std::string body) {
    api_request r;
    r.method = method;
    r.target = std::string(target);
    r.path = std::string(http_util::path_of(r.target));
    if (auto q = http_util::parse_query(http_util::query_of(r.target))) r.query = std::move(*q);
    r.headers.set("apikey", state.substitute("@ANON@"));
    r.headers.set(bhttp::field::authorization, "Bearer " + state.alice().token);
    r.headers.set(bhttp::field::content_type, "application/json");
    r.headers.set(bhttp::field::origin, "app://localhost");
    r.body = std::move(body);
    r.body_size = r.body.size();
    r.peer = "127.0.0.1";
    return r;
}

// Always gives at least one piece, so callers may read the first unchecked; "a,,b" gives "a", ""
// and "b". The pieces point into `text`, which must outlive them, and the separator must not be
// empty.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + separator.size());
    }
}

// Does not return, and callers count on that when they go on without a check of their own. The
// lengths are passed because a string_view need not end in a NUL.
void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz: %.*s\n", int(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", int(detail.size()), detail.data());
    std::abort();
}

} // namespace zorvu::fuzz
