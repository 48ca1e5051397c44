// The few socket calls the test server makes, on POSIX sockets or Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>

// Socket handles fit an int on both (Winsock's are small kernel handles).
inline int openTcpSocket() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)) : -1;
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void closeSocket(int socket) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(socket));
#else
    ::close(socket);
#endif
}

// Calls on the socket return at once instead of waiting: the server waits in
// pollSocket, where it sees its own stop. Under Wine a blocking send to a
// client that had closed its end could wait for ever: the reset never ended it.
inline bool makeNonBlocking(int socket) {
#ifdef _WIN32
    u_long on = 1;
    return ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) == 0;
#else
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// A connection from the listening socket, non-blocking as makeNonBlocking makes it; -1 when none.
inline int acceptSocket(int listening) {
#ifdef _WIN32
    const SOCKET accepted = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        return -1;
    }
    const int socket = static_cast<int>(accepted);
    makeNonBlocking(socket);
    return socket;
#else
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
}

// Whether the last failed send or receive only found the socket not ready.
inline bool lastCallWouldBlock() {
#ifdef _WIN32
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// Waits up to milliseconds for events (POLLIN or POLLOUT) on one socket; > 0 when ready.
inline int pollSocket(int socket, short events, int milliseconds) {
#ifdef _WIN32
    WSAPOLLFD waiting{static_cast<SOCKET>(socket), events, 0};
    return ::WSAPoll(&waiting, 1, milliseconds);
#else
    pollfd waiting{socket, events, 0};
    return ::poll(&waiting, 1, milliseconds);
#endif
}

inline long long sendSome(int socket, const char* data, std::size_t length) {
#ifdef _WIN32
    return ::send(static_cast<SOCKET>(socket), data, static_cast<int>(length), 0);
#else
    return ::send(socket, data, length, MSG_NOSIGNAL);
#endif
}

inline long long receiveSome(int socket, char* buffer, std::size_t length) {
#ifdef _WIN32
    return ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(length), 0);
#else
    return ::recv(socket, buffer, length, 0);
#endif
}

// No more bytes from this side; the peer reads the end of the stream.
inline void shutdownSending(int socket) {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
#else
    ::shutdown(socket, SHUT_WR);
#endif
}
