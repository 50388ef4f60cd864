// libmicrohttpd parses the requests and keeps some bounds (the silence timeout and the
// per-connection memory pool); this file answers what it hands over, and keeps with a
// RequestClock those it lacks: the time to a whole request, and the places, in all and for each
// address, given to a newcomer at once, in place of a connection that only waits when there is
// none free, or refused at once rather than left, with every scrape behind it, in the listen
// backlog. Its one polling thread uses epoll, so a thousand connections cost no thread each and
// no select() limit.

#include "vlxsim/cli/metrics/MetricsServer.h"

#include <microhttpd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "vlxsim/cli/metrics/Exposition.h"

namespace vlxsim::cli {

struct MetricsRequest {
    static MHD_Result Answer(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char* /*version*/,
                             const char* /*uploadData*/, size_t* uploadSize, void** state) {
        // Called first once the request line and headers are whole: its time is kept no more.
        static_cast<MetricsServer*>(server)->m_clock.RequestRead(connection);
        // Any other method is answered at once, and its connection closed, with what it may
        // have sent unread.
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
            return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                        "only GET is served\n", true);
        }
        // A GET is answered at its second call, once the whole request has been read, so that
        // the connection can be kept for the next scrape. A GET with a body is no scrape: its
        // connection is closed, before more of the body is read.
        static char seen;
        if (*state == nullptr) {
            *state = &seen;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0;
            return MHD_NO;
        }
        if (std::strcmp(url, "/metrics") == 0) {
            const std::string text = static_cast<MetricsServer*>(server)->m_render();
            return Send(connection, MHD_HTTP_OK, kExpositionContentType, text, false);
        }
        if (std::strcmp(url, "/healthz") == 0) {
            return Send(connection, MHD_HTTP_OK, "text/plain; charset=utf-8", "ok", false);
        }
        return Send(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                    "no such page: there are /metrics and /healthz\n", false);
    }

    static MHD_Result Send(MHD_Connection* connection, unsigned status, const char* type,
                           const std::string& body, bool getOnly) {
        MHD_Response* response = MHD_create_response_from_buffer(
            body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) {
            return MHD_NO;  // the connection is closed
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        if (getOnly) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
        }
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    // Beyond the bounds, a connection takes the place of one that only waits, or is closed as
    // soon as it is accepted. (libmicrohttpd's own total, higher by the connections being let
    // go, is never reached: at it, it would stop accepting.)
    static MHD_Result Admit(void* server, const sockaddr* address, socklen_t /*length*/) {
        MetricsServer& self = *static_cast<MetricsServer*>(server);
        return self.m_clock.Admit(address, self.m_limits.connections,
                                  self.m_limits.connectionsPerAddress)
                   ? MHD_YES
                   : MHD_NO;
    }

    // Escapes decoded as usual, except that a path or argument with a NUL among them is left
    // as sent: "/metrics%00.txt" names no page, where the decoded text would stop at the NUL.
    static size_t Unescape(void* /*server*/, MHD_Connection* /*connection*/, char* text) {
        std::string decoded(text);
        const size_t length = MHD_http_unescape(decoded.data());
        if (std::memchr(decoded.data(), '\0', length) != nullptr) {
            return std::strlen(text);
        }
        std::memcpy(text, decoded.data(), length + 1);
        return length;
    }

    static void Notify(void* server, MHD_Connection* connection, void** /*socketContext*/,
                       MHD_ConnectionNotificationCode what) {
        RequestClock& clock = static_cast<MetricsServer*>(server)->m_clock;
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            clock.Opened(connection, info->connect_fd);
        } else {
            clock.Closed(connection);  // libmicrohttpd closes the socket after this
        }
    }

    static void Answered(void* server, MHD_Connection* connection, void** /*state*/,
                         MHD_RequestTerminationCode /*why*/) {
        static_cast<MetricsServer*>(server)->m_clock.RequestAnswered(connection);
    }
};

std::unique_ptr<MetricsServer> MetricsServer::Start(int listener, Render render,
                                                    const MetricsLimits& limits,
                                                    std::string* error) {
    std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(render), limits));
    server->m_daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD, 0, &MetricsRequest::Admit, server.get(),
        &MetricsRequest::Answer, server.get(), MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_NOTIFY_CONNECTION, &MetricsRequest::Notify, server.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &MetricsRequest::Answered, server.get(),
        MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.connections + RequestClock::kMostLettingGo + 1),
        MHD_OPTION_UNESCAPE_CALLBACK, &MetricsRequest::Unescape, server.get(),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.silentSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.requestBytes),
        MHD_OPTION_END);
    if (server->m_daemon == nullptr) {
        close(listener);
        *error = "cannot start the metrics server";
        return nullptr;
    }
    return server;
}

MetricsServer::~MetricsServer() {
    MHD_stop_daemon(m_daemon);  // closes the listening socket and every connection
}  // then the clock's sweeper stops, with no connection left to it

}  // namespace vlxsim::cli
