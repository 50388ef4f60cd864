// libmicrohttpd parses the requests and keeps the bounds (its own connection limits, timeout
// and per-connection memory pool); this file only answers what it hands over. Its one polling
// thread uses epoll, so a thousand connections cost no thread each and no select() limit.

#include "vlxsim/cli/metrics/MetricsServer.h"

#include <microhttpd.h>
#include <unistd.h>

#include <cstring>

#include "vlxsim/cli/metrics/Exposition.h"

namespace vlxsim::cli {

struct MetricsRequest {
    static MHD_Result Answer(void* server, MHD_Connection* connection, const char* url,
                             const char* method, const char* /*version*/,
                             const char* /*uploadData*/, size_t* uploadSize, void** state) {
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
};

std::unique_ptr<MetricsServer> MetricsServer::Start(int listener, Render render,
                                                    const MetricsLimits& limits,
                                                    std::string* error) {
    std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(render)));
    server->m_daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &MetricsRequest::Answer, server.get(),
        MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.connectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.silentSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(limits.requestBytes), MHD_OPTION_END);
    if (server->m_daemon == nullptr) {
        close(listener);
        *error = "cannot start the metrics server";
        return nullptr;
    }
    return server;
}

MetricsServer::~MetricsServer() {
    MHD_stop_daemon(m_daemon);  // closes the listening socket and every connection
}

}  // namespace vlxsim::cli
