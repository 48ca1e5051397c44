// The development update server: serves one folder as /updates/... with GET, HEAD and byte ranges.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// Outcome of mapping a request path onto the served folder.
enum class PathVerdict { Found, NotFound, Forbidden };

// Maps relative (the decoded part of the path after "/updates/") onto a regular
// file inside rootReal (an already resolved absolute folder). Forbidden for a
// path that leaves the folder: a ".." component, a control character, or a
// symbolic link whose target lies outside. NotFound for what is not a regular
// file (folders are not listed) and for the publisher's state folder
// ".ravelkin-publish" at the top, also when a link leads there. On Found, filePath is the resolved
// file.
PathVerdict resolveServedPath(const std::string& rootReal, const std::string& relative,
                              std::string& filePath);

class UpdateServer {
  public:
    // log receives one line per request: "METHOD PATH STATUS BYTES".
    explicit UpdateServer(std::function<void(const std::string&)> log);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Resolves root and binds host:port (port 0: a free one). False with a message.
    bool bind(const std::string& root, const std::string& host, int port, std::string& error);
    // The bound port, after bind.
    int port() const { return port_; }
    // Serves until stop(); false when the server could not run. Returns at
    // once when stop() came first.
    bool run();
    // Thread-safe, also before or while run() starts: makes run() return and
    // waits until it has.
    void stop();

  private:
    // GET or HEAD of relative (the decoded path after "/updates/").
    void answer(const std::string& relative, const httplib::Request& req,
                httplib::Response& res) const;

    std::unique_ptr<httplib::Server> server_;
    std::function<void(const std::string&)> log_;
    std::string root_;
    int port_ = 0;
    int listenSocket_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
};
