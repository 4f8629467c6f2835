// zorvu-backend: the local stand-in for the web service, the hosted backend
// and the object store. See backend/README.md.
#include "core/config.hpp"
#include "http/surface.hpp"
#include "server/server.hpp"

#include <csignal>
#include <iostream>

// The exit status tells the caller what happened: 0 after the help text or a normal end, 2 for a
// command line that could not be parsed, 1 for an exception while starting or running.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = zorvu::parse_command_line(args);
    if (parsed.help) {
        std::cout << zorvu::usage_text();
        return 0;
    }
    if (!parsed.value) {
        std::cerr << "zorvu-backend: " << parsed.error << "\n" << zorvu::usage_text();
        return 2;
    }
    // Writing to a connection whose peer has gone can raise SIGPIPE, which by default ends the
    // whole process; with the signal ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        zorvu::server srv(*parsed.value);
        // Listening comes before the banner, because the addresses printed below are built from
        // the port it returns.
        auto port = srv.listen();
        const auto& cfg = *parsed.value;
        std::string origin = "https://localhost:" + std::to_string(port);
        std::cout << "zorvu-backend listening on " << origin << "\n"
                  << "  web service   " << origin << "/api/  (pages " << origin << "/help, " << origin << "/contact)\n"
                  << "  auth          " << origin << "/auth/v1\n"
                  << "  tables        " << origin << "/rest/v1\n"
                  << "  realtime      wss://localhost:" << port << "/realtime/v1/websocket\n"
                  << "  object store  " << origin << zorvu::k_object_store_prefix << " (region " << cfg.region << ")\n";
        if (cfg.memory) std::cout << "  state         in memory (nothing is kept)\n";
        else
            std::cout << "  state         " << cfg.data_dir.string() << "\n"
                      << "  bucket keys   " << (cfg.data_dir / "bucket-credentials.env").string() << "\n";
        if (cfg.control) std::cout << "  control API   " << origin << "/__control/ (loopback only)\n";
        // Output to a pipe or file is buffered, so without the flush a script waiting for the
        // banner might not see it while run() is at work.
        std::cout << std::flush;

        srv.run();
    } catch (const std::exception& e) {
        std::cerr << "zorvu-backend: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
