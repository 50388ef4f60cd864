#pragma once
// A plain HTTP/1.1 client for tests, on raw sockets, so that a test can also send what no
// client should (a request line of any length, a method of any name, half a request) and see
// what the server does. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

struct HttpReply {
    int status = 0;  // 0: no reply (refused, closed or silent)
    std::string headers;
    std::string body;
};

// A socket connected to host:port from the address from ("" for the system's choice); -1
// when it cannot be.
inline int ConnectTcp(const std::string& host, int port, const std::string& from = "") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!from.empty()) {
        inet_pton(AF_INET, from.c_str(), &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t done = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (done <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(done);
    }
    return true;
}

// Everything the peer sends until it closes, or until timeoutMs of silence.
inline std::string ReadUntilClosed(int fd, int timeoutMs = 5000) {
    std::string text;
    char buffer[16384];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0) {
            return text;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

inline HttpReply ParseReply(const std::string& text) {
    HttpReply reply;
    const std::size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || text.size() < 12) {
        return reply;
    }
    reply.status = std::atoi(text.c_str() + 9);
    reply.headers = text.substr(0, end + 2);
    reply.body = text.substr(end + 4);
    return reply;
}

// The value of a header, by its name in the case the server wrote it; "" when absent.
inline std::string HeaderValue(const HttpReply& reply, const std::string& name) {
    const std::size_t at = reply.headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + name.size() + 4;
    return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

// One request, the connection closed after it.
inline HttpReply HttpRequest(const std::string& host, int port, const std::string& method,
                             const std::string& target, const std::string& from = "") {
    const int fd = ConnectTcp(host, port, from);
    if (fd < 0) {
        return {};
    }
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    HttpReply reply;
    if (SendAll(fd, request)) {
        reply = ParseReply(ReadUntilClosed(fd));
    }
    close(fd);
    return reply;
}

inline HttpReply HttpGet(const std::string& host, int port, const std::string& target,
                         const std::string& from = "") {
    return HttpRequest(host, port, "GET", target, from);
}
