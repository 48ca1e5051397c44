// ravelkin-delay-proxy: a TCP proxy on 127.0.0.1 that delays every byte by a fixed time
// each way, the distance to a server for bench/latency on a kernel without netem.
//
// Every read from one side is queued with the moment it may leave (its arrival plus the
// delay) and written to the other side once that moment has come, in order, one queue per
// direction; an end of stream (FIN) is queued the same way, so the far side sees it when
// it would have arrived. A connection's set-up also costs a round trip, as TCP's handshake
// does: the client's first bytes leave no earlier than two delays after it connected.
// One thread, epoll, non-blocking sockets; a side whose queue holds the buffer bound is
// not read until the queue drains below it, so a fast sender fills no memory.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Size of the stack buffer for one recv, and so the largest number of bytes that a single queued
// chunk can hold.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// The defaults hold for whatever the command line leaves out. delay is one way, so a round trip is
// twice that, and bufferBytes applies to each direction separately.
struct Options {
    std::string targetHost;
    std::string targetPort;
    int listenPort = 0;
    std::chrono::microseconds delay{25000};
    bool handshakeDelay = true;
    std::size_t bufferBytes = 1024 * 1024;
    std::size_t maxConnections = 1024;
};

void printUsage(std::FILE* to) {
    std::fputs(
        "Usage: ravelkin-delay-proxy --target HOST:PORT [--port N] [--delay MS]\n"
        "                            [--no-handshake-delay] [--buffer-kib N]\n"
        "                            [--max-connections N]\n"
        "\n"
        "Listens on 127.0.0.1 and forwards every connection to HOST:PORT, each byte\n"
        "leaving MS milliseconds after it arrived, in order, in both directions: a\n"
        "round trip of twice MS. A new connection's first bytes to the target leave\n"
        "no earlier than a round trip after it was accepted, as TCP's handshake\n"
        "costs (--no-handshake-delay: they leave MS after they arrived). Prints\n"
        "\"127.0.0.1:PORT\" on standard output once it listens; runs until SIGTERM or\n"
        "SIGINT, then prints what it forwarded on standard error and exits 0.\n"
        "\n"
        "  --target HOST:PORT    where connections go (a name or a numeric address)\n"
        "  --port N              the port to listen on (default 0: a free one)\n"
        "  --delay MS            the delay each way, milliseconds, may be fractional\n"
        "                        (default 25)\n"
        "  --no-handshake-delay  no round trip for a connection's set-up\n"
        "  --buffer-kib N        the most bytes queued per direction of a connection\n"
        "                        before its sender is no longer read (default 1024);\n"
        "                        it caps a connection's rate at N KiB per delay, as a\n"
        "                        link's bandwidth does (1 MiB per 25 ms: 40 MiB/s)\n"
        "  --max-connections N   connections at once; more are refused (default 1024)\n"
        "  --help                show this text\n",
        to);
}

// errno is cleared first because strtoull sets it only on overflow and leaves it alone on success.
// The other tests refuse empty text, trailing characters such as "12k", and a minus sign, which
// strtoull would wrap to a huge number. value is written even when the result is false.
bool parseCount(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// Returns false (after saying why) when the arguments are not usable.
bool parseOptions(int argc, char** argv, Options& options, bool& helpOnly) {
    helpOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Help wins at once: later arguments are not looked at and --target is not required.
            helpOnly = true;
            return true;
        }
        if (arg == "--no-handshake-delay") {
            options.handshakeDelay = false;
            continue;
        }
        // Everything handled below takes a value, so an argument in last place is an error here,
        // whether it is a known option or not.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "ravelkin-delay-proxy: unknown argument or missing value: %s\n", arg.c_str());
            return false;
        }
        const char* value = argv[++i];
        unsigned long long count = 0;
        if (arg == "--target") {
            const std::string target = value;
            // The last colon splits host from port, because a numeric IPv6 host has colons of its
            // own: "[::1]:80" gives "[::1]" and "80".
            const std::size_t colon = target.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) {
                std::fprintf(stderr, "ravelkin-delay-proxy: --target takes HOST:PORT, got %s\n", value);
                return false;
            }
            options.targetHost = target.substr(0, colon);
            options.targetPort = target.substr(colon + 1);
            // The brackets belong to the HOST:PORT notation; getaddrinfo wants the bare address,
            // "::1".
            if (options.targetHost.size() > 2 && options.targetHost.front() == '[' &&
                options.targetHost.back() == ']') {
                options.targetHost = options.targetHost.substr(1, options.targetHost.size() - 2);
            }
        } else if (arg == "--port") {
            if (!parseCount(value, count) || count > 65535) {
                std::fprintf(stderr, "ravelkin-delay-proxy: --port takes 0 to 65535, got %s\n", value);
                return false;
            }
            options.listenPort = static_cast<int>(count);
        } else if (arg == "--delay") {
            char* end = nullptr;
            const double milliseconds = std::strtod(value, &end);
            // Written as !(x >= 0) rather than x < 0 so that NaN, which strtod accepts as text, is
            // refused too.
            if (end == value || *end != '\0' || !(milliseconds >= 0) || milliseconds > 60000) {
                std::fprintf(stderr, "ravelkin-delay-proxy: --delay takes 0 to 60000 ms, got %s\n", value);
                return false;
            }
            // Adding 0.5 rounds to the nearest microsecond: 12.3456 ms is 12345.6 and becomes
            // 12346.
            options.delay = std::chrono::microseconds(static_cast<long long>(milliseconds * 1000 + 0.5));
        } else if (arg == "--buffer-kib") {
            if (!parseCount(value, count) || count == 0 || count > 1024 * 1024) {
                std::fprintf(stderr, "ravelkin-delay-proxy: --buffer-kib takes 1 to 1048576, got %s\n", value);
                return false;
            }
            options.bufferBytes = static_cast<std::size_t>(count) * 1024;
        } else if (arg == "--max-connections") {
            if (!parseCount(value, count) || count == 0 || count > 100000) {
                std::fprintf(stderr, "ravelkin-delay-proxy: --max-connections takes 1 to 100000, got %s\n", value);
                return false;
            }
            options.maxConnections = static_cast<std::size_t>(count);
        } else {
            std::fprintf(stderr, "ravelkin-delay-proxy: unknown argument: %s (see --help)\n", arg.c_str());
            return false;
        }
    }
    if (options.targetHost.empty()) {
        std::fputs("ravelkin-delay-proxy: --target HOST:PORT is required (see --help)\n", stderr);
        return false;
    }
    return true;
}

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice, the second time perhaps hitting a descriptor that has since been reused.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Closes the old descriptor before taking the new one, so it must not be called with the
    // descriptor already held: that one would be closed and then kept.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Bytes that arrived at one moment, and the moment they may leave. Empty bytes stand for
// the end of the stream.
struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    // A send may take just part of a chunk; this is where the next one resumes.
    std::size_t sentBytes = 0;
};

// One direction of a connection: read from one socket, written to the other.
struct Direction {
    // Due times do not decrease from front to back, so looking at the front is enough to know when
    // the next bytes may leave.
    std::deque<Chunk> queue;
    // Bytes queued and not yet sent. It is compared with bufferBytes to decide whether to read on;
    // an end-of-stream marker adds nothing to it.
    std::size_t queuedBytes = 0;
    bool endRead = false;   // the sender's end of stream arrived (and is queued)
    bool endSent = false;   // ... and was passed on (shutdown for writing)
    // The last flush met a full socket buffer. While set, the direction waits for EPOLLOUT and
    // sets no timer.
    bool writeBlocked = false;
    unsigned long long forwardedBytes = 0;
};

struct Connection;

// What an epoll event points at: one socket of a connection.
struct Endpoint {
    // Points back to the object that contains this endpoint, which therefore has to stay at one
    // address for as long as epoll may report it.
    Connection* connection;
    bool isClient;
};

// State of one proxied client. Its endpoints hold its own address and epoll holds theirs, so it
// lives on the heap and cannot be copied or moved. The event handlers do not delete it: they set
// failed, and the sweep at the end of each pass in run() does the removal.
struct Connection {
    UniqueFd client;
    UniqueFd server;
    bool connected = false;
    bool failed = false;
    Clock::time_point acceptedAt;
    Direction up;    // client to server
    Direction down;  // server to client
    Endpoint clientEnd{this, true};
    Endpoint serverEnd{this, false};
    // What each socket waits for in the epoll set; a socket that waits for nothing
    // is taken out, or its end of stream would wake the loop again and again.
    std::uint32_t clientEvents = 0;
    std::uint32_t serverEvents = 0;
    // Tells whether the socket is in the epoll set at the moment, which decides between adding and
    // modifying; clientEvents alone could not show that.
    bool clientRegistered = false;
    bool serverRegistered = false;
};

// Runs all connections on one thread. open() must succeed before run(). Each pass of run() waits
// for an event or the earliest due time, lets the handlers accept, connect and read into queues,
// then sweeps over all connections to write what is due, drop the finished ones and renew what
// epoll watches.
class DelayProxy {
public:
    explicit DelayProxy(const Options& options) : options_(options) {}

    // Sets up the listening socket, the target's address and the signals; says why not.
    bool open();
    // Forwards until SIGTERM or SIGINT; returns the exit status.
    int run();
    // Holds the real port once open() has succeeded, also when port 0 was asked for; before that
    // it is 0.
    int listenPort() const { return boundPort_; }

private:
    void acceptAll();
    void startConnect(Connection& connection);
    void handleEvent(Endpoint& end, std::uint32_t events);
    void readInto(Connection& connection, int fromFd, Direction& direction, bool fromClient);
    void flush(Connection& connection, int toFd, Direction& direction, Clock::time_point now);
    void setInterest(int fd, Endpoint& end, std::uint32_t wanted, std::uint32_t& current, bool& registered);
    void updateInterest(Connection& connection);
    bool finished(const Connection& connection) const;
    Clock::time_point nextDue(const Connection& connection) const;

    Options options_;
    UniqueFd epoll_;
    UniqueFd listener_;
    UniqueFd signals_;
    int boundPort_ = 0;
    // Resolved once in open() and used for every connection, so a later change of the name's
    // address goes unnoticed.
    sockaddr_storage target_{};
    socklen_t targetLength_ = 0;
    std::list<std::unique_ptr<Connection>> connections_;
    unsigned long long accepted_ = 0;
    unsigned long long refused_ = 0;
    // Totals of connections already removed; run() adds the live ones just before it prints.
    unsigned long long upBytes_ = 0;
    unsigned long long downBytes_ = 0;
};

void setNoDelay(int fd) {
    // Bytes leave when they are due, not when Nagle's algorithm lets them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool DelayProxy::open() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(options_.targetHost.c_str(), options_.targetPort.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        std::fprintf(stderr, "ravelkin-delay-proxy: cannot resolve %s:%s: %s\n", options_.targetHost.c_str(),
                     options_.targetPort.c_str(), ::gai_strerror(status));
        return false;
    }
    // The first address found is the one used; the others in the list are not tried if it does not
    // answer.
    std::memcpy(&target_, found->ai_addr, found->ai_addrlen);
    targetLength_ = found->ai_addrlen;
    ::freeaddrinfo(found);

    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0) {
        std::perror("ravelkin-delay-proxy: socket");
        return false;
    }
    // Allows a restart on the same port while old connections of an earlier run still sit in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(options_.listenPort));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "ravelkin-delay-proxy: cannot listen on 127.0.0.1:%d: %s\n", options_.listenPort,
                     std::strerror(errno));
        return false;
    }
    if (::listen(listener_.get(), 512) != 0) {
        std::perror("ravelkin-delay-proxy: listen");
        return false;
    }
    // With port 0 the kernel picked the port during bind, so the address has to be read back to
    // learn it.
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_ = ntohs(address.sin_port);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // The signals must be blocked for signalfd to receive them; otherwise their default action
    // would end the process before the totals are printed.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_.reset(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    ::signal(SIGPIPE, SIG_IGN);

    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0 || signals_.get() < 0) {
        std::perror("ravelkin-delay-proxy: epoll or signalfd");
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // The data pointer tells run() what woke it: null is the listener, the address of signals_ is
    // a signal, and everything else is taken for an Endpoint. A new kind of descriptor needs a tag
    // of its own.
    event.data.ptr = nullptr;  // the listener
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event);
    event.data.ptr = &signals_;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &event);
    return true;
}

// Accepts until the queue of waiting clients is empty, which the non-blocking listener reports as
// EAGAIN. A client that gave up before being accepted (ECONNABORTED) is passed over.
void DelayProxy::acceptAll() {
    for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::fprintf(stderr, "ravelkin-delay-proxy: accept: %s\n", std::strerror(errno));
            }
            return;
        }
        // The kernel has already completed the handshake, so a refused client sees its connection
        // open and then close at once.
        if (connections_.size() >= options_.maxConnections) {
            ::close(fd);
            ++refused_;
            continue;
        }
        ++accepted_;
        auto connection = std::make_unique<Connection>();
        connection->client.reset(fd);
        connection->acceptedAt = Clock::now();
        setNoDelay(fd);
        // Taken before the pointer moves into the list; the object itself stays where it is, so
        // the reference remains valid.
        Connection& added = *connection;
        connections_.push_back(std::move(connection));
        startConnect(added);
        // Registers both sockets. If the connect has failed already, this does nothing and the
        // sweep of the same pass removes the connection.
        updateInterest(added);
    }
}

void DelayProxy::startConnect(Connection& connection) {
    const int fd = ::socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "ravelkin-delay-proxy: socket: %s\n", std::strerror(errno));
        connection.failed = true;
        return;
    }
    connection.server.reset(fd);
    setNoDelay(fd);
    // A non-blocking connect has three outcomes: done at once, in progress (connected stays false
    // until handleEvent sees the socket become writable), or failed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), targetLength_) == 0) {
        connection.connected = true;
    } else if (errno != EINPROGRESS) {
        std::fprintf(stderr, "ravelkin-delay-proxy: connect to %s:%s: %s\n", options_.targetHost.c_str(),
                     options_.targetPort.c_str(), std::strerror(errno));
        connection.failed = true;
        return;
    }
}

// Reads until the socket is empty, the stream ends or the queue is full. Each recv becomes one
// chunk with its own time to leave; nothing is written here.
void DelayProxy::readInto(Connection& connection, int fromFd, Direction& direction, bool fromClient) {
    char buffer[READ_CHUNK_BYTES];
    while (!direction.endRead && direction.queuedBytes < options_.bufferBytes) {
        // Asking for no more than the free room keeps the bound exact: with 1000000 of 1048576
        // bytes queued, at most 48576 are read. Room is at least 1 here, so a result of 0 can only
        // mean the end of the stream.
        const std::size_t room = std::min(sizeof buffer, options_.bufferBytes - direction.queuedBytes);
        const ssize_t got = ::recv(fromFd, buffer, room, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                connection.failed = true;  // a reset: the connection ends at once
            }
            return;
        }
        const Clock::time_point now = Clock::now();
        // With a delay of 25 ms, client bytes read 3 ms after the accept count as sent at 50 ms
        // and leave at 75 ms; bytes read at 60 ms leave at 85 ms. Bytes from the server just get
        // the 25 ms.
        Clock::time_point leaves = now;
        if (fromClient && options_.handshakeDelay) {
            // The client could send only once the handshake's round trip was over.
            leaves = std::max(leaves, connection.acceptedAt + 2 * options_.delay);
        }
        leaves += options_.delay;
        // Order holds: a later chunk never leaves before an earlier one.
        if (!direction.queue.empty()) {
            leaves = std::max(leaves, direction.queue.back().due);
        }
        Chunk chunk;
        chunk.due = leaves;
        // The chunk stays empty and is queued as the marker, behind all data already read. Setting
        // endRead ends this loop and stops further reading of the socket.
        if (got == 0) {
            direction.endRead = true;
        } else {
            chunk.bytes.assign(buffer, buffer + got);
            direction.queuedBytes += static_cast<std::size_t>(got);
        }
        direction.queue.push_back(std::move(chunk));
    }
}

// Writes the chunks whose time has come, oldest first, and stops at the first one not yet due or
// when the socket takes no more.
void DelayProxy::flush(Connection& connection, int toFd, Direction& direction, Clock::time_point now) {
    // Cleared on entry and set again only if a send would block, so afterwards it describes the
    // present state for nextDue and updateInterest.
    direction.writeBlocked = false;
    while (!direction.queue.empty() && direction.queue.front().due <= now) {
        Chunk& chunk = direction.queue.front();
        // Closes just the writing half, so the opposite direction can go on carrying data. The
        // marker is the last chunk of its queue, because reading stops once it has been added.
        if (chunk.bytes.empty()) {
            ::shutdown(toFd, SHUT_WR);
            direction.endSent = true;
            direction.queue.pop_front();
            continue;
        }
        const ssize_t sent = ::send(toFd, chunk.bytes.data() + chunk.sentBytes, chunk.bytes.size() - chunk.sentBytes,
                                    MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The rest of the chunk keeps its place at the front; EPOLLOUT brings the loop
                // back when there is room again.
                direction.writeBlocked = true;
            } else {
                connection.failed = true;
            }
            return;
        }
        chunk.sentBytes += static_cast<std::size_t>(sent);
        // Lowering the count as bytes go out is what lets updateInterest start reading the sender
        // again.
        direction.queuedBytes -= static_cast<std::size_t>(sent);
        direction.forwardedBytes += static_cast<unsigned long long>(sent);
        if (chunk.sentBytes == chunk.bytes.size()) {
            direction.queue.pop_front();
        }
    }
}

// Brings one socket's epoll registration in line with wanted, and skips the system call when
// nothing has changed. current and registered are the connection's own record, so they must be
// updated nowhere else.
void DelayProxy::setInterest(int fd, Endpoint& end, std::uint32_t wanted, std::uint32_t& current,
                             bool& registered) {
    if (registered && wanted == current) {
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = &end;
    // An empty event mask would not silence the socket, since epoll reports EPOLLHUP and EPOLLERR
    // regardless; it has to be removed from the set.
    if (wanted == 0) {
        if (registered) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, &event);
            registered = false;
        }
    } else {
        ::epoll_ctl(epoll_.get(), registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
        registered = true;
    }
    current = wanted;
}

// Works out from the connection's state what each socket should wait for. It has to run after
// reading, writing or connecting has changed that state, or a direction could stall or wake the
// loop for nothing.
void DelayProxy::updateInterest(Connection& connection) {
    // A failed connection may have no server socket at all, and the sweep is about to remove it
    // anyway.
    if (connection.failed) {
        return;
    }
    std::uint32_t clientEvents = 0;
    std::uint32_t serverEvents = 0;
    // This is the back-pressure: with a full queue the socket is left unread, its receive buffer
    // fills, and TCP slows the sender down.
    if (!connection.up.endRead && connection.up.queuedBytes < options_.bufferBytes) {
        clientEvents |= EPOLLIN;
    }
    if (connection.down.writeBlocked) {
        clientEvents |= EPOLLOUT;
    }
    if (!connection.connected) {
        serverEvents |= EPOLLOUT;  // the connect's completion
    } else {
        if (!connection.down.endRead && connection.down.queuedBytes < options_.bufferBytes) {
            serverEvents |= EPOLLIN;
        }
        if (connection.up.writeBlocked) {
            serverEvents |= EPOLLOUT;
        }
    }
    setInterest(connection.client.get(), connection.clientEnd, clientEvents, connection.clientEvents,
                connection.clientRegistered);
    setInterest(connection.server.get(), connection.serverEnd, serverEvents, connection.serverEvents,
                connection.serverRegistered);
}

void DelayProxy::handleEvent(Endpoint& end, std::uint32_t events) {
    Connection& connection = *end.connection;
    // One batch may hold events for both sockets of a connection, and the first may have marked it
    // failed. The object still exists, because connections are erased only after the whole batch.
    if (connection.failed) {
        return;
    }
    if (!end.isClient && !connection.connected) {
        // The socket becomes writable whether the connect succeeded or failed; SO_ERROR tells
        // which.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection.server.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            std::fprintf(stderr, "ravelkin-delay-proxy: connect to %s:%s: %s\n", options_.targetHost.c_str(),
                         options_.targetPort.c_str(), std::strerror(error));
            connection.failed = true;
            return;
        }
        connection.connected = true;
        // Client bytes queued in the meantime need no special step: the sweep of this pass sends
        // what is due and switches the server socket to reading.
        return;
    }
    // Hang-ups and errors go through recv as well, which returns the remaining data, the end of
    // the stream or the error. EPOLLOUT needs no branch, since waking the loop is enough: the
    // sweep flushes every live connection.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (end.isClient) {
            readInto(connection, connection.client.get(), connection.up, true);
        } else {
            readInto(connection, connection.server.get(), connection.down, false);
        }
    }
}

bool DelayProxy::finished(const Connection& connection) const {
    // An end marker is passed on after all data before it, so both flags together mean that
    // nothing is left in either queue.
    return connection.failed || (connection.up.endSent && connection.down.endSent);
}

// Gives the earliest moment at which the clock alone makes work for this connection, or max() if
// none does.
Clock::time_point DelayProxy::nextDue(const Connection& connection) const {
    Clock::time_point next = Clock::time_point::max();
    // A blocked direction waits for EPOLLOUT, not for the clock; one not yet
    // connected waits for the connect.
    if (connection.connected && !connection.up.writeBlocked && !connection.up.queue.empty()) {
        next = std::min(next, connection.up.queue.front().due);
    }
    if (!connection.down.writeBlocked && !connection.down.queue.empty()) {
        next = std::min(next, connection.down.queue.front().due);
    }
    return next;
}

int DelayProxy::run() {
    std::vector<epoll_event> events(256);
    for (;;) {
        // The wait is recomputed on every pass, since the events and writes of the last one may
        // have changed any queue's front. If no connection has a due time, wait stays null and the
        // call blocks until an event comes.
        Clock::time_point next = Clock::time_point::max();
        for (const auto& connection : connections_) {
            next = std::min(next, nextDue(*connection));
        }
        timespec timeout{};
        timespec* wait = nullptr;
        if (next != Clock::time_point::max()) {
            // A moment already past becomes a timeout of zero, so the call returns at once instead
            // of being given a negative time.
            const auto left = std::max(Clock::duration::zero(), next - Clock::now());
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
            wait = &timeout;
        }
        // Takes a timespec, where epoll_wait would round the delay to whole milliseconds. If more
        // than 256 events are ready, the rest are reported by the next call.
        const int count = ::epoll_pwait2(epoll_.get(), events.data(), static_cast<int>(events.size()), wait, nullptr);
        // After EINTR count is -1, so the event loop is skipped and the sweep still runs.
        if (count < 0 && errno != EINTR) {
            std::perror("ravelkin-delay-proxy: epoll_pwait2");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            void* what = events[i].data.ptr;
            if (what == nullptr) {
                acceptAll();
            } else if (what == &signals_) {
                // Live connections are not in the totals yet, so their counts are added here.
                // Returning then drops whatever is still queued.
                for (const auto& connection : connections_) {
                    upBytes_ += connection->up.forwardedBytes;
                    downBytes_ += connection->down.forwardedBytes;
                }
                std::fprintf(stderr,
                             "ravelkin-delay-proxy: %llu connections (%llu refused), %llu bytes to the target, "
                             "%llu bytes back\n",
                             accepted_, refused_, upBytes_, downBytes_);
                return 0;
            } else {
                handleEvent(*static_cast<Endpoint*>(what), events[i].events);
            }
        }
        // Taken after the reads, so with a delay of 0 the bytes queued in this pass are already
        // due and leave in the same sweep.
        const Clock::time_point now = Clock::now();
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection& connection = **it;
            if (!connection.failed) {
                // Until the connect has completed, the client's bytes stay queued, even past their
                // due time.
                if (connection.connected) {
                    flush(connection, connection.server.get(), connection.up, now);
                }
                flush(connection, connection.client.get(), connection.down, now);
            }
            // A failed connection goes at once together with its unsent bytes; an orderly one
            // stays until both ends of stream have been passed on.
            if (finished(connection)) {
                upBytes_ += connection.up.forwardedBytes;
                downBytes_ += connection.down.forwardedBytes;
                // Closing the sockets removes them from the epoll set.
                it = connections_.erase(it);
                continue;
            }
            updateInterest(connection);
            ++it;
        }
    }
}

}  // namespace

// Exits with 2 for unusable arguments and 1 when set-up or the event wait fails; help and a stop
// by signal give 0.
int main(int argc, char** argv) {
    Options options;
    bool helpOnly = false;
    if (!parseOptions(argc, argv, options, helpOnly)) {
        return 2;
    }
    if (helpOnly) {
        printUsage(stdout);
        return 0;
    }
    DelayProxy proxy(options);
    if (!proxy.open()) {
        return 1;
    }
    std::printf("127.0.0.1:%d\n", proxy.listenPort());
    // Output to a pipe or file is held in a buffer, so without the flush a script waiting for the
    // address would not see it while the proxy runs.
    std::fflush(stdout);
    return proxy.run();
}
