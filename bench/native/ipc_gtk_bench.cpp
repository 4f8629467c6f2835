// The IPC round trip on the real backend: a page in the `main` window
// (ipc_page/) awaits commands one after the other and reports the time per
// call; printed here in microseconds. Run it in a desktop session:
//   scripts/with-desktop-session build/bench/native/zorvu_bench_ipc_gtk
#include "commands/router.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"

#include "support/desktop_session.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

extern const shell::asset_table_data zorvu_bench_ipc_assets;

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "run inside a desktop session (scripts/with-desktop-session)\n");
        return 2;
    }
    // A home of its own, so that no user data is touched.
    char pattern[] = "/tmp/zorvu-bench.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path home = pattern;
    zorvu::testing::use_home(home);

    zorvu::static_data data = zorvu::built_in_data();
    data.assets = &zorvu_bench_ipc_assets;
    auto ctx = zorvu::build_context(data);
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.err().message.c_str());
        return 1;
    }
    std::optional<nlohmann::json> figures;
    shell::builder b = zorvu::make_builder();
    b.invoke_handler([&figures](shell::invocation& call) {
        if (call.command == "bench_noop") {
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "bench_report") {
            figures = call.args;
            call.responder.resolve(nullptr);
            call.app->exit(0);
            return true;
        }
        return zorvu::route_command(call);
    });
    auto app = std::move(b).build(std::move(*ctx), shell::make_platform());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.err().message.c_str());
        return 1;
    }
    const int code = (*app)->run();
    app->reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (code != 0 || !figures) return 1;
    if (figures->contains("error")) {
        std::fprintf(stderr, "page failed: %s\n", figures->at("error").dump().c_str());
        return 1;
    }
    std::printf("IPC round trip from a page, GTK + WebKitGTK, %d calls each (microseconds per call)\n",
                figures->value("count", 0));
    for (const char* name : {"bridge_only", "frame_command", "task_command", "qr_code"})
        std::printf("  %-14s %8.1f\n", name, figures->value(name, 0.0));
    return 0;
}
