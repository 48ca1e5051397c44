/*
 * Answers HTTP requests on a loopback port from an in-memory map or a folder, bending a response
 * by the fault set for its name. One thread accepts connections and gives each its own thread,
 * which reads a request head, picks file and fault, settles status and range, and sends. mutex_
 * guards the files, faults, records and byte counts that these threads share with the test's
 * calls, and is not held while a thread waits on a socket. The server threads wait in short steps
 * and look at stopping_ between them, so that stop() can join them.
 */
#include "support/test_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

#include "base/hex_text.h"

#include "support/test_deadline.h"
#include "support/test_sockets.h"

namespace {

constexpr const char* UPDATES_PREFIX = "/updates/";
// Also about how long a waiting server thread can take to notice a stop.
constexpr unsigned POLL_STEP_MS = 20;
constexpr unsigned REQUEST_TIMEOUT_MS = 10000;
constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The value of a request header (names compared without case); empty when absent.
std::string headerValue(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::size_t colon = line.find(':');
        // A colon at exactly name.size() means the line is long enough for std::equal; a line
        // without a colon gives npos and is skipped. "Range: bytes=5-" has its colon at 5, the
        // length of "Range".
        if (colon != name.size() ||
            !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        std::size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// "bytes=N-" or "bytes=N-M"; false for anything else (the range is then ignored).
bool parseByteRange(const std::string& value, long long& first, long long& last) {
    char rest = 0;
    // The final %c catches trailing text: "bytes=0-4,8-9" converts three values, not two, and is
    // refused below as well. "bytes=5-" converts one here and goes on to the open form.
    if (std::sscanf(value.c_str(), "bytes=%lld-%lld%c", &first, &last, &rest) == 2) {
        return first >= 0 && last >= first;
    }
    // The first scan may have set last already; -1 tells the caller that the range runs to the
    // end. "bytes=-5" is read as first = -5 and refused by its sign.
    last = -1;
    return std::sscanf(value.c_str(), "bytes=%lld-%c", &first, &rest) == 1 && first >= 0;
}

}  // namespace

std::string percentDecode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = 0;
        // For a '%' at the very end i + 1 equals the length, where substr gives an empty view and
        // does not throw. In "a%20b" the escape at 1 becomes one byte and the loop goes on at 4.
        // Decoded text is not looked at again, so "%2520" gives "%20".
        if (text[i] == '%' &&
            parseHex(std::string_view(text).substr(i + 1, 2), &byte, 1, HexCase::ANY)) {
            decoded += static_cast<char>(byte);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

ServeFault ServeFault::withStatus(int status) {
    ServeFault fault;
    fault.status = status;
    return fault;
}

ServeFault ServeFault::redirect(std::string location, std::string body) {
    ServeFault fault;
    // status stays 0: serveRequest makes it a 302 because location is not empty, and a status set
    // as well would win over the redirect.
    fault.location = std::move(location);
    fault.redirectBody = std::move(body);
    return fault;
}

ServeFault ServeFault::dropAfter(long long bytes) {
    ServeFault fault;
    // 0 is a fault too: the headers go out, then the connection closes without a body byte.
    fault.dropAfterBytes = bytes;
    return fault;
}

ServeFault ServeFault::withoutContentLength() {
    ServeFault fault;
    fault.noContentLength = true;
    return fault;
}

ServeFault ServeFault::trickle(std::size_t bytes, unsigned intervalMs) {
    ServeFault fault;
    // The interval counts only together with a piece size above 0.
    fault.trickleBytes = bytes;
    fault.trickleIntervalMs = intervalMs;
    return fault;
}

ServeFault ServeFault::stallAfter(long long bytes) {
    ServeFault fault;
    fault.stallAfterBytes = bytes;
    return fault;
}

ServeFault ServeFault::silent() {
    ServeFault fault;
    fault.stallBeforeHeaders = true;
    return fault;
}

ServeFault ServeFault::dripHeaders(unsigned intervalMs) {
    ServeFault fault;
    fault.headerDripMs = intervalMs;
    return fault;
}

ServeFault ServeFault::endless() {
    ServeFault fault;
    fault.endlessBody = true;
    return fault;
}

ServeFault ServeFault::partial(long long bytes) {
    ServeFault fault;
    fault.partialBytes = bytes;
    return fault;
}

ServeFault ServeFault::otherContentRange(std::string value) {
    ServeFault fault;
    // Changes nothing by itself: the request must also end in a 206, through its Range header or
    // partialBytes.
    fault.contentRange = std::move(value);
    return fault;
}

RefusingPort::RefusingPort() {
    socket_ = openTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 from the initialisation, so the system picks a free one, which
    // getsockname then reads back. Without a listen call, connections to it are refused.
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (socket_ >= 0) {
        closeSocket(socket_);
    }
}

std::string RefusingPort::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/updates/";
}

TestHttpServer::TestHttpServer() {
    listenSocket_ = openTcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The order matters: bind picks the port, listen opens it, getsockname reads it last. The
    // listening socket must not block, since a connection may vanish between the poll and the
    // accept, and a blocking accept would then miss a stop.
    if (listenSocket_ < 0 ||
        ::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket_, 64) != 0 || !makeNonBlocking(listenSocket_) ||
        ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("TestHttpServer: cannot listen on 127.0.0.1");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
    // Started last, in the body: by now the port is known and the mutex and maps, declared after
    // the thread member, exist.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
    // The threads use this object's members, so they must be joined before those are destroyed.
    stop();
}

std::string TestHttpServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + UPDATES_PREFIX;
}

void TestHttpServer::setFile(const std::string& name, std::string body) {
    std::lock_guard lock(mutex_);
    // A request copies the body when it looks the name up, so a response under way keeps the old
    // content.
    files_[name] = std::move(body);
}

void TestHttpServer::removeFile(const std::string& name) {
    std::lock_guard lock(mutex_);
    files_.erase(name);
}

void TestHttpServer::serveFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
}

void TestHttpServer::setFault(const std::string& name, ServeFault fault) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier fault of the name together with what was left of its forRequests count.
    // The name needs no file.
    faults_[name] = std::move(fault);
}

void TestHttpServer::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void TestHttpServer::setKeepAlive(bool keepAlive) {
    keepAlive_.store(keepAlive);
}

int TestHttpServer::connectionsAccepted() const {
    return connectionsAccepted_.load();
}

std::vector<std::string> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> TestHttpServer::requestHeads() const {
    std::lock_guard lock(mutex_);
    return requestHeads_;
}

void TestHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    // Both lists are cleared under one lock, as they are filled under one, so that equal indexes
    // stay the same request. The body byte counts are kept.
    requests_.clear();
    requestHeads_.clear();
}

RangeSupport RangeSupport::full() {
    // In field order: etag, lastModified, acceptRanges, honourRange.
    return RangeSupport{true, true, true, true};
}

void TestHttpServer::setRangeSupport(RangeSupport support) {
    std::lock_guard lock(mutex_);
    ranges_ = support;
}

std::string TestHttpServer::entityTagOf(const std::string& body) {
    char tag[40];
    // Length and hash in hex, in quotes: a body of 10 bytes gives a tag that begins "a-. The hash
    // value depends on the standard library, so a test should call this function and not write a
    // tag out. With 64-bit sizes the text takes at most 36 bytes with its end.
    std::snprintf(tag, sizeof tag, "\"%zx-%zx\"", body.size(), std::hash<std::string>{}(body));
    return tag;
}

std::string TestHttpServer::lastModifiedOf(const std::string& body) {
    // Some second of 2023 to 2026, picked by the content.
    using namespace std::chrono;
    static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds when{
        seconds{1700000000 + static_cast<long long>(std::hash<std::string>{}(body) % 80000000)}};
    // Splits the time into whole days and the seconds left over: 80000 seconds into a day is
    // 22:13:20.
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    char text[64];
    // The names come from the tables above because an HTTP date is in English whatever the locale.
    // c_encoding counts from Sunday as 0; months count from 1, hence the - 1.
    std::snprintf(text, sizeof text, "%s, %02u %s %d %02d:%02d:%02d GMT",
                  WEEKDAYS[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                  MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

long long TestHttpServer::bodyBytesSent(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = bytesSent_.find(name);
    // A lookup that adds no entry: a name without any body bytes sent counts as 0.
    return found == bytesSent_.end() ? 0 : found->second;
}

bool TestHttpServer::waitForBodyBytes(const std::string& name, long long bytes,
                                      unsigned timeoutMs) const {
    const Deadline deadline(timeoutMs);
    // The count is tested before the deadline, so bytes that arrived during the last sleep still
    // give true. The lock is taken inside bodyBytesSent and is free during the sleep, so sendAll
    // can go on counting.
    while (bodyBytesSent(name) < bytes) {
        if (deadline.passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_STEP_MS));
    }
    return true;
}

void TestHttpServer::stop() {
    // The first caller does the work; a later one returns at once, even if the first is still
    // joining.
    if (stopping_.exchange(true)) {
        return;
    }
    if (acceptThread_.joinable()) {
        // Joined before the socket is closed, since the loop polls it, and before the threads are
        // collected, so that none is added afterwards.
        acceptThread_.join();
    }
    closeSocket(listenSocket_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Moved out of the member because connection threads take mutex_ to look up files and
        // count bytes: joining them with the lock held would deadlock.
        threads.swap(connectionThreads_);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void TestHttpServer::acceptLoop() {
    while (!stopping_.load()) {
        // 0 is a timeout and a negative value an error; both go back to look at stopping_.
        if (pollSocket(listenSocket_, POLLIN, POLL_STEP_MS) <= 0) {
            continue;
        }
        int socket = acceptSocket(listenSocket_);
        if (socket < 0) {
            continue;
        }
        connectionsAccepted_.fetch_add(1);
        std::lock_guard lock(mutex_);
        // The new thread owns the socket and closes it after serving. Its handle stays in the
        // list, even when it has finished, until stop() joins it.
        connectionThreads_.emplace_back([this, socket] {
            serveConnection(socket);
            closeSocket(socket);
        });
    }
}

bool TestHttpServer::pause(unsigned milliseconds) const {
    // 50 ms are slept as 20, 20 and 10. The subtraction cannot wrap, since waited is below
    // milliseconds inside the loop; 0 ms sleeps not at all and just reports whether the server
    // still runs.
    for (unsigned waited = 0; waited < milliseconds; waited += POLL_STEP_MS) {
        if (stopping_.load()) {
            return false;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(POLL_STEP_MS, milliseconds - waited)));
    }
    return !stopping_.load();
}

void TestHttpServer::waitForSilenceEnd(int socket) const {
    char discard[512];
    while (!stopping_.load()) {
        if (pollSocket(socket, POLLIN, POLL_STEP_MS) <= 0) {
            continue;
        }
        // What the client sends is read and thrown away, because the end of its stream shows up
        // only behind those bytes.
        const long long received = receiveSome(socket, discard, sizeof discard);
        if (received == 0 || (received < 0 && !lastCallWouldBlock())) {
            return;  // the client has gone
        }
    }
}

bool TestHttpServer::sendAll(int socket, const char* data, std::size_t length,
                             const std::string& name) {
    while (length > 0) {
        if (stopping_.load()) {
            return false;
        }
        // There is no time limit: a client that stops reading holds the thread here until it goes
        // or the server stops.
        if (pollSocket(socket, POLLOUT, POLL_STEP_MS) <= 0) {
            continue;
        }
        // The socket does not block (acceptSocket): a send takes what fits and
        // the rest waits in the poll above, where a stop is seen.
        long long sent = sendSome(socket, data, length);
        if (sent < 0 && lastCallWouldBlock()) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // Headers are sent with an empty name and are not counted. Body bytes count once the
        // socket takes them, which may be before the client reads them, and partial sends show up
        // as they happen.
        if (!name.empty()) {
            std::lock_guard lock(mutex_);
            bytesSent_[name] += sent;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void TestHttpServer::serveConnection(int socket) {
    // Lives as long as the connection: bytes read past one request's head are the start of the
    // next one.
    std::string pending;
    while (serveRequest(socket, pending) && keepAlive_.load()) {
    }
    shutdownSending(socket);
}

bool TestHttpServer::serveRequest(int socket, std::string& pending) {
    // The request head, up to the blank line; the client sends no body.
    char buffer[4096];
    unsigned waited = 0;
    std::size_t headEnd = 0;
    // Searches all of pending, so a blank line split over two reads is found and a head left from
    // an earlier read needs no further one.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (stopping_.load() || pending.size() > MAX_REQUEST_BYTES) {
            return false;
        }
        // An idle kept-alive connection waits for the client as long as the server runs.
        if (waited > REQUEST_TIMEOUT_MS && (!keepAlive_.load() || !pending.empty())) {
            return false;
        }
        int ready = pollSocket(socket, POLLIN, POLL_STEP_MS);
        if (ready <= 0) {
            waited += POLL_STEP_MS;
            continue;
        }
        long long received = receiveSome(socket, buffer, sizeof buffer);
        if (received < 0 && lastCallWouldBlock()) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(received));
    }
    const std::string head = pending.substr(0, headEnd);
    // The 4 bytes of the blank line go too; what follows stays for the next call.
    pending.erase(0, headEnd + 4);
    std::istringstream firstLine(head.substr(0, head.find("\r\n")));
    std::string method;
    std::string target;
    // The HTTP version is left unread. Of the methods only HEAD is told apart, further down;
    // others are answered like GET.
    firstLine >> method >> target;
    RangeSupport ranges;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any fault acts, so a request that gets silence is listed too. ranges is
        // copied under the same lock, so one response keeps to one setting.
        requests_.push_back(target);
        requestHeads_.push_back(head);
        ranges = ranges_;
    }

    std::string name;
    bool found = false;
    std::string body;
    ServeFault fault;
    // A request sent to a proxy names the whole URL: served by its path.
    std::string path = target;
    if (target.rfind("http://", 0) == 0) {
        const std::size_t slash = target.find('/', 7);
        path = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (path.rfind(UPDATES_PREFIX, 0) == 0) {
        name = percentDecode(path.substr(std::string(UPDATES_PREFIX).size()));
        std::lock_guard lock(mutex_);
        if (auto file = files_.find(name); file != files_.end()) {
            found = true;
            body = file->second;
        } else if (!folder_.empty() && name.find("..") == std::string::npos && !name.empty()) {
            std::ifstream stream(folder_ + "/" + name, std::ios::binary);
            if (stream) {
                std::ostringstream content;
                content << stream.rdbuf();
                found = true;
                body = content.str();
            }
        }
        if (auto configured = faults_.find(name); configured != faults_.end()) {
            // Copied first, since the erase below destroys the entry. With forRequests = 2 the
            // first request leaves 1, the second leaves 0 and removes the fault, and the third is
            // served plainly; a value of 0 from the start is not counted down.
            fault = configured->second;
            if (configured->second.forRequests > 0 && --configured->second.forRequests == 0) {
                faults_.erase(configured);
            }
        }
    }

    if (fault.stallBeforeHeaders) {
        waitForSilenceEnd(socket);
        return false;
    }
    int status = 200;
    // A status wins over a redirect, and both win over a missing file, so faults also work for
    // names that have none.
    if (fault.status != 0) {
        status = fault.status;
        body = std::string(reasonPhrase(status)) + "\n";
    } else if (!fault.location.empty()) {
        status = 302;
        body = fault.redirectBody;
    } else if (!found) {
        status = 404;
        body = "Not Found\n";
    }

    std::string rangeHeaders;
    if (status == 200) {
        // The validators are worked out here, before the body is cut, so a 206 carries those of
        // the whole file.
        if (ranges.etag) {
            rangeHeaders += "ETag: " + entityTagOf(body) + "\r\n";
        }
        if (ranges.lastModified) {
            rangeHeaders += "Last-Modified: " + lastModifiedOf(body) + "\r\n";
        }
        if (ranges.acceptRanges) {
            rangeHeaders += "Accept-Ranges: bytes\r\n";
        }
        long long first = -1;
        long long last = -1;
        const std::string ifRange = headerValue(head, "If-Range");
        // Either validator is accepted, whether or not the server sends it. Another value means
        // the client holds a different version and gets the whole body with a 200.
        const bool sameVersion =
            ifRange.empty() || ifRange == entityTagOf(body) || ifRange == lastModifiedOf(body);
        const auto size = static_cast<long long>(body.size());
        // Comes before the request's own range and the ranges settings: 10 bytes of 100 give first
        // 0 and last 9.
        if (fault.partialBytes >= 0) {
            first = 0;
            last = std::min(fault.partialBytes, size) - 1;
        } else if (!ranges.honourRange || !sameVersion ||
                   !parseByteRange(headerValue(head, "Range"), first, last)) {
            // A failed parse may already have written first; -1 passes both tests below and leaves
            // a plain 200.
            first = -1;
        }
        if (first >= size) {
            status = 416;
            rangeHeaders += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            body.clear();
        } else if (first >= 0) {
            // An open or too long range ends at the last byte: of 100 bytes, both "bytes=90-" and
            // "bytes=90-200" become 90-99, which is 10 bytes.
            last = last < 0 || last >= size ? size - 1 : last;
            status = 206;
            const std::string trueRange = "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size);
            rangeHeaders +=
                "Content-Range: " + (fault.contentRange.empty() ? trueRange : fault.contentRange) +
                "\r\n";
            body = body.substr(static_cast<std::size_t>(first),
                               static_cast<std::size_t>(last - first + 1));
        }
    }

    // Only a whole response with a length can be followed by another one.
    const bool staysOpen = keepAlive_.load() && !fault.noContentLength && !fault.endlessBody &&
                           fault.dropAfterBytes < 0 && fault.stallAfterBytes < 0;
    std::string headers = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                          "\r\nContent-Type: application/octet-stream\r\n" +
                          (staysOpen ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    if (status == 302) {
        headers += "Location: " + fault.location + "\r\n";
    }
    if (status == 407) {  // as a proxy that wants a user name and a password asks for them
        headers += "Proxy-Authenticate: Basic realm=\"test proxy\"\r\n";
    }
    headers += rangeHeaders;
    if (!fault.noContentLength && !fault.endlessBody) {
        // Taken after a range has cut the body but before a drop or stall shortens it: a drop
        // after 10 of 100 bytes still announces 100, and the client can tell that the rest is
        // missing.
        headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    headers += "\r\n";
    // With a drip this loop sends the whole head, pausing before each byte, and the send below is
    // skipped; without one it is the other way round.
    for (std::size_t offset = 0; fault.headerDripMs > 0 && offset < headers.size(); ++offset) {
        if (!pause(fault.headerDripMs) || !sendAll(socket, headers.data() + offset, 1, {})) {
            return false;
        }
    }
    if (fault.headerDripMs == 0 && !sendAll(socket, headers.data(), headers.size(), {})) {
        return false;
    }
    // The head is the same as for a GET, lengths and ranges included, but faults that act on the
    // body do not come into play.
    if (method == "HEAD") {
        return staysOpen;
    }

    if (fault.endlessBody) {
        // sendAll succeeds at once for a length of 0, so an empty body would keep the loop below
        // spinning without sending or seeing a stop.
        if (body.empty()) {
            body.assign(64 * 1024, '\0');
        }
        // Until the client gives up or the server stops.
        while (sendAll(socket, body.data(), body.size(), name)) {
        }
        return false;
    }
    std::size_t toSend = body.size();
    // Tested for >= 0 before the cast, which would turn -1 into a huge size. With both a drop and
    // a stall the smaller count holds.
    if (fault.dropAfterBytes >= 0) {
        toSend = std::min<std::size_t>(toSend, static_cast<std::size_t>(fault.dropAfterBytes));
    }
    if (fault.stallAfterBytes >= 0) {
        toSend = std::min<std::size_t>(toSend, static_cast<std::size_t>(fault.stallAfterBytes));
    }
    // Without a trickle the body is one piece. When toSend is 0 the piece is 0 as well unless a
    // trickle is set, but the loop is then not entered. 10 bytes in pieces of 4 go out as 4, 4 and
    // 2.
    std::size_t piece = fault.trickleBytes > 0 ? fault.trickleBytes : toSend;
    for (std::size_t offset = 0; offset < toSend; offset += piece) {
        // The pause comes before the first piece too, so the headers arrive ahead of the body.
        if (fault.trickleBytes > 0 && !pause(fault.trickleIntervalMs)) {
            return false;
        }
        std::size_t length = std::min(piece, toSend - offset);
        if (!sendAll(socket, body.data() + offset, length, name)) {
            return false;
        }
    }
    // A stall keeps the connection open until the client goes, even when the whole body was sent;
    // a drop alone goes on to the return below, where staysOpen is false and the connection
    // closes.
    if (fault.stallAfterBytes >= 0) {
        waitForSilenceEnd(socket);
        return false;
    }
    return staysOpen;
}
