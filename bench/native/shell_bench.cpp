// Figures for the shell's hot paths, on the embedded front end:
//   serving the page (decode + policy header with a fresh nonce), serving the
//   largest script, and one command round trip through the bridge on the
//   fake platform (parse, permission check, plug-in, reply).
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/asset_server.hpp"
#include "shell/core/assets.hpp"
#include "shell/platform/fake/fake_platform.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

const zorvu::static_data& data() {
    static const zorvu::static_data d = zorvu::built_in_data();
    return d;
}

void page(benchmark::State& state) {
    auto ctx = zorvu::build_context(data());
    const shell::asset_server server(*ctx->assets, ctx->config.security.csp, true);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = server.serve("/");
        bytes += r->body.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(page);

void largest_asset(benchmark::State& state) {
    const shell::embedded_assets assets(*data().assets);
    std::string_view largest;
    std::uint32_t size = 0;
    for (const auto& e : assets.entries()) {
        if (auto s = assets.served_size(e.path); s && *s > size) {
            size = *s;
            largest = e.path;
        }
    }
    state.SetLabel(std::string(largest));
    for (auto _ : state) benchmark::DoNotOptimize(assets.get(largest));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(largest_asset);

void command_round_trip(benchmark::State& state) {
    auto ctx = zorvu::build_context(data());
    auto platform = std::make_unique<shell::fake::platform>();
    auto* fake = platform.get();
    shell::builder b = zorvu::make_shell_builder();
    auto app = std::move(b).build(std::move(*ctx), std::move(platform));
    (void)(*app)->launch();
    auto main = fake->window("main");
    for (auto _ : state) benchmark::DoNotOptimize(main.invoke("plugin:app|version"));
}
BENCHMARK(command_round_trip);

} // namespace
