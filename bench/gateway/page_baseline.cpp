// The baseline of an API page: a server on the gateway's HTTP library
// (Boost.Beast over Asio), set up as the gateway sets it up (a few I/O
// threads, keep-alive, TCP_NODELAY), that answers every request with the
// bytes of one captured answer and does nothing else.  What a route costs
// on top of this is the gateway's own work.
//
//   virede_gateway_page_baseline --body FILE [--content-type T] [--threads N]
//
// Listens on 127.0.0.1 at a free port, prints "port N" and serves until
// its standard input closes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct TPage {
    std::string Body;
    std::string ContentType;
};

class TSession : public std::enable_shared_from_this<TSession> {
public:
    TSession(tcp::socket Socket, const TPage &Page) : FStream(std::move(Socket)), FPage(Page) {}
    void Start() { Read(); }

private:
    void Read() {
        FRequest = {};
        FStream.expires_after(std::chrono::seconds(10));
        http::async_read(FStream, FBuffer, FRequest,
                         [Self = shared_from_this()](beast::error_code Error, size_t) {
                             if (Error) return Self->Close();
                             Self->Answer();
                         });
    }
    void Answer() {
        auto Response = std::make_shared<http::response<http::string_body>>(http::status::ok,
                                                                            FRequest.version());
        Response->set(http::field::content_type, FPage.ContentType);
        Response->keep_alive(FRequest.keep_alive());
        Response->body() = FPage.Body;
        Response->prepare_payload();
        http::async_write(FStream, *Response,
                          [Self = shared_from_this(), Response](beast::error_code Error, size_t) {
                              if (Error || !Response->keep_alive()) return Self->Close();
                              Self->Read();
                          });
    }
    void Close() {
        beast::error_code Ignored;
        FStream.socket().shutdown(tcp::socket::shutdown_send, Ignored);
    }
    beast::tcp_stream FStream;
    beast::flat_buffer FBuffer;
    http::request<http::string_body> FRequest;
    const TPage &FPage;
};

void Accept(tcp::acceptor &Acceptor, const TPage &Page) {
    Acceptor.async_accept([&Acceptor, &Page](beast::error_code Error, tcp::socket Socket) {
        if (Error) return;
        Socket.set_option(tcp::no_delay(true));
        std::make_shared<TSession>(std::move(Socket), Page)->Start();
        Accept(Acceptor, Page);
    });
}

}  // namespace

int main(int argc, char **argv) {
    TPage Page{"", "application/json"};
    std::string BodyFile;
    // The gateway's I/O threads: half the cores, 1 to 4.
    int Threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    for (int I = 1; I + 1 < argc; I += 2) {
        if (!std::strcmp(argv[I], "--body"))
            BodyFile = argv[I + 1];
        else if (!std::strcmp(argv[I], "--content-type"))
            Page.ContentType = argv[I + 1];
        else if (!std::strcmp(argv[I], "--threads"))
            Threads = std::max(1, std::atoi(argv[I + 1]));
    }
    std::ifstream In(BodyFile, std::ios::binary);
    if (!In) {
        std::fprintf(stderr, "cannot read %s\n", BodyFile.c_str());
        return 2;
    }
    std::ostringstream Text;
    Text << In.rdbuf();
    Page.Body = Text.str();

    asio::io_context Io(Threads);
    tcp::acceptor Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("port %d\n", Acceptor.local_endpoint().port());
    std::fflush(stdout);
    Accept(Acceptor, Page);
    std::vector<std::thread> Pool;
    for (int I = 0; I < Threads; ++I) Pool.emplace_back([&Io] { Io.run(); });
    std::string Line;
    while (std::getline(std::cin, Line)) {}
    Io.stop();
    for (std::thread &T : Pool) T.join();
    return 0;
}
