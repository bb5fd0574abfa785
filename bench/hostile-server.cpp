// A share server that lies in its listings, for the hostile-server benchmark: plain POSIX sockets
// and a thread per connection, in a process of its own, so that it is never the window's
// bottleneck and its own memory stays small.
//
//   hostile-server PORT ENTRIES [--flood-root]
//
// Answers every listing request, whatever its password:
//   /         a listing of the folders "flood" and "entries" (with --flood-root: a flood)
//   /flood    "[" and then entries without end, until the peer closes or resets
//   /entries  a valid listing of ENTRIES files, indented as the share server indents it
// Prints "listening" on stdout once it accepts, and one line per connection on stderr: the path
// and the bytes sent. Stops on SIGTERM.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t MaxRequestSize = 64 * 1024;
constexpr size_t FloodChunkSize = 1024 * 1024;

std::string entry(const std::string &name, bool isDir, bool last)
{
    return "    {\n        \"isDir\": " + std::string(isDir ? "true" : "false")
        + ",\n        \"name\": \"" + name + "\",\n        \"size\": \"" + (isDir ? "4096" : "0")
        + "\"\n    }" + (last ? "\n" : ",\n");
}

std::string rootListing()
{
    return "[\n" + entry("entries", true, false) + entry("flood", true, true) + "]\n";
}

std::string entriesListing(long count)
{
    std::string listing = "[\n";
    char name[32];
    for (long i = 1; i <= count; ++i) {
        std::snprintf(name, sizeof name, "file-%07ld.txt", i);
        listing += entry(name, false, i == count);
    }
    return listing + "]\n";
}

std::string floodChunk()
{
    std::string chunk;
    char name[32];
    for (long i = 1; chunk.size() < FloodChunkSize; ++i) {
        std::snprintf(name, sizeof name, "flood-%07ld.txt", i);
        chunk += entry(name, false, false);
    }
    return chunk;
}

// The request's path: everything after the second "|" of the bytes that came in one go.
std::string readPath(int fd)
{
    std::string request;
    char buffer[4096];
    pollfd waiting = {fd, POLLIN, 0};
    // The window writes its request at once; a short pause ends it.
    while (request.size() < MaxRequestSize && poll(&waiting, 1, request.empty() ? 5000 : 50) > 0) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, size_t(got));
    }
    const size_t first = request.find('|');
    const size_t second = first == std::string::npos ? first : request.find('|', first + 1);
    return second == std::string::npos ? std::string() : request.substr(second + 1);
}

// Sends until done or until the peer goes; returns the bytes sent and sets ended.
long long sendAll(int fd, const std::string &bytes, const char **ended)
{
    long long sent = 0;
    while (size_t(sent) < bytes.size()) {
        const ssize_t put =
            send(fd, bytes.data() + sent, bytes.size() - size_t(sent), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            *ended = std::strerror(errno);
            break;
        }
        sent += put;
    }
    return sent;
}

void serve(int fd, long entries, bool floodRoot, const std::string *chunk)
{
    const std::string path = readPath(fd);
    const char *ended = "sent whole, closed";
    long long sent = 0;
    if (path == "/flood" || (path == "/" && floodRoot)) {
        sent = sendAll(fd, "[\n", &ended);
        for (;;) {
            const char *stop = nullptr;
            sent += sendAll(fd, *chunk, &stop);
            if (stop) {
                ended = stop;
                break;
            }
        }
    } else if (path == "/entries") {
        sent = sendAll(fd, entriesListing(entries), &ended);
    } else {
        sent = sendAll(fd, rootListing(), &ended);
    }
    close(fd);
    std::fprintf(stderr, "path %s sent %lld ended %s\n", path.c_str(), sent, ended);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: hostile-server PORT ENTRIES [--flood-root]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long entries = std::atol(argv[2]);
    const bool floodRoot = argc > 3 && std::strcmp(argv[3], "--flood-root") == 0;
    const std::string chunk = floodChunk();
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || listen(listener, 16) != 0) {
        std::fprintf(stderr, "hostile-server: port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "hostile-server: accept: %s\n", std::strerror(errno));
            return 1;
        }
        std::thread(serve, fd, entries, floodRoot, &chunk).detach();
    }
}
