// A small fault-injecting HTTP/1.1 server on 127.0.0.1 for the tests: files under /updates/, every
// request recorded.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How the server answers for one name instead of sending the file plainly.
// Fields combine where it makes sense: a trickle with a drop or a stall, for one.
struct ServeFault {
    int status = 0;            // non-zero: this status with a short text body, no file
    std::string location;      // non-empty: "302 Found" with this Location ...
    std::string redirectBody;  // ... and this body
    long long dropAfterBytes =
        -1;  // >= 0: announce the full length, send this many body bytes, close
    bool noContentLength = false;     // no Content-Length: the body ends when the connection closes
    std::size_t trickleBytes = 0;     // > 0: send the body in pieces of this size ...
    unsigned trickleIntervalMs = 0;   // ... each after this pause
    long long stallAfterBytes = -1;   // >= 0: headers and this many body bytes, then silence
    bool stallBeforeHeaders = false;  // read the request, then send nothing at all
    unsigned headerDripMs = 0;        // > 0: the response's head one byte at a time, each
                                      // after this pause
    bool endlessBody = false;  // no Content-Length; the body sent again and again, as fast as taken
    long long partialBytes = -1;  // >= 1: "206 Partial Content" with the body's first this many
                                  // bytes and their Content-Range, whatever the request asked
    std::string contentRange;     // non-empty: a 206 carries this Content-Range, not the true one
    int forRequests = 0;          // > 0: only the next this many requests of the name get the fault

    // The usual faults, one each (set further fields on the result to combine).
    static ServeFault withStatus(int status);
    static ServeFault redirect(std::string location, std::string body);
    static ServeFault dropAfter(long long bytes);
    static ServeFault withoutContentLength();
    static ServeFault trickle(std::size_t bytes, unsigned intervalMs);
    static ServeFault stallAfter(long long bytes);
    static ServeFault silent();
    static ServeFault dripHeaders(unsigned intervalMs);
    static ServeFault endless();
    static ServeFault partial(long long bytes);
    static ServeFault otherContentRange(std::string value);
};

// What the server tells and honours about byte ranges. By default it is a
// server that knows none: no validator, no "Accept-Ranges", Range ignored.
struct RangeSupport {
    bool etag = false;          // "ETag", a strong tag of the body's content
    bool lastModified = false;  // "Last-Modified", a date that changes with the content
    bool acceptRanges = false;  // "Accept-Ranges: bytes"
    bool honourRange = false;   // "Range: bytes=N-" or "N-M" gets a 206 (416 past the end),
                                // unless an If-Range names another version
    // All of them, as nginx serves a static file.
    static RangeSupport full();
};

// Serves GET (and HEAD) /updates/<name>, where <name> is percent-decoded before
// the lookup, from the names set with setFile and then from serveFolder's
// folder; anything else is a 404. As a proxy it serves a request for
// "http://<any server>/updates/<name>" the same (requests() has it as sent);
// a 407 fault asks for a Basic login. One request per connection ("Connection:
// close") unless keep-alive is set. Thread-safe: a test may change files,
// faults and keep-alive while it serves.
// A silent (stalled) connection lasts until the client goes or the server stops.
class TestHttpServer {
  public:
    // Binds 127.0.0.1 on a free port and starts serving; aborts the test
    // program when no socket can be bound.
    TestHttpServer();
    // stop().
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/updates/"
    std::string baseUrl() const;

    void setFile(const std::string& name, std::string body);
    void removeFile(const std::string& name);
    // Names not set with setFile are read from folder/<name> (".." refused).
    void serveFolder(const std::string& folder);
    void setFault(const std::string& name, ServeFault fault);
    void clearFaults();
    // On: a connection serves request after request until the client closes
    // it; a response that cannot end otherwise (a fault) still closes it.
    void setKeepAlive(bool keepAlive);
    void setRangeSupport(RangeSupport support);
    // The validators the server sends for a body (whether or not it sends them).
    static std::string entityTagOf(const std::string& body);
    static std::string lastModifiedOf(const std::string& body);

    // TCP connections accepted so far.
    int connectionsAccepted() const;

    // Request targets exactly as received ("/updates/my%20file.dat"), in order of arrival.
    std::vector<std::string> requests() const;
    // The request heads (request line and headers), in the same order.
    std::vector<std::string> requestHeads() const;
    void clearRequests();
    // Body bytes handed to the socket so far for this (decoded) name, over all requests.
    long long bodyBytesSent(const std::string& name) const;
    // Polls until bodyBytesSent(name) >= bytes; false after timeoutMs, scaled
    // (support/test_deadline.h).
    bool waitForBodyBytes(const std::string& name, long long bytes, unsigned timeoutMs) const;

    // Closes the listening socket and every connection, and joins all threads. Idempotent.
    void stop();

  private:
    void acceptLoop();
    void serveConnection(int socket);
    // One request from pending (topped up from the socket) and its response;
    // true when the connection may carry the next one.
    bool serveRequest(int socket, std::string& pending);
    bool sendAll(int socket, const char* data, std::size_t length, const std::string& name);
    bool pause(unsigned milliseconds) const;  // false when the server stops meanwhile
    void waitForSilenceEnd(int socket) const;

    int listenSocket_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> keepAlive_{false};
    std::atomic<int> connectionsAccepted_{0};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::vector<std::thread> connectionThreads_;
    std::map<std::string, std::string> files_;
    std::map<std::string, ServeFault> faults_;
    std::map<std::string, long long> bytesSent_;
    std::vector<std::string> requests_;
    std::vector<std::string> requestHeads_;
    std::string folder_;
    RangeSupport ranges_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, for
// as long as this object lives, so no other test can take it meanwhile.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // "http://127.0.0.1:PORT/updates/"
    std::string baseUrl() const;

  private:
    int socket_ = -1;
    int port_ = 0;
};

// Percent-decodes a URL path ("%20" to a space); malformed escapes stay as they are.
std::string percentDecode(const std::string& text);
