// 50 MiB through the fs plug-in's binary routes on the fake platform (the
// shell's whole scheme path: address and argument parsing, permission check,
// scope test, the file work on the blocking pool, the answer back on the
// main loop), against plain copies of the same file.
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"
#include "shell/platform/fake/fake_platform.hpp"

#include "support/ipc_route.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

constexpr std::size_t k_size = 50 * 1024 * 1024;

std::string route(std::string_view command, const std::string& path) {
    return zorvu::testing::binary_route(command, {{"path", path}});
}

struct fixture {
    std::filesystem::path dir;
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<shell::app> app;
    shell::fake::platform* fake = nullptr;

    fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-bench-fs.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        bytes.resize(k_size);
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const auto v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(dir / "source.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto ctx = zorvu::build_context(zorvu::built_in_data());
        auto platform = std::make_unique<shell::fake::platform>();
        fake = platform.get();
        // The temporary folder is inside the scope ($TEMP/**).
        auto folders = fake->folders();
        folders.temp = std::filesystem::temp_directory_path().string();
        fake->set_folders(folders);
        auto built = zorvu::make_builder().build(std::move(*ctx), std::move(platform));
        if (!built) throw std::runtime_error(built.err().message);
        app = std::move(*built);
        if (auto r = app->launch(); !r) throw std::runtime_error(r.err().message);
        // The hidden windows get their pages once the popover's page has drawn.
        fake->window("main").invoke("zorvu://page-ready");
    }
    ~fixture() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

fixture& shared() {
    static fixture f;
    return f;
}

void route_write(benchmark::State& state) {
    auto& f = shared();
    const std::string address = route("plugin:fs|write_file", (f.dir / "written.bin").string());
    auto send = f.fake->window("receive");
    for (auto _ : state) {
        // The page's body arrives in a buffer of its own: made outside the timing.
        state.PauseTiming();
        std::vector<std::uint8_t> body = f.bytes;
        state.ResumeTiming();
        auto r = send.request(address, "POST", std::move(body));
        if (r.status != 200) state.SkipWithError("write refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(route_write)->Unit(benchmark::kMillisecond)->UseRealTime();

void route_read(benchmark::State& state) {
    auto& f = shared();
    const std::string address = route("plugin:fs|read_file", (f.dir / "source.bin").string());
    auto send = f.fake->window("send");
    for (auto _ : state) {
        auto r = send.request(address);
        if (r.status != 200 || r.body.size() != k_size) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(route_read)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baselines: the kernel's own copy, and a read of the whole file into
// memory followed by a write of it (what the two routes do between them).
void plain_copy_file(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state)
        std::filesystem::copy_file(f.dir / "source.bin", f.dir / "copy.bin",
                                   std::filesystem::copy_options::overwrite_existing);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(plain_copy_file)->Unit(benchmark::kMillisecond)->UseRealTime();

void plain_read_then_write(benchmark::State& state) {
    auto& f = shared();
    std::vector<std::uint8_t> buffer(k_size);
    for (auto _ : state) {
        const int in = ::open((f.dir / "source.bin").c_str(), O_RDONLY);
        std::size_t got = 0;
        while (got < k_size) {
            const ssize_t n = ::read(in, buffer.data() + got, k_size - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(in);
        const int out = ::open((f.dir / "copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::size_t put = 0;
        while (put < got) {
            const ssize_t n = ::write(out, buffer.data() + put, got - put);
            if (n <= 0) break;
            put += static_cast<std::size_t>(n);
        }
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}
BENCHMARK(plain_read_then_write)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
