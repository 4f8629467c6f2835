// Transfer inserts through the web service's handler, as the server runs
// them (under the state lock, on a database file in WAL mode), at 0, 50,000,
// 100,000 and 200,000 rows in the table: prints the insert rate of a window
// of inserts at each size. The rows in between are written straight into
// the table in one transaction, rows like the handler's, so the program ends
// in minutes even where every insert scans the table. Prints figures;
// passes or fails nothing.
//
//   build/bench/backend/zorvu_bench_backend_inserts [rows (200000)] [window (1000)]
#include "auth/accounts.hpp"
#include "core/context.hpp"
#include "db/schema.hpp"
#include "realtime/hub.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace zorvu;
namespace fs = std::filesystem;

namespace {

// Builds the request in memory as dispatch takes it, with no socket or HTTP parsing in between.
// Target and path get the same string, so a target with a query would carry the query into the
// path too.
api_request post(const std::string& target, const std::string& anon_key, const std::string& token,
                 const nlohmann::json& body) {
    api_request r;
    r.method = bhttp::verb::post;
    r.target = r.path = target;
    r.peer = "127.0.0.1";
    r.headers.set("apikey", anon_key);
    r.headers.set(bhttp::field::authorization, "Bearer " + token);
    r.headers.set(bhttp::field::content_type, "application/json");
    r.body = body.dump();
    // Taken from the serialized text, so it has to follow the dump.
    r.body_size = r.body.size();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 200'000;
    const long window = argc > 2 ? std::atol(argv[2]) : 1'000;
    // Must ascend, since fill_to only adds rows. The divisions are whole-number ones: a total of
    // 10 gives 0, 2, 5 and 10.
    const std::vector<long> marks = {0, total / 4, total / 2, total};

    std::string tmpl = (fs::temp_directory_path() / "zorvu-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer;
    // dir can be set only after it.
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    // Declared outside the block, which ends before remove_all: the database object is destroyed
    // before its directory is deleted, and the status is still there to return.
    int status = 0;
    {
        config cfg;
        cfg.anon_key = "sb_publishable_bench";
        zorvu::clock clk;
        db::database database((dir / "state.sqlite3").string());
        realtime::hub hub;
        mailbox mail{false};
        faults fault_rules;
        recorder rec;
        secrets keys = secrets::generate();
        std::mutex mutex;
        context ctx{cfg, clk, database, hub, mail, fault_rules, rec, keys, dir, mutex};
        // The file is new and has no tables, so this comes before anything that stores rows.
        db::ensure_schema(database);
        router routes = build_routes();

        auto user = auth::create_user(ctx, "bench@example.com", true);
        std::string token = auth::issue_session(ctx, user)["access_token"];
        // Registers a device through the same dispatch as the timed inserts and returns the id
        // from the answer. If the answer's JSON object has no such id, get throws rather than hand
        // on an empty one.
        auto device = [&](const std::string& installation) {
            auto r = dispatch(routes,
                              post("/api/devices/register-desktop", cfg.anon_key, token,
                                   {{"installation_id", installation},
                                    {"name", "Desk"},
                                    {"platform", "linux"},
                                    {"device_fingerprint", "fp"},
                                    {"transfer_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}),
                              ctx);
            return nlohmann::json::parse(r.body)["device"]["id"].get<std::string>();
        };
        auto sender = device("bench-sender"), receiver = device("bench-receiver");
        const std::string payload(600, 'x'); // about a sealed envelope's size
        // Built once and sent again for every insert, so serializing the body stays out of the
        // timing.
        auto insert = post("/api/transfers", cfg.anon_key, token,
                           {{"receiver_device_id", receiver},
                            {"sender_device_id", sender},
                            {"transfer_type", "text"},
                            {"encrypted_payload", payload},
                            {"file_size", 600}});
        // Rows in the table so far, counted by both the fill and the timed inserts; the fill also
        // derives its ids and seq from it.
        long rows = 0;
        // Tops the table up to target and adds nothing if it is already there. With the defaults
        // the first window leaves 1,000 rows, so the next call adds 49,000, from fill-1000 with
        // seq 1001 to fill-49999 with seq 50000.
        auto fill_to = [&](long target) {
            db::transaction tx(database);
            for (; rows < target; ++rows)
                database
                    .prepare("INSERT INTO transfers(id, user_id, sender_device_id, receiver_device_id, transfer_type, "
                             "file_size, content, "
                             "status, created_at, seq) VALUES(?1, ?2, ?3, ?4, 'text', 600, ?5, 'completed', ?6, ?7)")
                    .bind(1, "fill-" + std::to_string(rows))
                    .bind(2, user.id)
                    .bind(3, sender)
                    .bind(4, receiver)
                    .bind(5, payload)
                    .bind(6, clk.now_ms())
                    .bind(7, std::int64_t(rows + 1))
                    .run();
            // Commits before the window starts, so the timed inserts do not run inside the fill's
            // transaction.
            tx.commit();
        };

        std::printf("transfer inserts through POST /api/transfers, database file in WAL mode, %ld inserts a window\n",
                    window);
        std::printf("%10s  %12s\n", "rows", "inserts/s");
        using steady = std::chrono::steady_clock;
        for (long mark : marks) {
            fill_to(mark);
            // Read after the fill has returned, so only the handler's inserts are timed.
            auto started = steady::now();
            for (long n = 0; n < window; ++n, ++rows) {
                // Taken and released once per insert, so its cost is part of the rate.
                std::lock_guard lock(mutex);
                auto r = dispatch(routes, insert, ctx);
                if (r.status != bhttp::status::created) {
                    std::fprintf(stderr, "insert at %ld rows answered %d: %s\n", rows, int(r.status), r.body.c_str());
                    status = 1;
                    break;
                }
            }
            // The break above leaves only the window's loop. This one ends the run before a rate
            // is printed for a window cut short; the directory is still removed and the exit
            // status is 1.
            if (status) break;
            double s = std::chrono::duration<double>(steady::now() - started).count();
            // The mark is the size the window is meant to start from; the table grows by the
            // window while it is timed. 1,000 inserts in 0.5 s print as 2000.
            std::printf("%10ld  %12.0f\n", mark, double(window) / s);
            // Output to a pipe or file is buffered in blocks, so without the flush a finished size
            // would not show until later.
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir);
    return status;
}
