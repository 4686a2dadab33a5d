// limited_server: the HTTPS server in a process that may hold at most LIMIT descriptors (the hard limit
// too, so that the server cannot raise it), for tests of what happens when it runs out of them.
// usage: limited_server LIMIT CERT KEY [STATIC_DIR]
// Serves GET /hello at once and GET /hold once "x" comes on standard input; with STATIC_DIR also the
// front end as the service serves it (its assets folder, its icon, the index page for everything else),
// with time-outs long enough that connections which stop reading stay for the whole test. "f" on
// standard input takes every descriptor still free, as another part of the service might, and says
// "filled" on standard error, and "r" gives one of those back ("released"); "w" waits until a descriptor
// is free again (the server closed one) and says "free N", N counting from 1. Prints "port N" on standard
// error when it listens and ends, with status 0, when standard input ends.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmorad/router/engine.hpp"
#include "velmorad/router/server.hpp"
#include "velmorad/router/static_files.hpp"

using namespace velmorad::router;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: limited_server LIMIT CERT KEY [STATIC_DIR]\n", stderr);
        return 2;
    }
    const auto limit = static_cast<rlim_t>(std::strtoul(argv[1], nullptr, 10));
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Engine engine;
    engine.Handle("GET", "/hello", [](Context& ctx) { ctx.Json(200, "{}"); });
    engine.Handle("GET", "/hold", [released](Context& ctx) {
        released.wait();
        ctx.Json(200, "\"held\"");
    }, Dispatch::worker);
    ServerOptions options;
    options.io_threads = 2;
    if (argc == 5) {
        const std::string static_dir = argv[4];
        ServeStatic(engine, "/assets", static_dir + "/assets");
        ServeFile(engine, "/favicon.ico", static_dir + "/favicon.ico");
        engine.NoRoute([static_dir](Context& ctx) { serve_file(ctx, static_dir + "/index.html"); });
        options.read_timeout = options.write_timeout = std::chrono::minutes(10);
    }
    Server server(engine, options);
    std::thread serving([&] {
        auto served = server.ListenAndServeTLS("0", argv[2], argv[3], [](std::uint16_t port) {
            std::fprintf(stderr, "port %u\n", static_cast<unsigned>(port));
        });
        if (!served) std::fprintf(stderr, "%s\n", served.error().message().c_str());
    });
    char c = 0;
    bool holding = true;
    int frees = 0;
    std::vector<int> taken;  // by "f", for "r" to give back one at a time
    while (::read(STDIN_FILENO, &c, 1) > 0) {
        if (c == 'x' && std::exchange(holding, false)) release.set_value();
        if (c == 'f') {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            std::fputs("filled\n", stderr);
        }
        if (c == 'r' && !taken.empty()) {
            ::close(taken.back());
            taken.pop_back();
            std::fputs("released\n", stderr);
        }
        if (c == 'w') {
            int probe = -1;
            while ((probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::close(probe);
            std::fprintf(stderr, "free %d\n", ++frees);
        }
    }
    if (holding) release.set_value();
    server.Stop();
    serving.join();
    return 0;
}
