// The development server over real sockets on 127.0.0.1: GET, HEAD, ranges, refused paths, log
// lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "serve/file_server.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Runs an UpdateServer on its own thread for each ServeTest case and talks to it through plain
// sockets, so the checks see the bytes that really cross the connection. The fixture fills a
// temporary root, binds a port and starts run(); a test passes server.port() to exchange(), which
// sends one request and splits the answer into a Reply. Log lines are collected in a vector
// guarded by logMutex, because the callback and the test body may be on different threads. The
// server must be bound before its thread starts, and stopped before that thread is joined.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        // The leading line break ties the match to the start of a header line, so "Range" is not
        // found inside "Content-Range". The match is case-sensitive.
        std::string key = "\r\n" + name + ": ";
        std::size_t at = head.find(key);
        // An absent header and an empty one both give "", which is what the tests compare with
        // when a header must not be sent.
        if (at == std::string::npos) {
            return "";
        }
        at += key.size();
        // The last header has no line break after it, because exchange() cuts the head at the
        // blank line. The count is then huge and substr() stops at the end of the string.
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// One raw HTTP/1.1 exchange (the path is sent exactly as given), bounded by a timeout.
Reply exchange(int port, const std::string& method, const std::string& target,
               const std::string& extraHeaders = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // ADD_FAILURE lets the function go on to return a value, which a fatal ASSERT does not.
        // The caller gets status 0, so its own checks fail too.
        ADD_FAILURE() << "cannot connect";
        return reply;
    }
    // extraHeaders must hold whole lines, each ending in \r\n. "Connection: close" matters because
    // the loop below reads until the server closes.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          extraHeaders + "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
    // would end the whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string raw;
    char buffer[65536];
    for (;;) {
        // The 10 seconds limit each wait for data, not the whole exchange; every piece received
        // starts them again.
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) != 1) {
            ADD_FAILURE() << "timeout";
            break;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // The end of the reply is the end of the connection, not Content-Length, so surplus bytes
        // after the announced length would show up in the body.
        if (got <= 0) {
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::size_t split = raw.find("\r\n\r\n");
    // A status line such as "HTTP/1.1 206" needs 12 characters: the code starts at offset 9 and
    // has three digits.
    if (split == std::string::npos || raw.size() < 12) {
        ADD_FAILURE() << "no response: " << raw;
        return reply;
    }
    reply.head = raw.substr(0, split);
    reply.body = raw.substr(split + 4);
    reply.status = std::stoi(raw.substr(9, 3));
    return reply;
}

// Members are destroyed in reverse order, so the server goes before the log and the mutex that its
// callback uses.
class ServeTest : public ::testing::Test {
  protected:
    TempFolder scratch{TempFolder::STAY_OUT};
    fs::path root = scratch.file("root");
    std::mutex logMutex;
    std::vector<std::string> log;
    UpdateServer server{[this](const std::string& line) {
        std::lock_guard lock(logMutex);
        log.push_back(line);
    }};
    std::thread runner;
    std::string content;

    void SetUp() override {
        fs::create_directories(root / "data");
        // At 300000 bytes the file is larger than the buffer of exchange() and needs several
        // reads. The letters make a wrong offset visible: byte 100 is 'w', as 100 % 26 is 22.
        for (int i = 0; i < 300000; ++i) {
            content += static_cast<char>('a' + i % 26);
        }
        write(root / "data/file.bin", content);
        write(root / "update.dat", "data/file.bin,1,2,3\n");
        write(scratch.file("secret.txt"), "outside");
        // Two links lead out of the root, one to a file and one to a folder. The third has a
        // relative target, resolved from the link's own folder, and stays inside.
        fs::create_symlink(scratch.file("secret.txt"), root / "escape.txt");
        fs::create_symlink(scratch.path(), root / "escape-dir");
        fs::create_symlink("data/file.bin", root / "inside-link.bin");
        std::string error;
        // Port 0 lets the system pick a free port, which server.port() then reports. If this
        // fails, the test body is skipped but TearDown() still runs, with no thread to join.
        ASSERT_TRUE(server.bind(root.string(), "127.0.0.1", 0, error)) << error;
        runner = std::thread([this] { server.run(); });
    }
    void TearDown() override {
        server.stop();
        if (runner.joinable()) {
            runner.join();
        }
    }
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // logging.
    std::vector<std::string> logLines() {
        std::lock_guard lock(logMutex);
        return log;
    }
};

TEST_F(ServeTest, GetServesTheBytesExactly) {
    // The client offers compression, yet the body must arrive unencoded and with the file's own
    // length.
    Reply reply = exchange(server.port(), "GET", "/updates/data/file.bin",
                           "Accept-Encoding: gzip, deflate, br\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(reply.header("Content-Encoding"), "");
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");

    Reply manifest =
        exchange(server.port(), "GET", "/updates/update.dat", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(manifest.body, "data/file.bin,1,2,3\n");
    EXPECT_EQ(manifest.header("Cache-Control"), "no-cache");
    EXPECT_EQ(manifest.header("Content-Encoding"), "");
}

TEST_F(ServeTest, HeadGivesTheLengthWithoutABody) {
    Reply reply = exchange(server.port(), "HEAD", "/updates/data/file.bin");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(reply.body, "");
}

TEST_F(ServeTest, RangesGiveThePartAsked) {
    struct Case {
        std::string range;
        std::size_t from;
        std::size_t length;
    };
    // Both ends of a range count, so 100-199 is 100 bytes. "-5" means the last five, from 299995,
    // and an end past the file is cut to 299999, which leaves 100000 bytes from 200000.
    for (const Case& c : {Case{"bytes=0-0", 0, 1}, Case{"bytes=100-199", 100, 100},
                          Case{"bytes=299990-", 299990, 10}, Case{"bytes=-5", 299995, 5},
                          Case{"bytes=200000-400000", 200000, 100000}}) {
        Reply reply =
            exchange(server.port(), "GET", "/updates/data/file.bin", "Range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, 206) << c.range;
        EXPECT_EQ(reply.body, content.substr(c.from, c.length)) << c.range;
        EXPECT_EQ(reply.header("Content-Range"), "bytes " + std::to_string(c.from) + "-" +
                                                     std::to_string(c.from + c.length - 1) + "/" +
                                                     std::to_string(content.size()))
            << c.range;
    }
    // A start beyond the end cannot be met: the answer is 416, with the file's size in place of a
    // range.
    Reply beyond =
        exchange(server.port(), "GET", "/updates/data/file.bin", "Range: bytes=400000-\r\n");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */300000");
    Reply several =
        exchange(server.port(), "GET", "/updates/data/file.bin", "Range: bytes=0-1,5-6\r\n");
    EXPECT_EQ(several.status, 200) << "several ranges: the whole file";
    EXPECT_EQ(several.body, content);
    // A range this server does not understand is ignored: the whole file.
    for (const char* range : {"items=0-5", "bytes=abc", "bytes=9-3", "bytes 0-5"}) {
        Reply ignored = exchange(server.port(), "GET", "/updates/data/file.bin",
                                 std::string("Range: ") + range + "\r\n");
        EXPECT_EQ(ignored.status, 200) << range;
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 letters.
        EXPECT_TRUE(ignored.body == content) << range << ": " << ignored.body.size() << " bytes";
        EXPECT_EQ(ignored.header("Content-Range"), "") << range;
    }
}

TEST_F(ServeTest, IfRangeResumesOnlyTheSameVersion) {
    Reply first = exchange(server.port(), "GET", "/updates/data/file.bin");
    const std::string tag = first.header("ETag");
    // A strong tag is required: quotes at both ends, something between them and no W/ prefix.
    ASSERT_EQ(tag.size() > 2 && tag.front() == '"' && tag.back() == '"', true) << tag;
    EXPECT_EQ(exchange(server.port(), "HEAD", "/updates/data/file.bin").header("ETag"), tag);

    Reply same = exchange(server.port(), "GET", "/updates/data/file.bin",
                          "Range: bytes=1000-\r\nIf-Range: " + tag + "\r\n");
    EXPECT_EQ(same.status, 206);
    EXPECT_TRUE(same.body == content.substr(1000));

    // The file is replaced (as the publisher does, by a rename): the old tag no longer matches.
    std::string changed = content;
    // The size stays the same and the changed byte lies before offset 1000, so only a full reply
    // can show it.
    changed[5] = '#';
    write(root / "data/file.bin.new", changed);
    fs::rename(root / "data/file.bin.new", root / "data/file.bin");
    // The old tag, its weak form and a date must each lead to the whole new file, never to a part
    // that would be joined to old bytes.
    for (const std::string& validator :
         {tag, std::string("W/") + tag, std::string("Sat, 19 Dec 2026 10:00:00 GMT")}) {
        Reply other = exchange(server.port(), "GET", "/updates/data/file.bin",
                               "Range: bytes=1000-\r\nIf-Range: " + validator + "\r\n");
        EXPECT_EQ(other.status, 200) << validator;
        EXPECT_TRUE(other.body == changed) << validator;
        EXPECT_NE(other.header("ETag"), tag);
    }
}

TEST_F(ServeTest, ThePublishersStateIsNotServed) {
    fs::create_directories(root / ".ravelkin-publish/staging");
    write(root / ".ravelkin-publish/state", "publisher state");
    write(root / ".ravelkin-publish/staging/x.bin", "staged stream");
    fs::create_symlink(".ravelkin-publish/state", root / "state-link");
    // The same folder is reached directly, with an encoded dot, through "..", and by a link that
    // itself lies inside the root.
    for (const char* target :
         {"/updates/.ravelkin-publish/state", "/updates/.ravelkin-publish/staging/x.bin",
          "/updates/.ravelkin-publish", "/updates/.ravelkin-publish/",
          "/updates/%2eravelkin-publish/state", "/updates/data/../.ravelkin-publish/state",
          "/updates/state-link"}) {
        Reply reply = exchange(server.port(), "GET", target);
        EXPECT_TRUE(reply.status == 404 || reply.status == 403) << target << ": " << reply.status;
        EXPECT_EQ(reply.body.find("state"), std::string::npos) << target;
        EXPECT_EQ(reply.body.find("staged"), std::string::npos) << target;
    }
    EXPECT_EQ(exchange(server.port(), "GET", "/updates/.ravelkin-publish/state").status, 404);
    // A name that merely starts alike is an ordinary file.
    write(root / ".ravelkin-publisher.txt", "mine");
    EXPECT_EQ(exchange(server.port(), "GET", "/updates/.ravelkin-publisher.txt").body, "mine");
}

TEST_F(ServeTest, PathsOutsideTheRootAreRefused) {
    struct Case {
        const char* target;
        int status;
    };
    // %2e, %2f and %5c decode to a dot, a slash and a backslash, so these names climb out only
    // once decoded. Leaving the root or holding a zero byte gives 403; folders, missing files and
    // paths not under /updates/ give 404.
    for (const Case& c : {
             Case{"/updates/../secret.txt", 403},
             Case{"/updates/data/../../secret.txt", 403},
             Case{"/updates/%2e%2e/secret.txt", 403},
             Case{"/updates/..%2fsecret.txt", 403},
             Case{"/updates/data/..%5c..%5csecret.txt", 403},
             Case{"/updates/escape.txt", 403},
             Case{"/updates/escape-dir/secret.txt", 403},
             Case{"/updates/data%00/file.bin", 403},
             Case{"/updates/data", 404},
             Case{"/updates/", 404},
             Case{"/updates/missing.bin", 404},
             Case{"/secret.txt", 404},
             Case{"/root/data/file.bin", 404},
         }) {
        Reply reply = exchange(server.port(), "GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body.find("outside"), std::string::npos) << c.target;
    }
    Reply inside = exchange(server.port(), "GET", "/updates/inside-link.bin");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, content);
}

TEST_F(ServeTest, OneLogLinePerRequest) {
    exchange(server.port(), "GET", "/updates/data/file.bin");
    exchange(server.port(), "GET", "/updates/data/file.bin", "Range: bytes=10-19\r\n");
    exchange(server.port(), "HEAD", "/updates/update.dat");
    exchange(server.port(), "GET", "/updates/nothing");
    exchange(server.port(), "GET", "/updates/a%20b%0A%1B");  // one line, its fields apart
    // The last field counts body bytes sent: 10 for the range 10-19, and 0 for HEAD although the
    // file has 20. Decoded spaces and control bytes are written as \x escapes, so a name cannot
    // split a field or a line.
    std::vector<std::string> expected = {
        "GET /updates/data/file.bin 200 " + std::to_string(content.size()),
        "GET /updates/data/file.bin 206 10",
        "HEAD /updates/update.dat 200 0",
        "GET /updates/nothing 404 4",
        "GET /updates/a\\x20b\\x0A\\x1B 404 4",
    };
    // There is no wait after the last exchange, so the server has to log a request before it
    // closes the connection.
    EXPECT_EQ(logLines(), expected);
}

// Clients that send their request head one byte a second hold a connection
// each for hours; the server must still answer everyone else.
TEST_F(ServeTest, SlowClientsDoNotStarveANormalOne) {
    constexpr int SLOW_CLIENTS = 500;
    std::vector<int> slow;
    for (int i = 0; i < SLOW_CLIENTS; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        slow.push_back(fd);
    }
    // Some connections may fail, but at least 450 must be open for the load to count.
    EXPECT_GE(slow.size(), static_cast<std::size_t>(SLOW_CLIENTS * 9 / 10));
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        // There is no blank line at the end, so even when the index wraps round to the start the
        // request head is never complete.
        const std::string head = "GET /updates/data/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t at = 0; !done.load(); at = (at + 1) % head.size()) {
            // MSG_DONTWAIT keeps one full socket from holding up the others. The result is
            // ignored, since the server may already have dropped that client.
            for (int fd : slow) {
                ::send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            // The second is slept in steps of 50 ms, so the thread soon notices done.
            for (int waited = 0; waited < 1000 && !done.load(); waited += 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    // Every slow client has been taken in and started its head.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int round = 0; round < 3; ++round) {
        Reply reply = exchange(server.port(), "GET", "/updates/update.dat");
        // Non-fatal checks only while trickler runs: leaving the test early would destroy a
        // joinable thread and end the program.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "data/file.bin,1,2,3\n");
    }
    // The thread must have ended before the sockets are closed, because it still sends to the
    // descriptors in slow.
    done.store(true);
    trickler.join();
    for (int fd : slow) {
        ::close(fd);
    }
}

TEST(ServeBind, MissingRootIsAnError) {
    UpdateServer server([](const std::string&) {});
    std::string error;
    // run() is never called here: bind() itself has to fail and name the missing folder in its
    // error.
    EXPECT_FALSE(server.bind("/nonexistent/ravelkin", "127.0.0.1", 0, error));
    EXPECT_NE(error.find("/nonexistent/ravelkin"), std::string::npos);
}

}  // namespace
