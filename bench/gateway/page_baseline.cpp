// The baseline of an API page: a server on the gateway's HTTP library, set
// up as the gateway sets it up (threads, keep-alive, TCP_NODELAY), that
// answers every GET with the bytes of one captured answer and does nothing
// else.  What a route costs on top of this is the gateway's own work.
//
//   virede_gateway_page_baseline --body FILE [--content-type T] [--threads N]
//
// Listens on 127.0.0.1 at a free port, prints "port N" and serves until
// its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

int main(int argc, char **argv) {
    std::string BodyFile, ContentType = "application/json";
    int Threads = 8 + 64 + 2;  // the gateway's pool at its default http.threads
    for (int I = 1; I + 1 < argc; I += 2) {
        if (!std::strcmp(argv[I], "--body")) BodyFile = argv[I + 1];
        else if (!std::strcmp(argv[I], "--content-type")) ContentType = argv[I + 1];
        else if (!std::strcmp(argv[I], "--threads")) Threads = std::atoi(argv[I + 1]);
    }
    std::ifstream In(BodyFile, std::ios::binary);
    if (!In) {
        std::fprintf(stderr, "cannot read %s\n", BodyFile.c_str());
        return 2;
    }
    std::ostringstream Text;
    Text << In.rdbuf();
    const std::string Body = Text.str();

    httplib::Server S;
    S.new_task_queue = [Threads] { return new httplib::ThreadPool(static_cast<size_t>(Threads)); };
    S.set_read_timeout(10, 0);
    S.set_write_timeout(10, 0);
    S.set_keep_alive_max_count(100);
    S.set_keep_alive_timeout(2);
    S.set_tcp_nodelay(true);
    S.Get(".*", [&](const httplib::Request &, httplib::Response &Res) { Res.set_content(Body, ContentType); });
    const int Port = S.bind_to_any_port("127.0.0.1");
    if (Port <= 0) return 2;
    std::printf("port %d\n", Port);
    std::fflush(stdout);
    std::thread Server([&] { S.listen_after_bind(); });
    std::string Line;
    while (std::getline(std::cin, Line)) {
    }
    S.stop();
    Server.join();
    return 0;
}
