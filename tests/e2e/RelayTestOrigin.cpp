// relay-test-origin: the web server behind the relay in the end-to-end tests and the benchmark.
//   relay-test-origin --port N [--address A] [--tls CERT KEY]
//       listens on A:N (127.0.0.1 by default) until SIGTERM or SIGINT; HTTPS with --tls
// Pages (every answer names the origin's port in X-Origin-Port):
//   /hello        a short text
//   /echo         the request as the origin received it (method, target, headers, then a blank
//                 line and the body for POST and PUT), and the client's port in X-Remote-Port, so
//                 a test can tell connections apart
//   /bytes/N      N bytes of payload
//   /page?other=P a page with a picture from 127.0.0.1:P (/pic.svg) whose script posts its own
//                 address back to /echo and writes the echo into the page (for browsers)
//   /pic.svg      a one-pixel picture

#include "platform/HttpServerLib.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

httplib::Server *TheServer = nullptr;

void Stop(int) {
    if (TheServer)
        TheServer->stop();
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *address = "127.0.0.1";
    const char *cert = nullptr;
    const char *key = nullptr;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--address") == 0)
            address = argv[i + 1];
        else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc)
            cert = argv[i + 1], key = argv[i + 2];
    if (port <= 0) {
        std::fprintf(stderr, "usage: relay-test-origin --port N [--address A] [--tls CERT KEY]\n");
        return 2;
    }
    std::unique_ptr<httplib::Server> served;
    if (cert)
        served = std::make_unique<httplib::SSLServer>(cert, key);
    else
        served = std::make_unique<httplib::Server>();
    httplib::Server &server = *served;
    // Enough workers that the origin never becomes the queue the relay or the peers wait in.
    server.new_task_queue = [] { return new httplib::ThreadPool(96); };
    server.set_keep_alive_max_count(1000000);

    server.Get("/hello", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("hello from origin\n", "text/plain");
    });
    const std::string originPort = std::to_string(port);
    server.set_post_routing_handler(
        [originPort](const httplib::Request &, httplib::Response &res) { res.set_header("X-Origin-Port", originPort); });
    const auto echo = [](const httplib::Request &req, httplib::Response &res) {
        std::string body = req.method + " " + req.target + "\n";
        for (const auto &h : req.headers)
            body += h.first + ": " + h.second + "\n";
        if (req.method == "POST" || req.method == "PUT")
            body += "\n" + req.body;
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_content(body, "text/plain");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Get("/page", [](const httplib::Request &req, httplib::Response &res) {
        const std::string other = req.get_param_value("other");
        res.set_content("<!DOCTYPE html><html><head><title>relay test page</title></head><body>"
                        "<img src=\"http://127.0.0.1:" + other + "/pic.svg\" onload=\"document.body.dataset.pic='loaded'\">"
                        "<script>var x = new XMLHttpRequest(); x.open('POST', '/echo', false);"
                        "x.setRequestHeader('Content-Type', 'text/plain'); x.send('back=' + location.href);"
                        "document.body.dataset.echo = x.responseText;</script></body></html>",
                        "text/html");
    });
    server.Get("/pic.svg", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>", "image/svg+xml");
    });
    server.Get(R"(/bytes/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        const size_t total = std::stoull(req.matches[1]);
        res.set_content_provider(total, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink &sink) {
                                     static const std::string chunk(256 * 1024, 'x');
                                     (void)offset;
                                     return sink.write(chunk.data(), std::min(length, chunk.size()));
                                 });
    });

    TheServer = &server;
    std::signal(SIGTERM, Stop);
    std::signal(SIGINT, Stop);
    std::signal(SIGPIPE, SIG_IGN);
    // A deep backlog: 64 concurrent proxy connections on a busy machine would overflow the
    // library's own and cost one-second SYN retries that swamp every comparison.
    if (httplibsetup::BindWithBacklog(server, address, port) <= 0)
        return 1;
    return server.listen_after_bind() ? 0 : 1;
}
