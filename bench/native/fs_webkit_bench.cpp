// 50 MiB through the fs plug-in's binary routes from a real WebKit page:
// the page writes the bytes to write_file and reads them back from
// read_file as an ArrayBuffer, as the front end does (over the byte channel
// of the web process extension when it is beside this program, else with
// fetch() on the app scheme), timed in the page; against plain copies of
// the same file. Prints a table. Needs a display: run it through
// bench/native/fs-binary-routes (a private desktop session).
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/fs/file_ops.hpp"
#include "shell/plugins/fs/fs_plugin.hpp"

#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

extern const shell::asset_table_data zorvu_bench_fs_page;

namespace {

using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t k_size = 50 * 1024 * 1024;
constexpr int k_rounds = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct copies {
    double kernel = 0;  // copy_file
    double user = 0;    // read whole, then write
    double replace = 0; // the fs plug-in's whole-file write from memory
};

// The same file copied by the kernel, read whole then written, and written
// from memory as the write_file route writes it (a new file flushed to disk
// and renamed over the old one, the folder flushed): the write's floor.
copies plain_copies(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::vector<double> kernel, user, replace;
    std::vector<std::uint8_t> buffer(k_size);
    for (int i = 0; i < k_rounds; ++i) {
        auto start = clock_type::now();
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        kernel.push_back(ms_since(start));
        start = clock_type::now();
        const int in = ::open(source.c_str(), O_RDONLY);
        std::size_t got = 0;
        for (ssize_t n; got < k_size && (n = ::read(in, buffer.data() + got, k_size - got)) > 0;) got += n;
        ::close(in);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::size_t put = 0;
        for (ssize_t n; put < got && (n = ::write(out, buffer.data() + put, got - put)) > 0;) put += n;
        ::close(out);
        user.push_back(ms_since(start));
        start = clock_type::now();
        if (auto written =
                shell::plugins::fs::write_bytes({target.string(), target.string()}, std::span(buffer.data(), got));
            !written)
            std::fprintf(stderr, "%s\n", written.err().message.c_str());
        replace.push_back(ms_since(start));
    }
    return {median(kernel), median(user), median(replace)};
}

} // namespace

int main() {
    char pattern[] = "/tmp/zorvu-bench-webkit.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    zorvu::testing::use_home(dir / "home");

    const std::string config_text = zorvu::testing::main_window_only_config();
    zorvu::static_data data = zorvu::built_in_data();
    data.config_json = config_text;
    data.assets = &zorvu_bench_fs_page;
    auto ctx = zorvu::build_context(data);
    if (!ctx) return std::fprintf(stderr, "%s\n", ctx.err().message.c_str()), 1;

    const std::string file = (dir / "routes.bin").string();
    std::optional<json> report;
    shell::builder b = zorvu::make_shell_builder();
    b.plugin(std::make_unique<shell::plugins::fs_plugin>());
    b.invoke_handler([&](shell::invocation& call) {
        if (call.command == "bench_config") {
            call.responder.resolve(json{{"path", file}, {"size", k_size}, {"rounds", k_rounds}});
            return true;
        }
        if (call.command == "bench_report") {
            report = call.args;
            call.responder.resolve(nullptr);
            return true;
        }
        return false;
    });
    auto built = std::move(b).build(std::move(*ctx), shell::make_platform());
    if (!built) return std::fprintf(stderr, "%s\n", built.err().message.c_str()), 1;
    auto app = std::move(*built);
    if (auto r = app->launch(); !r) return std::fprintf(stderr, "%s\n", r.err().message.c_str()), 1;
    const auto deadline = clock_type::now() + std::chrono::minutes(3);
    while (!report && clock_type::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    app.reset();
    if (!report) return std::fprintf(stderr, "the page gave no figures\n"), 1;
    if (report->contains("error")) return std::fprintf(stderr, "page: %s\n", (*report)["error"].dump().c_str()), 1;

    std::vector<double> writes, reads;
    bool same = true;
    std::string type;
    for (const auto& r : (*report)["results"]) {
        writes.push_back(r["write"].get<double>());
        reads.push_back(r["read"].get<double>());
        same = same && r["same"].get<bool>();
        type = r.value("type", "");
    }
    const auto [kernel, user, replace] = plain_copies(file, dir / "copy.bin");
    const double mib = k_size / (1024.0 * 1024.0);
    std::printf("50 MiB, median of %d rounds (WebKit page, %s)\n", k_rounds, type.c_str());
    std::printf("  %-44s %9.1f ms  %7.0f MiB/s\n", "write_file route (POST body)", median(writes),
                mib / median(writes) * 1000);
    std::printf("  %-44s %9.1f ms  %7.0f MiB/s\n", "read_file route (ArrayBuffer)", median(reads),
                mib / median(reads) * 1000);
    std::printf("  %-44s %9.1f ms  %7.0f MiB/s\n", "plain copy: copy_file (kernel)", kernel, mib / kernel * 1000);
    std::printf("  %-44s %9.1f ms  %7.0f MiB/s\n", "plain copy: read whole, then write", user, mib / user * 1000);
    std::printf("  %-44s %9.1f ms  %7.0f MiB/s\n", "whole-file write from memory (the route's)", replace,
                mib / replace * 1000);
    std::printf("  bytes read back identical: %s\n", same ? "yes" : "NO");
    std::printf("  write / kernel copy: %.1f x; read / kernel copy: %.1f x; write / whole-file write: %.1f x\n",
                median(writes) / kernel, median(reads) / kernel, median(writes) / replace);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return same ? 0 : 1;
}
