// ravelkin-serve: the development update server, serving a published tree as /updates/.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve/file_server.h"

namespace {

constexpr const char* USAGE =
    "Usage: ravelkin-serve ROOT [--port 8080] [--bind 127.0.0.1]\n"
    "\n"
    "Serves the folder ROOT (a tree written by ravelkin-publish) over HTTP/1.1 as\n"
    "http://BIND:PORT/updates/..., with GET, HEAD and byte ranges, and prints one\n"
    "line per request: method, path, status, body bytes. Paths that leave ROOT,\n"
    "also through symbolic links, are refused (403); the publisher's state folder\n"
    "ROOT/.ravelkin-publish is not served (404). For development and demos;\n"
    "production serving is any static web server (see docs/serving.md).\n"
    "\n"
    "  --port N    port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDR address to listen on (default 127.0.0.1)\n"
    "  --help      show this text\n"
    "\n"
    "Stops on Ctrl+C or SIGTERM with exit status 0.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "ravelkin-serve: %s\n%s", message.c_str(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string host = "127.0.0.1";
    int port = 8080;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--port" || arg == "--bind") {
            if (i + 1 >= argc) {
                return usageError(std::string(arg) + " needs a value");
            }
            std::string_view value = argv[++i];
            if (arg == "--bind") {
                host = value;
                continue;
            }
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 ||
                port > 65535) {
                return usageError("--port takes 0 to 65535");
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + std::string(arg));
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 1) {
        return usageError("expected one ROOT folder");
    }
    root = positional[0];

    // Ctrl+C and SIGTERM are taken by one thread with sigwait, blocked in every
    // other (the mask is inherited by the threads made after this): no handler
    // runs at all, so nothing depends on which thread a signal lands on.
    // Also when the parent ignored them (background jobs, test runners): the
    // server must stop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);

    std::mutex logMutex;
    UpdateServer server([&](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!server.bind(root, host, port, error)) {
        std::fprintf(stderr, "ravelkin-serve: %s\n", error.c_str());
        return 1;
    }
    std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("Serving %s at http://%s:%d/updates/\n", root.c_str(), shownHost.c_str(),
                server.port());
    std::fflush(stdout);

    std::thread waiter([&] {
        int received = 0;
        while (::sigwait(&stopSignals, &received) != 0) {
        }
        server.stop();
    });
    bool ran = server.run();
    if (!ran) {
        // run() ended on its own: wake the waiter so that it can be joined. Every thread
        // blocks SIGTERM, so it ends nothing: the waiter's sigwait takes it.
        // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
        ::pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    std::lock_guard lock(logMutex);
    std::printf("Stopped\n");
    std::fflush(stdout);
    return ran ? 0 : 1;
}
