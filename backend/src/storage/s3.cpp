/*
 * Serves S3-style requests over a database table of objects and a directory of body files, one row
 * naming one file. A request's path is split into store, bucket or object level, then its
 * signature and unsupported features are checked, and a handler acts on the level. An upload
 * passes its head checks twice, before its body is read and once it is on disk, and store_object
 * then moves the file in and commits the row. The row decides which file is current, so writes
 * order file and row steps such that a stop leaves at worst an unnamed file, which sweep_objects
 * removes.
 */
#include "storage/upload.hpp"

#include "crypto/encoding.hpp"
#include "http/errors.hpp"
#include "http/surface.hpp"
#include "storage/checksums.hpp"
#include "storage/conditions.hpp"
#include "storage/metadata.hpp"
#include "storage/signature.hpp"
#include "storage/unsupported.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

namespace zorvu::storage {
namespace {

// The set of buckets is fixed: no request creates or deletes one. The comparison is exact and
// case-sensitive, on the name as parse_target decoded it.
bool bucket_exists(const std::string& b) { return b == "transfers" || b == "transfer-blobs"; }

// The store itself, or a path below it.
bool in_store(std::string_view path) {
    // The prefix must end the path or be followed by a slash, so a longer first segment that
    // merely starts with the same letters is not taken for the store. path[n] is read only once
    // the path is known to be longer than n.
    const auto n = k_object_store_prefix.size();
    return path.rfind(k_object_store_prefix, 0) == 0 && (path.size() == n || path[n] == '/');
}

// Turns the path into a target and returns nullopt, or returns the error to send. On an error the
// caller's target keeps its former value, since out is assigned last.
std::optional<api_response> resolve(const api_request& req, s3_target& out) {
    auto t = parse_target(req.path);
    if (!t) return s3_error(bhttp::status::bad_request, "InvalidURI", "Couldn't parse the specified URI.");
    // A service-level target has no bucket name, so it is exempt from the lookup.
    if (t->at != s3_target::level::service && !bucket_exists(t->address.bucket))
        return s3_error(bhttp::status::not_found, "NoSuchBucket", "The specified bucket does not exist",
                        t->address.bucket);
    // The limit counts bytes after percent-decoding: "%20" counts as one byte. A key of 1024 bytes
    // passes and one of 1025 is refused.
    if (t->address.key.size() > 1024)
        return s3_error(bhttp::status::bad_request, "KeyTooLongError", "Object keys are 1 to 1024 bytes.");
    out = std::move(*t);
    return std::nullopt;
}

// What every request goes through before its operation: the bucket and
// key, the signature, and (on an object) what is asked that the store does
// not carry out.
std::optional<api_response> admit(const api_request& req, const context& ctx, s3_target& target,
                                  std::string* payload_hash = nullptr) {
    // The target has to be resolved first because the last step depends on its level. Each step
    // ends the request with its own error, so later ones can rely on the earlier ones having
    // passed.
    if (auto refusal = resolve(req, target)) return refusal;
    if (auto refusal = check_signature(req, ctx, payload_hash)) return refusal;
    // The header and parameter tables apply to objects. For a bucket, the handlers look at the
    // query themselves through first_parameter.
    if (target.at == s3_target::level::object) return refuse_unsupported_object_request(req);
    return std::nullopt;
}

// The first query parameter that asks for something, on a bucket or the
// store itself.
const std::string* first_parameter(const api_request& req) {
    // The pointer returned refers into req.query, so it must not outlive the request. Harmless
    // hints are skipped: "?x-id=GetObject" alone gives nullptr.
    for (auto& [key, value] : req.query)
        if (!harmless_parameter(key)) return &key;
    return nullptr;
}

// Builds the 405 with the method and resource type in its XML, and an Allow header that depends on
// the level. The type name is picked by the numeric value of target.at, so the array has to follow
// the order of s3_target::level.
api_response method_not_allowed(const api_request& req, const s3_target& target) {
    static constexpr const char* resource_types[] = {"SERVICE", "BUCKET", "OBJECT"};
    auto r = s3_error(
        bhttp::status::method_not_allowed, "MethodNotAllowed",
        "The specified method is not allowed against this resource.", {},
        {{"Method", std::string(bhttp::to_string(req.method))}, {"ResourceType", resource_types[int(target.at)]}});
    r.set("Allow", target.at == s3_target::level::object ? "GET, HEAD, PUT, DELETE" : "GET, HEAD");
    return r;
}

// Formats a millisecond timestamp as an HTTP date in GMT. The division drops the fraction, so 1999
// ms is shown as second 1. gmtime_r fills a local tm, which keeps concurrent calls from sharing a
// buffer.
std::string http_date(std::int64_t epoch_ms) {
    std::time_t t = std::time_t(epoch_ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Looks for the row alone and does not check that its body file is on disk.
bool object_exists(context& ctx, const object_address& a) {
    auto st = ctx.db.prepare("SELECT 1 FROM objects WHERE bucket=?1 AND object_key=?2");
    st.bind(1, a.bucket).bind(2, a.key);
    return st.step();
}

// What an upload declares, read from its head.
struct upload_head {
    s3_target target;
    // The hash from the signed request as check_signature reports it. It can be the literal
    // UNSIGNED-PAYLOAD instead of a digest, which handle_put treats separately.
    std::string payload_hash;
    declared_checksums checksums;
    // Header lines in the text form that metadata_headers reads back when the object is fetched.
    std::string metadata;
};

// Everything about an upload that its head settles; checked before its body
// is read and again, under the same lock as the store, once it is.
std::optional<api_response> check_upload_head(const api_request& req, context& ctx, upload_head& head) {
    if (auto refusal = admit(req, ctx, head.target, &head.payload_hash)) return refusal;
    if (head.target.at == s3_target::level::service) return method_not_allowed(req, head.target);
    // resolve has already refused unknown buckets, so a PUT on a bucket here names one that exists
    // and creation is answered as a conflict. A query parameter means some other bucket operation
    // and is named as not implemented.
    if (head.target.at == s3_target::level::bucket) {
        if (auto p = first_parameter(req)) return not_implemented_parameter(*p);
        return s3_error(bhttp::status::conflict, "BucketAlreadyOwnedByYou",
                        "Your previous request to create the named bucket succeeded and you already own it.",
                        head.target.address.bucket);
    }
    // Only a declared length is taken, as the real store does (a chunked body
    // is refused on the way in as not carried out).
    auto it = req.headers.find(bhttp::field::content_length);
    if (it == req.headers.end())
        return s3_error(bhttp::status::length_required, "MissingContentLength",
                        "You must provide the Content-Length HTTP header.");
    std::uint64_t n = 0;
    // stoull throws both when the value does not begin with a number and when it does not fit, and
    // both cases get the same 400.
    try {
        n = std::stoull(std::string(it->value()));
    } catch (...) {
        return s3_error(bhttp::status::bad_request, "InvalidArgument", "Content-Length is not a number.");
    }
    // Judging the declared length lets precheck_upload turn down a large body before it is read. A
    // length equal to the limit is accepted.
    if (n > k_max_object_size) return entity_too_large();
    if (auto refusal = read_declared_checksums(req, head.checksums)) return refusal;
    if (auto refusal = read_upload_metadata(req, head.metadata)) return refusal;
    // The value needs no look here: admit has refused any If-None-Match on PUT other than "*",
    // which asks that the key not exist yet. This is the check most in need of its second run,
    // since another upload may have created the key while this body was arriving.
    if (req.headers.count(bhttp::field::if_none_match) > 0 && object_exists(ctx, head.target.address))
        return s3_error(bhttp::status::precondition_failed, "PreconditionFailed",
                        "At least one of the pre-conditions you specified did not hold", {},
                        {{"Condition", "If-None-Match"}});
    return std::nullopt;
}

// Runs with the body already written to req.body_file and its digests computed, so it compares
// hashes without reading the body. The file is moved into the store as the last step, after the
// checks have passed.
api_response handle_put(const api_request& req, context& ctx) {
    upload_head head;
    // Repeats what precheck_upload did, because that call kept nothing and the stored objects may
    // have changed since. It also fills head for the steps below.
    if (auto refusal = check_upload_head(req, ctx, head)) return *refusal;
    if (req.body_file.empty())
        return s3_error(bhttp::status::bad_request, "IncompleteBody", "The request body is missing.");
    // The declared hash is part of what was signed, so comparing it with the computed one ties the
    // body to the signature. UNSIGNED-PAYLOAD declares no hash, which leaves nothing to compare.
    if (head.payload_hash != "UNSIGNED-PAYLOAD" && head.payload_hash != req.body_sha256_hex)
        return s3_error(bhttp::status::bad_request, "XAmzContentSHA256Mismatch",
                        "The provided 'x-amz-content-sha256' header does not match what was computed.");
    if (auto refusal =
            check_declared_checksums(head.checksums, req.body_md5_hex, req.body_sha256_hex, req.body_checksum))
        return *refusal;
    std::string content_type = req.header(bhttp::field::content_type);
    if (content_type.empty()) content_type = "application/octet-stream";
    // The quotes belong to the ETag and are stored with it, so get_object can send the column as
    // it is.
    std::string etag = "\"" + req.body_md5_hex + "\"";
    try {
        // If this throws, the object's earlier version stays in place, as the row is changed in a
        // transaction. The client gets a general 500 without the exception's text.
        store_object(ctx, head.target.address, {req.body_file, req.body_size, content_type, etag, head.metadata});
    } catch (const std::exception&) {
        return s3_error(bhttp::status::internal_server_error, "InternalError", "The object could not be stored.");
    }
    auto r = empty_response(bhttp::status::ok);
    r.set("ETag", etag);
    return r;
}

// Answers GET and HEAD of an object from its row. Preconditions come first, then the range, and
// the file is opened last, so a 304, 412 or 416 needs no file access.
api_response get_object(const api_request& req, context& ctx, const object_address& addr) {
    auto st = ctx.db.prepare("SELECT size, content_type, etag, created_at, file_name, metadata FROM objects WHERE "
                             "bucket=?1 AND object_key=?2");
    st.bind(1, addr.bucket).bind(2, addr.key);
    if (!st.step()) return s3_error(bhttp::status::not_found, "NoSuchKey", "The specified key does not exist.");
    const auto size = std::uint64_t(st.integer(0));
    // HTTP dates carry whole seconds, so the comparison time is cut to seconds just as http_date
    // does. With milliseconds kept, a client sending back the Last-Modified it was given would
    // seem to hold an older copy.
    const object_validators validators{st.text(2), st.integer(3) / 1000};
    // Adds the validators to a 200, 206 or 304. It reads the current row of st by reference, so st
    // must not be stepped before the last call.
    auto validated = [&](api_response r) {
        r.set("ETag", validators.etag);
        r.set("Last-Modified", http_date(st.integer(3)));
        return r;
    };

    // Evaluated before Range is looked at, so a failed or not-modified condition decides the
    // answer even when a range was asked for.
    auto pre = evaluate_preconditions(req.headers, validators);
    if (pre.outcome == precondition::kind::failed)
        return s3_error(bhttp::status::precondition_failed, "PreconditionFailed",
                        "At least one of the pre-conditions you specified did not hold", {},
                        {{"Condition", std::string(pre.header)}});
    if (pre.outcome == precondition::kind::not_modified) return validated(empty_response(bhttp::status::not_modified));

    byte_range range;
    auto range_header = req.header(bhttp::field::range);
    // Without a Range header, or when If-Range no longer matches this version, range keeps its
    // default and the whole object is sent. This keeps a client from joining a part of the new
    // version to an old one.
    if (!range_header.empty() && if_range_holds(req.header(bhttp::field::if_range), validators))
        range = parse_range(range_header, size);
    if (range.outcome == byte_range::kind::unsatisfiable) {
        auto r =
            s3_error(bhttp::status::range_not_satisfiable, "InvalidRange", "The requested range is not satisfiable", {},
                     {{"RangeRequested", range_header}, {"ActualObjectSize", std::to_string(size)}});
        r.set("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }

    // The body is opened with its row read, under the same lock as every
    // write: an overwrite after this removes the old version's name, never the
    // bytes this answer sends.
    auto file = std::make_shared<boost::beast::file>();
    boost::beast::error_code ec;
    file->open((ctx.objects_dir / st.text(4)).c_str(), boost::beast::file_mode::read, ec);
    if (ec)
        return s3_error(bhttp::status::internal_server_error, "InternalError", "The object's body could not be read.");

    api_response r;
    r.status = bhttp::status::ok;
    r.file = std::move(file);
    r.file_size = size;
    r.content_type = st.text(1);
    // Content-Range gives the last byte inclusively, hence the minus one: first 200 and length 100
    // of a 1000-byte object give "bytes 200-299/1000". file_offset and file_size narrow what is
    // sent from the same open file.
    if (range.outcome == byte_range::kind::part) {
        r.status = bhttp::status::partial_content;
        r.file_offset = range.first;
        r.file_size = range.length;
        r.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                   std::to_string(range.first + range.length - 1) + "/" + std::to_string(size));
    }
    r.set("Accept-Ranges", "bytes");
    for (auto& [name, value] : metadata_headers(st.text(5))) r.set(name, value);
    return validated(std::move(r));
}

// Both buckets report the configured region. It is escaped because it is placed inside XML.
api_response bucket_location(const context& ctx) {
    return text_response(bhttp::status::ok, "application/xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                             xml_escape(ctx.cfg.region) + "</LocationConstraint>");
}

// GET and HEAD.
api_response handle_get(const api_request& req, context& ctx) {
    s3_target target;
    if (auto refusal = admit(req, ctx, target)) return *refusal;
    if (target.at == s3_target::level::object) return get_object(req, ctx, target.address);
    if (target.at == s3_target::level::service) return not_implemented_operation("ListBuckets");
    auto parameter = first_parameter(req);
    // A HEAD on a bucket without parameters asks whether it exists, which admit has already
    // settled, so the answer is an empty 200 with the region.
    if (req.method == bhttp::verb::head && !parameter) {
        auto r = empty_response(bhttp::status::ok);
        r.set("x-amz-bucket-region", ctx.cfg.region);
        return r;
    }
    // Counts the parameters that matter so that location is answered only when it stands alone.
    // "?location&x-id=a" counts one and is served, while "?location&prefix=a" counts two and is
    // refused below.
    auto asks =
        std::count_if(req.query.begin(), req.query.end(), [](auto& kv) { return !harmless_parameter(kv.first); });
    if (req.method == bhttp::verb::get && parameter && *parameter == "location" && asks == 1)
        return bucket_location(ctx);
    if (parameter) return not_implemented_parameter(*parameter);
    return not_implemented_operation("ListObjects");
}

// Deletes an object's row and then its file. A key that does not exist also gets 204, so repeating
// a delete is harmless.
api_response handle_delete(const api_request& req, context& ctx) {
    s3_target target;
    if (auto refusal = admit(req, ctx, target)) return *refusal;
    if (target.at == s3_target::level::service) return method_not_allowed(req, target);
    if (target.at == s3_target::level::bucket) {
        if (auto p = first_parameter(req)) return not_implemented_parameter(*p);
        return not_implemented_operation("DeleteBucket");
    }
    const auto& addr = target.address;
    // The row goes first: a stop in between leaves a file no row names.
    auto st = ctx.db.prepare("SELECT file_name FROM objects WHERE bucket=?1 AND object_key=?2");
    st.bind(1, addr.bucket).bind(2, addr.key);
    if (!st.step()) return empty_response(bhttp::status::no_content);
    // The file name has to be taken from the row before the row is deleted, as nothing else
    // records it.
    auto file = ctx.objects_dir / st.text(0);
    ctx.db.prepare("DELETE FROM objects WHERE bucket=?1 AND object_key=?2")
        .bind(1, addr.bucket)
        .bind(2, addr.key)
        .run();
    // A failed removal is ignored: the object is already gone for readers, and sweep_objects
    // collects the leftover file.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return empty_response(bhttp::status::no_content);
}

// POST carries the multipart, restore and select operations on objects
// (refused as not implemented on the way in), and multi-object delete and
// form uploads on buckets.
api_response handle_post(const api_request& req, context& ctx) {
    s3_target target;
    if (auto refusal = admit(req, ctx, target)) return *refusal;
    // An object POST that reaches this point asked for none of the refused features, so the method
    // itself is turned down, as it is on the store.
    if (target.at != s3_target::level::bucket) return method_not_allowed(req, target);
    if (auto p = first_parameter(req)) return not_implemented_parameter(*p);
    return not_implemented_operation("PostObject");
}

// The path alone settles the answer: an unusable path or unknown bucket gets its own error, and
// everything else gets the 405.
api_response handle_other_method(const api_request& req, context&) {
    s3_target target;
    if (auto refusal = resolve(req, target)) return *refusal;
    return method_not_allowed(req, target);
}

} // namespace

// Narrows parse_target to object paths. Paths of the store or of a bucket give nullopt, just like
// paths that cannot be parsed.
std::optional<object_address> parse_object_path(std::string_view raw) {
    auto t = parse_target(raw);
    if (!t || t->at != s3_target::level::object) return std::nullopt;
    return std::move(t->address);
}

// Splits a raw path into level, bucket and key without checking that the bucket exists. Below the
// prefix, "/transfers" and "/transfers/" are the bucket, and "/transfers/a/b" is key "a/b". The
// split comes before decoding, so a "%2F" in the bucket part does not act as the separator.
std::optional<s3_target> parse_target(std::string_view raw) {
    if (!in_store(raw)) return std::nullopt;
    // The slash is removed only if there is one, since remove_prefix must not go past the end of
    // the view.
    raw.remove_prefix(k_object_store_prefix.size() + (raw.size() > k_object_store_prefix.size() ? 1 : 0));
    s3_target t;
    if (raw.empty()) return t;
    auto slash = raw.find('/');
    // With no slash, find gives npos and substr takes the whole rest as the bucket. An empty or
    // undecodable name makes the path invalid.
    auto bucket = http_util::percent_decode(raw.substr(0, slash), false);
    if (!bucket || bucket->empty()) return std::nullopt;
    t.address.bucket = std::move(*bucket);
    t.at = s3_target::level::bucket;
    if (slash == std::string_view::npos || slash + 1 == raw.size()) return t;
    auto key = http_util::percent_decode(raw.substr(slash + 1), true);
    if (!key) return std::nullopt;
    t.address.key = std::move(*key);
    t.at = s3_target::level::object;
    return t;
}

// The random part gives each version its own file, so an overwrite does not touch the bytes an
// earlier reader has open. The zero bytes keep bucket "ab" with key "c" apart from bucket "a" with
// key "bc"; they are built by count because a "\0" literal would append nothing.
std::filesystem::path new_object_file(const std::filesystem::path& dir, const object_address& a) {
    return dir /
           crypto::sha256_hex(a.bucket + std::string(1, '\0') + a.key + std::string(1, '\0') + crypto::random_hex(16));
}

// The tmp directory lies below dir, so a later rename to a file in dir normally stays on one file
// system. sweep_objects does not descend into it, so unfinished uploads are left alone.
std::filesystem::path new_upload_file(const std::filesystem::path& dir) {
    return dir / "tmp" / (crypto::random_hex(16) + ".part");
}

// Takes over body.file: after the rename it no longer exists under its old name, even if the
// database step then fails. The file is moved before the row is written, so a committed row names
// a file that is already there. If the rename throws, nothing has changed.
void store_object(context& ctx, const object_address& a, const stored_body& body) {
    auto target = new_object_file(ctx.objects_dir, a);
    std::filesystem::rename(body.file, target);
    std::optional<std::string> replaced;
    try {
        // Reading the old file name and replacing the row share one transaction, so replaced names
        // the file of the very row that is overwritten.
        db::transaction tx(ctx.db);
        auto old = ctx.db.prepare("SELECT file_name FROM objects WHERE bucket=?1 AND object_key=?2");
        old.bind(1, a.bucket).bind(2, a.key);
        if (old.step()) replaced = old.text(0);
        // Inserts a new key or rewrites the existing row in place, leaving one row per bucket and
        // key. The ON CONFLICT clause relies on a unique constraint over those two columns.
        ctx.db
            .prepare(
                "INSERT INTO objects(bucket, object_key, file_name, size, content_type, etag, created_at, metadata) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) "
                "ON CONFLICT(bucket, object_key) DO UPDATE SET file_name=excluded.file_name, size=excluded.size, "
                "content_type=excluded.content_type, etag=excluded.etag, created_at=excluded.created_at, "
                "metadata=excluded.metadata")
            .bind(1, a.bucket)
            .bind(2, a.key)
            .bind(3, target.filename().string())
            .bind(4, std::int64_t(body.size))
            .bind(5, body.content_type)
            .bind(6, body.etag)
            .bind(7, ctx.clock.now_ms())
            .bind(8, body.metadata)
            .run();
        tx.commit();
    } catch (...) {
        // The error-code form of remove does not throw, so the original exception is what reaches
        // the caller.
        std::error_code ec;
        std::filesystem::remove(target, ec);
        throw;
    }
    // The old file goes only after the commit, since until then the old row could still come back
    // into force. A failed removal leaves a file without a row for sweep_objects.
    std::error_code ec;
    if (replaced && *replaced != target.filename().string()) std::filesystem::remove(ctx.objects_dir / *replaced, ec);
}

// Brings rows and files into agreement both ways: rows without a file are deleted, then files
// without a row. It must not overlap store_object, whose new file has no row between the rename
// and the commit.
void sweep_objects(context& ctx) {
    std::set<std::string> named;
    std::vector<std::pair<std::string, std::string>> missing;
    auto st = ctx.db.prepare("SELECT bucket, object_key, file_name FROM objects");
    while (st.step()) {
        auto name = st.text(2);
        std::error_code ec;
        if (std::filesystem::is_regular_file(ctx.objects_dir / name, ec)) named.insert(name);
        else missing.emplace_back(st.text(0), st.text(1));
    }
    // Rows are deleted after the walk has ended, so the table does not change under the open
    // SELECT.
    for (auto& [bucket, key] : missing)
        ctx.db.prepare("DELETE FROM objects WHERE bucket=?1 AND object_key=?2").bind(1, bucket).bind(2, key).run();
    std::error_code ec;
    // The iterator does not enter subdirectories. If the directory cannot be opened, it is at its
    // end at once and nothing is removed.
    for (auto& e : std::filesystem::directory_iterator(ctx.objects_dir, ec))
        if (e.is_regular_file(ec) && !named.count(e.path().filename().string())) std::filesystem::remove(e.path(), ec);
}

// True for a PUT on the store or a bucket as well; check_upload_head gives those their own
// answers.
bool is_object_upload(const api_request& req) { return req.method == bhttp::verb::put && in_store(req.path); }

// Decides from the head alone whether the body should be sent: 100 Continue means go on, and any
// other status is the final answer. What it parsed is dropped, and handle_put works it out again.
api_response precheck_upload(const api_request& req, context& ctx) {
    upload_head head;
    if (auto refusal = check_upload_head(req, ctx, head)) return *refusal;
    return empty_response(bhttp::status::continue_);
}

// The size in the text is fixed, so it has to be kept in step with k_max_object_size, which
// check_upload_head compares against.
api_response entity_too_large() {
    return s3_error(bhttp::status::payload_too_large, "EntityTooLarge",
                    "Your proposed upload exceeds the maximum allowed size of 64 MiB.");
}

void add_routes(router& r) {
    // The store itself and every path below it.
    auto add = [&r](bhttp::verb method, handler fn) {
        // Two routes are needed because the prefix route ends in a slash and so does not cover the
        // bare store path. fn is copied here and moved on the next line; the other order would
        // register an empty handler.
        r.add(method, std::string(k_object_store_prefix), fn);
        r.add_prefix(method, std::string(k_object_store_prefix) + "/", std::move(fn));
    };
    add(bhttp::verb::put, handle_put);
    add(bhttp::verb::get, handle_get);
    add(bhttp::verb::head, handle_get);
    add(bhttp::verb::delete_, handle_delete);
    add(bhttp::verb::post, handle_post);
    // Every other method, known or not, gets S3's MethodNotAllowed (the
    // routes above match first; OPTIONS is answered before routing).
    for (int v = int(bhttp::verb::unknown); v <= int(bhttp::verb::unlink); ++v)
        add(bhttp::verb(v), handle_other_method);
}

} // namespace zorvu::storage
