// Figures for the program's own commands on the fake platform: one round
// trip through the bridge for a command answered at once (a frame
// command), one that runs as a task on the worker pool (get_device_info),
// and the QR code of a pairing payload on its own.
#include "commands/qr_code.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/platform/fake/fake_platform.hpp"

#include <benchmark/benchmark.h>

namespace {

struct program {
    shell::fake::platform* fake = nullptr;
    std::unique_ptr<shell::app> app;
};

program make_program() {
    auto ctx = zorvu::build_context(zorvu::built_in_data());
    auto platform = std::make_unique<shell::fake::platform>();
    program p;
    p.fake = platform.get();
    p.app = std::move(*std::move(zorvu::make_builder()).build(std::move(*ctx), std::move(platform)));
    (void)p.app->launch();
    return p;
}

void frame_command_round_trip(benchmark::State& state) {
    auto p = make_program();
    auto help = p.fake->window("help");
    const nlohmann::json args = {{"width", 480}, {"height", 632}};
    for (auto _ : state) benchmark::DoNotOptimize(help.invoke("sync_help_window_frame", args));
}
BENCHMARK(frame_command_round_trip);

void task_command_round_trip(benchmark::State& state) {
    auto p = make_program();
    auto main = p.fake->window("main");
    for (auto _ : state) benchmark::DoNotOptimize(main.invoke("get_device_info"));
}
BENCHMARK(task_command_round_trip)->UseRealTime();

void pairing_qr_code(benchmark::State& state) {
    const std::string payload = "zorvu://p?c=123e4567-e89b-12d3-a456-426614174000";
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto svg = zorvu::render_qr_svg(payload);
        bytes += svg->size();
        benchmark::DoNotOptimize(svg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(pairing_qr_code);

} // namespace
