/*
 * Serves the JSON calls for sign-in by code, the profile, devices and transfers. Apart from the
 * code exchange, the handlers start by resolving the caller with require_user, and the user id
 * found there selects the rows they work on. Bodies are checked member by member, and the first
 * problem found becomes the answer. A new transfer is read into new_transfer, then its two devices
 * are checked and its row inserted in one transaction; the hub hears of it after the commit. Apart
 * from the constant column list, state lives in ctx.db, and the pairing routes are registered
 * along with these.
 */
#include "web/api.hpp"

#include "crypto/encoding.hpp"
#include "db/schema.hpp"
#include "http/errors.hpp"
#include "realtime/hub.hpp"
#include "web/common.hpp"

#include <charconv>

namespace zorvu::web {
namespace {

using s = bhttp::status;

// Returns from the enclosing handler on a refusal, so it fits only a function that returns
// api_response and has req and ctx in scope. It expands to several statements and must not be the
// body of an unbraced if. The named reference points into the hidden variant beside it, which
// lives as long as the surrounding block.
#define ZORVU_REQUIRE_USER(var)                                                                                        \
    auto var##_or = require_user(req, ctx);                                                                            \
    if (auto* r = std::get_if<api_response>(&var##_or)) return *r;                                                     \
    const auto& var = std::get<auth::user_row>(var##_or)

// Works like the macro above, with the same limits on where it can stand, and leaves var as a JSON
// object, so members can be looked up without a further type check.
#define ZORVU_OBJECT_BODY(var)                                                                                         \
    auto var##_or = object_body(req);                                                                                  \
    if (auto* r = std::get_if<api_response>(&var##_or)) return *r;                                                     \
    const json& var = std::get<json>(var##_or)

// Bad members share this 400 answer; the message, usually the problem text from string_member,
// tells the client which one to mend.
api_response invalid(const std::string& message) { return web_error(s::bad_request, "invalid_body", message); }

// Trades a code from mint_desktop_code for a token bound to the user's email. No bearer token is
// asked for, since the code itself is the proof of sign-in.
api_response handle_exchange(const api_request& req, context& ctx) {
    ZORVU_OBJECT_BODY(body);
    std::string problem;
    auto code = string_member(body, "code", 1, 256, problem);
    if (!code) return invalid(problem);
    // The lookup, the removal of the code and the storing of the new token belong together, so all
    // of them come before the one commit.
    db::transaction tx(ctx.db);
    auto st = ctx.db.prepare("SELECT user_id, expires_at, used_at FROM desktop_codes WHERE code_hash = ?1");
    // The table holds digests, so the code is hashed the same way as when it was minted; the clear
    // text would match no row.
    st.bind(1, crypto::sha256_hex(*code));
    // An unknown, used or expired code gets one and the same answer, so the caller can't tell
    // which it was. The expiry second is already too late: a code minted at 400 with the
    // 600-second lifetime works at 999 and is refused at 1000.
    if (!st.step() || !st.is_null(2) || st.integer(1) <= ctx.clock.now_s())
        return web_error(s::bad_request, "invalid_code", "This sign-in code is invalid, already used or expired.");
    auto user = auth::find_user_by_id(ctx, st.text(0));
    if (!user)
        return web_error(s::bad_request, "invalid_code", "This sign-in code is invalid, already used or expired.");
    // A used code has no further use: it goes at once.
    ctx.db.prepare("DELETE FROM desktop_codes WHERE code_hash = ?1").bind(1, crypto::sha256_hex(*code)).run();
    // The code is not handed on as the credential. A new random token is stored under the user's
    // email and returned as email_otp, with the same lifetime in seconds that a code gets.
    std::string token = crypto::random_hex(20);
    auth::store_code(ctx, user->email, "magiclink", token, k_desktop_code_lifetime_s);
    tx.commit();
    return json_response(s::ok, ojson{{"user", {{"id", user->id}, {"email", user->email}}},
                                      {"auth", {{"email", user->email}, {"email_otp", token}}}});
}

// Answers from the row that require_user has loaded, so it needs no query of its own.
api_response handle_profile(const api_request& req, context& ctx) {
    ZORVU_REQUIRE_USER(user);
    return json_response(
        s::ok,
        ojson{{"profile", {{"id", user.id}, {"email", user.email}, {"created_at", iso8601_ms(user.created_at)}}}});
}

api_response handle_devices(const api_request& req, context& ctx) {
    ZORVU_REQUIRE_USER(user);
    // seq is drawn when a device is inserted, and registering again leaves it alone, so a device
    // keeps its place in the list. The select uses k_device_columns because device_json reads by
    // position.
    auto st =
        ctx.db.prepare(std::string("SELECT ") + k_device_columns + " FROM devices WHERE user_id = ?1 ORDER BY seq");
    st.bind(1, user.id);
    // Starts as an array, so an account without devices answers [] and not null.
    ojson devices = ojson::array();
    while (st.step()) devices.push_back(device_json(st));
    return json_response(s::ok, ojson{{"devices", devices}});
}

// Checks the encoding and the decoded length, not the key's value. Thirty-two bytes take 44 base64
// characters with padding, well within the 100 bytes the caller allows.
bool valid_public_key(const std::string& b64) {
    auto raw = crypto::base64_decode(b64);
    return raw && raw->size() == 32;
}

// Registration is keyed by user and installation_id: a known pair has its row updated and keeps
// its device id, a new pair gets a new row. A client can therefore repeat the call without gaining
// a second device.
api_response handle_register_desktop(const api_request& req, context& ctx) {
    ZORVU_REQUIRE_USER(user);
    ZORVU_OBJECT_BODY(body);
    std::string problem;
    auto installation = string_member(body, "installation_id", 8, 128, problem);
    // Each member is read only if the one before it was good, so problem keeps the first failure
    // and testing the last value covers them all. With an empty name, platform, fingerprint and
    // key stay unset and the answer is "name must be 1 to 200 bytes".
    auto name = installation ? string_member(body, "name", 1, 200, problem) : std::nullopt;
    auto platform = name ? string_member(body, "platform", 1, 200, problem) : std::nullopt;
    auto fingerprint = platform ? string_member(body, "device_fingerprint", 1, 128, problem) : std::nullopt;
    auto key = fingerprint ? string_member(body, "transfer_public_key", 1, 100, problem) : std::nullopt;
    if (!key) return invalid(problem);
    if (!valid_public_key(*key)) return invalid("transfer_public_key must be the base64 text of a 32-byte key");
    db::transaction tx(ctx.db);
    auto existing = ctx.db.prepare("SELECT id FROM devices WHERE user_id = ?1 AND installation_id = ?2");
    existing.bind(1, user.id).bind(2, *installation);
    std::string id;
    if (existing.step()) {
        id = existing.text(0);
        // Sets is_active back to 1, so registering again also revives a device that had been made
        // inactive. The id, created_at and seq stay as they were, and transfers that name the
        // device still find it.
        ctx.db
            .prepare("UPDATE devices SET name = ?1, platform = ?2, device_fingerprint = ?3, public_key = ?4, is_active "
                     "= 1 WHERE id = ?5")
            .bind(1, *name)
            .bind(2, *platform)
            .bind(3, *fingerprint)
            .bind(4, *key)
            .bind(5, id)
            .run();
    } else {
        id = crypto::uuid_v4();
        ctx.db
            .prepare("INSERT INTO devices(id, user_id, installation_id, name, type, platform, device_fingerprint, "
                     "public_key, is_active, created_at, seq) "
                     "VALUES(?1, ?2, ?3, ?4, 'desktop', ?5, ?6, ?7, 1, ?8, ?9)")
            .bind(1, id)
            .bind(2, user.id)
            .bind(3, *installation)
            .bind(4, *name)
            .bind(5, *platform)
            .bind(6, *fingerprint)
            .bind(7, *key)
            .bind(8, ctx.clock.now_ms())
            .bind(9, db::next_seq(ctx.db, db::ordered_table::devices))
            .run();
    }
    // Reads the row back instead of building the answer from the input, because an updated row
    // holds values this call did not set, such as last_seen and created_at. The step needs no
    // test: the row was written just above in the same transaction.
    auto st = ctx.db.prepare(std::string("SELECT ") + k_device_columns + " FROM devices WHERE id = ?1");
    st.bind(1, id);
    st.step();
    auto device = device_json(st);
    tx.commit();
    return json_response(s::ok, ojson{{"device", device}});
}

// An absent parameter gives the fallback, while nullopt means the client sent something unusable,
// so callers must test the result before using it. The fallback is not checked against max.
std::optional<std::int64_t> int_param(const api_request& req, const char* key, std::int64_t fallback,
                                      std::int64_t max) {
    auto p = req.param(key);
    if (!p) return fallback;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(p->data(), p->data() + p->size(), v);
    // The whole text must be one number in range. "10x" stops at the x and fails the pointer test,
    // empty text and a value too big for 64 bits set ec, and "-1" parses but is refused as
    // negative.
    if (ec != std::errc() || ptr != p->data() + p->size() || v < 0 || v > max) return std::nullopt;
    return v;
}

// Returns one page of the caller's transfers, newest first. A limit of 0 is accepted and gives an
// empty list.
api_response handle_list_transfers(const api_request& req, context& ctx) {
    ZORVU_REQUIRE_USER(user);
    auto limit = int_param(req, "limit", 80, 100);
    auto offset = int_param(req, "offset", 0, 1'000'000'000);
    if (!limit || !offset)
        return web_error(s::bad_request, "invalid_query", "limit must be 0 to 100 and offset 0 or more.");
    // seq settles the order of transfers made in the same millisecond, so that they don't trade
    // places between pages. The left joins keep a transfer whose device row is gone. The reads
    // below go by column position and must follow this select list.
    auto st = ctx.db.prepare(
        "SELECT t.id, t.sender_device_id, t.receiver_device_id, t.transfer_type, t.file_name, t.file_size, "
        "t.created_at, "
        "t.status, t.send_batch_id, sd.name, rd.name FROM transfers t "
        "LEFT JOIN devices sd ON sd.id = t.sender_device_id LEFT JOIN devices rd ON rd.id = t.receiver_device_id "
        "WHERE t.user_id = ?1 ORDER BY t.created_at DESC, t.seq DESC LIMIT ?2 OFFSET ?3");
    st.bind(1, user.id).bind(2, *limit).bind(3, *offset);
    ojson rows = ojson::array();
    auto opt = [&](int c) { return st.is_null(c) ? ojson(nullptr) : ojson(st.text(c)); };
    // A missing device gives a null party rather than an object with an empty name.
    auto party = [&](int c) { return st.is_null(c) ? ojson(nullptr) : ojson{{"name", st.text(c)}}; };
    while (st.step()) {
        // The type goes out under two keys, file_type and transfer_type, both from column 3.
        rows.push_back({{"id", st.text(0)},
                        {"sender_device_id", st.text(1)},
                        {"receiver_device_id", st.text(2)},
                        {"file_type", st.text(3)},
                        {"transfer_type", st.text(3)},
                        {"file_name", opt(4)},
                        {"file_size", st.integer(5)},
                        {"created_at", iso8601_ms(st.integer(6))},
                        {"status", st.text(7)},
                        {"send_batch_id", opt(8)},
                        {"sender", party(9)},
                        {"receiver", party(10)}});
    }
    return json_response(s::ok, ojson{{"transfers", rows}});
}

// The user id is part of the match, so a caller can't use another account's device by naming its
// id. Unknown, foreign and inactive devices all give false.
bool active_device_of(context& ctx, const std::string& device_id, const std::string& user_id) {
    auto st = ctx.db.prepare("SELECT 1 FROM devices WHERE id = ?1 AND user_id = ?2 AND is_active = 1");
    st.bind(1, device_id).bind(2, user_id);
    return st.step();
}

// Describes the record to the hub, name and type for each member. It lists the same names as
// transfer_record, so a column added to one belongs in the other too.
const json k_transfer_columns = json::array({
    {{"name", "id"}, {"type", "uuid"}},
    {{"name", "user_id"}, {"type", "uuid"}},
    {{"name", "sender_device_id"}, {"type", "uuid"}},
    {{"name", "receiver_device_id"}, {"type", "uuid"}},
    {{"name", "transfer_type"}, {"type", "text"}},
    {{"name", "file_name"}, {"type", "text"}},
    {{"name", "file_size"}, {"type", "int8"}},
    {{"name", "storage_path"}, {"type", "text"}},
    {{"name", "content"}, {"type", "text"}},
    {{"name", "encryption_key"}, {"type", "text"}},
    {{"name", "status"}, {"type", "text"}},
    {{"name", "send_batch_id"}, {"type", "text"}},
    {{"name", "created_at"}, {"type", "timestamptz"}},
});

// A new transfer's body, checked.
struct new_transfer {
    // payload is the client's encrypted_payload, and it is stored in the content column for every
    // type of transfer.
    std::string receiver, sender, type, payload;
    // The size in bytes as the client declares it; it is not compared with the payload or a stored
    // object.
    std::int64_t size = 0;
    // Unset values are stored as NULL and announced as null. file_name and storage_path are filled
    // in for images and files only.
    std::optional<std::string> batch, file_name, storage_path;
};

// An image or file names its object, which must lie in the caller's own
// part of the bucket; a text or link names none.
std::optional<api_response> read_transfer_object(const json& body, const std::string& user_id, new_transfer& t) {
    std::string problem;
    // An explicit null counts as absent here. A file_name sent with a text or link is not read, so
    // it is neither refused nor stored.
    if (t.type != "image" && t.type != "file") {
        if (body.contains("storage_path") && !body["storage_path"].is_null())
            return invalid("a text or link transfer carries no storage_path");
        return std::nullopt;
    }
    t.file_name = string_member(body, "file_name", 1, 512, problem);
    if (!t.file_name) return invalid(problem);
    t.storage_path = string_member(body, "storage_path", 1, 1024, problem);
    if (!t.storage_path) return invalid(problem);
    const std::string& p = *t.storage_path;
    // The slash in the prefix matters: for user "u1", "u1/a.png" passes but "u10/a.png" does not.
    // The size test refuses the bare folder "u1/". Any ".." is refused wherever it stands, so a
    // name like "a..b" fails as well.
    if (p.rfind(user_id + "/", 0) != 0 || p.find("..") != std::string::npos || p.find('\\') != std::string::npos ||
        p.size() == user_id.size() + 1)
        return web_error(s::forbidden, "invalid_storage_path", "storage_path must lie under the caller's own folder.");
    return std::nullopt;
}

// Returns nullopt when t is ready to store, else the refusal to send. On a refusal t may be partly
// filled and must not be used.
std::optional<api_response> read_transfer(const json& body, const std::string& user_id, new_transfer& t) {
    std::string problem;
    auto receiver = string_member(body, "receiver_device_id", 1, 64, problem);
    auto sender = receiver ? string_member(body, "sender_device_id", 1, 64, problem) : std::nullopt;
    auto type = sender ? string_member(body, "transfer_type", 1, 16, problem) : std::nullopt;
    auto payload = type ? string_member(body, "encrypted_payload", 1, 512 * 1024, problem) : std::nullopt;
    if (!payload) return invalid(problem);
    t.receiver = *receiver;
    t.sender = *sender;
    t.type = *type;
    t.payload = *payload;
    if (t.type != "text" && t.type != "link" && t.type != "image" && t.type != "file")
        return invalid("transfer_type must be text, link, image or file");
    // The type test comes before get, so a string or a fraction such as 1.5 is refused rather than
    // converted.
    if (!body.contains("file_size") || !body["file_size"].is_number_integer() ||
        body["file_size"].get<std::int64_t>() < 0)
        return invalid("file_size must be a whole number of bytes");
    t.size = body["file_size"].get<std::int64_t>();
    // A missing or null batch id means the transfer stands alone; one that is present must be a
    // string of 1 to 64 bytes.
    if (body.contains("send_batch_id") && !body["send_batch_id"].is_null()) {
        t.batch = string_member(body, "send_batch_id", 1, 64, problem);
        if (!t.batch) return invalid(problem);
    }
    return read_transfer_object(body, user_id, t);
}

// Expects the caller to have checked the devices and opened the transaction. The row starts out as
// completed, with no encryption_key.
void insert_transfer(context& ctx, const std::string& id, const std::string& user_id, const new_transfer& t,
                     std::int64_t now) {
    ctx.db
        .prepare("INSERT INTO transfers(id, user_id, sender_device_id, receiver_device_id, transfer_type, file_name, "
                 "file_size, storage_path, "
                 "content, encryption_key, status, send_batch_id, created_at, seq) "
                 "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,NULL,'completed',?10,?11,?12)")
        .bind(1, id)
        .bind(2, user_id)
        .bind(3, t.sender)
        .bind(4, t.receiver)
        .bind(5, t.type)
        .bind(6, t.file_name)
        .bind(7, t.size)
        .bind(8, t.storage_path)
        .bind(9, t.payload)
        .bind(10, t.batch)
        .bind(11, now)
        .bind(12, db::next_seq(ctx.db, db::ordered_table::transfers))
        .run();
}

// The row as realtime announces its insert.
json transfer_record(const std::string& id, const std::string& user_id, const new_transfer& t,
                     const std::string& created) {
    // Repeats the fixed values that insert_transfer writes, status and encryption_key, since the
    // row is not read back. A change there must be made here too.
    return {{"id", id},
            {"user_id", user_id},
            {"sender_device_id", t.sender},
            {"receiver_device_id", t.receiver},
            {"transfer_type", t.type},
            {"file_name", t.file_name ? json(*t.file_name) : json(nullptr)},
            {"file_size", t.size},
            {"storage_path", t.storage_path ? json(*t.storage_path) : json(nullptr)},
            {"content", t.payload},
            {"encryption_key", nullptr},
            {"status", "completed"},
            {"send_batch_id", t.batch ? json(*t.batch) : json(nullptr)},
            {"created_at", created}};
}

// The body is fully checked before the transaction opens, so a malformed request costs no device
// lookups. The device checks share the transaction with the insert that relies on them.
api_response handle_create_transfer(const api_request& req, context& ctx) {
    ZORVU_REQUIRE_USER(user);
    ZORVU_OBJECT_BODY(body);
    new_transfer t;
    if (auto refusal = read_transfer(body, user.id, t)) return *refusal;
    db::transaction tx(ctx.db);
    if (!active_device_of(ctx, t.sender, user.id))
        return web_error(s::forbidden, "invalid_sender_device",
                         "The sending device is not an active device of this account.");
    if (!active_device_of(ctx, t.receiver, user.id))
        return web_error(s::forbidden, "invalid_receiver_device",
                         "The receiving device is not an active device of this account.");
    std::string id = crypto::uuid_v4();
    // One clock reading serves the row, the announcement and the answer, so all three carry the
    // same time.
    auto now = ctx.clock.now_ms();
    insert_transfer(ctx, id, user.id, t, now);
    tx.commit();
    auto created = iso8601_ms(now);
    // Comes after the commit so that a client which hears of the transfer and asks for the list
    // can find its row.
    ctx.hub.announce_insert("transfers", transfer_record(id, user.id, t, created), k_transfer_columns, user.id, ctx);
    return json_response(s::created,
                         ojson{{"transfer", {{"id", id}, {"created_at", created}, {"status", "completed"}}}});
}

} // namespace

// Also adds the pairing routes, so one call sets up the whole API.
void add_api_routes(router& r) {
    r.add(bhttp::verb::post, "/api/auth/desktop/exchange", handle_exchange);
    r.add(bhttp::verb::get, "/api/user/profile", handle_profile);
    r.add(bhttp::verb::get, "/api/devices", handle_devices);
    r.add(bhttp::verb::post, "/api/devices/register-desktop", handle_register_desktop);
    r.add(bhttp::verb::get, "/api/transfers", handle_list_transfers);
    r.add(bhttp::verb::post, "/api/transfers", handle_create_transfer);
    add_pairing_routes(r);
}

} // namespace zorvu::web
