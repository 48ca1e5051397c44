/*
 * Runs a private nginx as a child process for the tests. A start picks a port, writes a config for
 * it under the prefix, spawns nginx and polls until the port accepts a connection or the child
 * ends; a failed try is repeated with another port. The child's pid is the state that ties start
 * and stop together: -1 means there is no child to signal or reap. The base URL depends on the
 * chosen port, so it is read after a successful start.
 */
#include "e2e/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_deadline.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A port that was free a moment ago (bind to port 0, read it, close).
int pickFreePort() {
    // Port 0 lets the system choose, and getsockname then tells which port it was. After the close
    // another process may take it before nginx does, which is why start() tries more than once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // Still 0 when bind or getsockname failed.
    return port;
}

// Completes a TCP connection and drops it at once, without TLS or a request, so it works for plain
// and https servers alike. It shows that something listens on the port, not that it is this nginx.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty text, so the failure message can be put together
    // even if nginx wrote no log.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool runCommand(const std::string& commandLine) {
    return std::system(commandLine.c_str()) == 0;
}

NginxServer::NginxServer(std::string root, std::string prefix, NginxTls tls)
    : root_(std::move(root)), prefix_(std::move(prefix)), tls_(std::move(tls)) {}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::program() {
    // Fixed places instead of PATH, since the sbin folders are often not on a normal user's PATH.
    // The first executable one wins.
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string NginxServer::baseUrl() const {
    return std::string(tls_.certificateFile.empty() ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_) + "/updates/";
}

bool NginxServer::start() {
    // Each try picks a new port and rewrites the config. After five failures why_ holds the reason
    // of the last one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOnce()) {
            return true;
        }
    }
    return false;
}

bool NginxServer::startOnce() {
    const std::string nginx = program();
    if (nginx.empty()) {
        why_ = "nginx is not installed";
        return false;
    }
    port_ = pickFreePort();
    // A folder that cannot be made is not reported here; it shows up when nginx fails to start.
    std::error_code ignored;
    fs::create_directories(prefix_ + "/tmp", ignored);
    const std::string config = prefix_ + "/nginx.conf";
    {
        // The inner block closes the stream, so the whole config is on disk before nginx is
        // spawned.
        std::ofstream out(config, std::ios::trunc);
        // One process and no user switch: the test's folders are private to it.
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << prefix_ << "/nginx.pid;\n"
            << "error_log " << prefix_ << "/error.log warn;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  default_type application/octet-stream;\n";
        // Without these lines nginx would use the temp folders it was built with, which may lie
        // outside the prefix and not be writable.
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            out << "  " << kind << "_temp_path " << prefix_ << "/tmp/" << kind << ";\n";
        }
        out << "  server {\n    listen 127.0.0.1:" << port_
            << (tls_.certificateFile.empty() ? "" : " ssl") << (tls_.http2 ? " http2" : "")
            << ";\n";
        if (!tls_.certificateFile.empty()) {
            out << "    ssl_certificate " << tls_.certificateFile << ";\n"
                << "    ssl_certificate_key " << tls_.keyFile << ";\n";
        }
        // nginx appends the URL's path to root, so /updates/data.bin is read from
        // root_/updates/data.bin.
        out << "    root " << root_ << ";\n    location / { }\n  }\n}\n";
    }
    const std::string output = prefix_ + "/nginx.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in this order in the child: stdout has to be the file before stderr is made
    // a copy of it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Also passed with -e, so that errors from before the config is read land under the prefix
    // too.
    const std::string errorLog = prefix_ + "/error.log";
    std::vector<std::string> args = {nginx, "-p", prefix_, "-e", errorLog, "-c", config};
    // These pointers refer to the strings in args, which therefore must stay alive and unchanged
    // until the spawn; the list has to end in a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, nginx.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        why_ = "cannot start nginx";
        return false;
    }
    const Deadline deadline(10000);
    while (!deadline.passed()) {
        int status = 0;
        // Asked before the port is tried: if another process took the port and nginx has already
        // ended, a connection would succeed, but to the wrong server. This waitpid also reaps the
        // child, so pid_ is reset.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "nginx ended at once: " + readText(output) + readText(errorLog);
            return false;
        }
        if (accepts(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "nginx did not accept connections within " + std::to_string(scaledMs(10000).count()) +
           " ms";
    // Ends the child that never answered, so the next try does not leave it running.
    stop();
    return false;
}

void NginxServer::stop() {
    // Needed for more than repeated calls: kill with pid -1 would signal every process the user
    // may signal.
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // 500 polls 10 ms apart give nginx about 5 s to end by itself before SIGKILL.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a later call, such as the destructor's, do nothing.
    pid_ = -1;
}
