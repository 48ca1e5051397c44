// A private nginx on 127.0.0.1 for the tests (plain or TLS), with its own config and prefix.
#pragma once

#include <sys/types.h>

#include <string>

struct NginxTls {
    std::string certificateFile;  // the server's chain, PEM
    std::string keyFile;          // its key, PEM
    bool http2 = false;           // HTTP/2 offered by ALPN
};

// Serves root (a folder holding "updates/") on a free port of 127.0.0.1 until
// destroyed. Everything nginx writes stays under prefix (created if missing).
class NginxServer {
  public:
    // Empty tls: plain HTTP.
    NginxServer(std::string root, std::string prefix, NginxTls tls = {});
    // stop().
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // The path of the nginx program, or empty when it is not installed.
    static std::string program();

    // Starts nginx and waits until it accepts connections (a few tries on
    // fresh ports when one is taken meanwhile). False, with why(), on failure.
    bool start();
    // Ends nginx (SIGTERM, then SIGKILL after 5 s) and reaps it. Idempotent.
    void stop();

    int port() const { return port_; }
    // "http(s)://127.0.0.1:<port>/updates/"
    std::string baseUrl() const;
    const std::string& why() const { return why_; }

  private:
    bool startOnce();

    std::string root_;
    std::string prefix_;
    NginxTls tls_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string why_;
};

// Runs a shell command line (the tests' calls of openssl); true on exit status 0.
bool runCommand(const std::string& commandLine);
