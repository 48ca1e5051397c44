#include "serve/file_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "log/log_safe_name.h"
#include "serve/connection_threads.h"

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr const char* UPDATES_PREFIX = "/updates/";
// Enough for a crowd of slow clients on a development machine; each idle
// thread costs little but its stack's address space.
constexpr std::size_t MAX_CONNECTION_THREADS = 1024;
constexpr time_t READ_TIMEOUT_SECONDS = 5;
constexpr time_t KEEP_ALIVE_SECONDS = 5;
constexpr int LISTEN_BACKLOG = 1024;

// Bytes of the body written for the request in hand; the logger and the content
// provider run on the connection's thread, after the pre-routing reset.
thread_local std::size_t bodyBytesSent = 0;

bool hasBadComponent(const std::string& relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    for (char c : relative) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// The part of a file a Range header asks for, as [first, first + length).
struct Part {
    std::size_t first = 0;
    std::size_t length = 0;
};

// One range clamped to the file; false when it lies wholly past the end.
bool clampRange(const httplib::Range& range, std::size_t size, Part& part) {
    auto [first, last] = range;
    if (first < 0) {  // "-N": the last N bytes
        if (last <= 0 || size == 0) {
            return false;
        }
        std::size_t length = std::min(static_cast<std::size_t>(last), size);
        part = {size - length, length};
        return true;
    }
    if (static_cast<std::size_t>(first) >= size) {
        return false;
    }
    std::size_t end = last < 0 ? size - 1 : std::min(static_cast<std::size_t>(last), size - 1);
    part = {static_cast<std::size_t>(first), end - static_cast<std::size_t>(first) + 1};
    return true;
}

// A strong validator for If-Range. The publisher replaces a file by a
// rename, which gives it another inode and a new time: size, time and inode
// name one content even when a replacement falls within one clock tick.
std::string entityTag(const struct stat& info) {
    char tag[96];
    std::snprintf(
        tag, sizeof tag, "\"%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(info.st_size),
        static_cast<unsigned long long>(info.st_mtim.tv_sec),
        static_cast<long>(info.st_mtim.tv_nsec), static_cast<unsigned long long>(info.st_ino));
    return tag;
}

void sendFile(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const bool forbidden = !opened.valid() && errno == EACCES;
    struct stat info {};
    if (!opened.valid() || ::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        res.status = forbidden ? 403 : 404;
        return;
    }
    // Shared with the content provider, which reads after this function returns.
    auto file = std::make_shared<UniqueFd>(std::move(opened));
    auto size = static_cast<std::size_t>(info.st_size);
    const std::string tag = entityTag(info);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", tag);
    if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/update.dat") == 0) {
        res.set_header("Cache-Control", "no-cache");
    }
    // Ranges are answered here: the library's own slicing does not clamp a range
    // to the length. A request with several ranges gets the whole file, which
    // HTTP allows. The request object is not const in the library, only our view.
    // A range with an If-Range of another version (or a date) gets the whole
    // file: the client's part belongs to what it had before.
    Part part{0, size};
    httplib::Ranges ranges = req.ranges;
    const_cast<httplib::Request&>(req).ranges.clear();
    const bool sameVersion = !req.has_header("If-Range") || req.get_header_value("If-Range") == tag;
    if (ranges.size() == 1 && sameVersion) {
        if (!clampRange(ranges[0], size, part)) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                            std::to_string(part.first + part.length - 1) + "/" +
                                            std::to_string(size));
    } else {
        res.status = 200;
    }
    // Octet-stream for every file: the library would gzip text types for clients
    // that ask, and the updater needs the bytes exactly as published.
    res.set_content_provider(
        part.length, "application/octet-stream",
        [file, part](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[CHUNK];
            std::size_t todo = std::min(length, CHUNK);
            ssize_t got =
                ::pread(file->get(), buffer, todo, static_cast<off_t>(part.first + offset));
            if (got <= 0) {
                return false;  // file shrank or failed: the library drops the connection
            }
            if (!sink.write(buffer, static_cast<std::size_t>(got))) {
                return false;
            }
            bodyBytesSent += static_cast<std::size_t>(got);
            return true;
        });
}

// The publisher's state folder at the top of the tree: staged streams and
// state that no player should fetch.
bool isPublisherState(std::string_view relative) {
    constexpr std::string_view STATE_DIR = ".ravelkin-publish";
    return relative.substr(0, STATE_DIR.size()) == STATE_DIR &&
           (relative.size() == STATE_DIR.size() || relative[STATE_DIR.size()] == '/' ||
            relative[STATE_DIR.size()] == '\\');
}

}  // namespace

PathVerdict resolveServedPath(const std::string& rootReal, const std::string& relative,
                              std::string& filePath) {
    if (hasBadComponent(relative)) {
        return PathVerdict::Forbidden;
    }
    if (relative.empty() || isPublisherState(relative)) {
        return PathVerdict::NotFound;
    }
    std::string joined = rootReal + "/" + relative;
    char resolved[PATH_MAX];
    if (::realpath(joined.c_str(), resolved) == nullptr) {
        return PathVerdict::NotFound;
    }
    std::string real = resolved;
    if (real.size() <= rootReal.size() || real.compare(0, rootReal.size(), rootReal) != 0 ||
        (rootReal != "/" && real[rootReal.size()] != '/')) {
        return PathVerdict::Forbidden;
    }
    // Also through a link inside the tree.
    if (isPublisherState(
            std::string_view(real).substr(rootReal == "/" ? 1 : rootReal.size() + 1))) {
        return PathVerdict::NotFound;
    }
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return PathVerdict::NotFound;
    }
    filePath = real;
    return PathVerdict::Found;
}

void UpdateServer::answer(const std::string& relative, const httplib::Request& req,
                          httplib::Response& res) const {
    std::string filePath;
    switch (resolveServedPath(root_, relative, filePath)) {
        case PathVerdict::Forbidden:
            res.status = 403;
            return;
        case PathVerdict::NotFound:
            res.status = 404;
            return;
        case PathVerdict::Found:
            sendFile(filePath, req, res);
            return;
    }
}

UpdateServer::UpdateServer(std::function<void(const std::string&)> log)
    : server_(std::make_unique<httplib::Server>()), log_(std::move(log)) {}

UpdateServer::~UpdateServer() = default;

bool UpdateServer::bind(const std::string& root, const std::string& host, int port,
                        std::string& error) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (::realpath(root.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        error = "cannot serve " + root + ": not a readable folder";
        return false;
    }
    root_ = resolved;

    server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        bodyBytesSent = 0;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get("/updates/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        answer(req.matches[1].str(), req, res);
    });
    server_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The library refuses a Range it cannot parse (another unit, a bad
        // number) with 416 before any route runs; HTTP says to ignore such a
        // header and send the whole file. Our own 416 carries Content-Range.
        if (res.status == 416 && !res.has_header("Content-Range") &&
            (req.method == "GET" || req.method == "HEAD") &&
            req.path.rfind(UPDATES_PREFIX, 0) == 0) {
            bodyBytesSent = 0;
            res.status = 200;
            const_cast<httplib::Request&>(req).ranges.clear();
            answer(req.path.substr(std::string_view(UPDATES_PREFIX).size()), req, res);
            if (res.status < 400) {
                return;
            }
        }
        res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::size_t bytes = req.method == "HEAD" ? 0 : bodyBytesSent + res.body.size();
        log_(req.method + " " + logSafeName(req.path, " ") + " " + std::to_string(res.status) +
             " " + std::to_string(bytes));
    });

    // One thread per connection, and a bound on the wait for each read, so a
    // crowd of slow clients leaves threads for everyone else.
    server_->new_task_queue = [] { return new ConnectionThreads(MAX_CONNECTION_THREADS); };
    server_->set_read_timeout(READ_TIMEOUT_SECONDS, 0);
    server_->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    // The library listens with a backlog of 5: a burst of connections would
    // have its SYNs dropped and retried a second later. Listening again on the
    // bound socket raises it.
    server_->set_socket_options([this](int socket) {
        httplib::default_socket_options(socket);
        listenSocket_ = socket;
    });

    if (port == 0) {
        port_ = server_->bind_to_any_port(host);
        if (port_ <= 0) {
            error = "cannot listen on " + host + ": no free port";
            return false;
        }
    } else {
        if (!server_->bind_to_port(host, port)) {
            error = "cannot listen on " + host + ":" + std::to_string(port) +
                    " (in use, or not an address of this machine)";
            return false;
        }
        port_ = port;
    }
    ::listen(listenSocket_, LISTEN_BACKLOG);
    return true;
}

bool UpdateServer::run() {
    running_.store(true);
    if (stopRequested_.load()) {
        running_.store(false);
        return true;
    }
    bool served = server_->listen_after_bind();
    running_.store(false);
    return served;
}

void UpdateServer::stop() {
    stopRequested_.store(true);
    // The library ignores a stop that comes before its loop runs: repeat it
    // until run() has returned.
    while (running_.load()) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
