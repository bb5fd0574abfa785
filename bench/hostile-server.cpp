// A share server that lies in its listings, for the hostile-server benchmark: plain POSIX sockets
// and a thread per connection, in a process of its own, so that it is never the window's
// bottleneck and its own memory stays small.
//
//   hostile-server PORT ENTRIES [--flood-root | --long-root BYTES] [--error-line BYTES]
//
// Answers every listing request, whatever its password:
//   /         a listing of the folders "entries" and "flood"; with --flood-root a flood, with
//             --long-root a root reply of BYTES whose root is "/" and "a" without end
//   /flood    "[" and then entries without end, until the peer closes or resets
//   /entries  a valid listing of ENTRIES files, indented as the share server indents it
//   /zeros    "[0,0,...]" of 64 MiB, the most a listing reply may hold
//   /million  1,000,000 entries of a name of 40 characters and a kind, without white space:
//             as many entries as the window reads, with names as long as 64 MiB allows
//   /bigname  one entry of 64 MiB, nearly all of it its name
// and every upload and archive request with --error-line: "ERROR: ", "x" without spaces and a
// line feed, BYTES in all; else it closes. Prints "listening" on stdout once it accepts, and one
// line per connection on stderr: the path and the bytes sent. Stops on SIGTERM.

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
// The window's bound on a listing reply.
constexpr size_t MaxReplySize = 64 * 1024 * 1024;

struct Options
{
    long entries = 0;
    bool floodRoot = false;
    size_t longRoot = 0;
    size_t errorLine = 0;
};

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

std::string zeros()
{
    std::string listing = "[0";
    listing.reserve(MaxReplySize);
    while (listing.size() + 3 <= MaxReplySize)
        listing += ",0";
    return listing + "]";
}

std::string million()
{
    std::string listing = "[";
    char entry[96];
    for (long i = 1; i <= 1000000; ++i) {
        std::snprintf(entry, sizeof entry, "%s{\"isDir\":false,\"name\":\"m-%07ld-%s\"}",
            i == 1 ? "" : ",", i, "names-as-long-as-the-bound-lets");
        listing += entry;
    }
    return listing + "]";
}

std::string bigName()
{
    const std::string start = "[\n    {\n        \"isDir\": false,\n        \"name\": \"";
    const std::string end = "\",\n        \"size\": \"0\"\n    }\n]\n";
    return start + std::string(MaxReplySize - start.size() - end.size(), 'a') + end;
}

std::string longRoot(size_t bytes)
{
    const std::string start = "{\"root\":\"/";
    const std::string end = "\"}";
    return start + std::string(bytes - start.size() - end.size(), 'a') + end;
}

std::string errorLine(size_t bytes)
{
    return "ERROR: " + std::string(bytes - 8, 'x') + "\n";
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

// The request: the bytes that came in one go.
std::string readRequest(int fd)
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
    return request;
}

// A listing request's path: everything after its second "|".
std::string listingPath(const std::string &request)
{
    if (request.compare(0, 5, "LIST|") != 0)
        return {};
    const size_t second = request.find('|', 5);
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

void serve(int fd, const Options &options, const std::string *chunk)
{
    const std::string request = readRequest(fd);
    const std::string path = listingPath(request);
    const bool upload = request.find("|UPLOAD|") != std::string::npos;
    const bool archive = request.compare(0, 4, "ZIP|") == 0;
    const char *ended = "sent whole, closed";
    long long sent = 0;
    if (upload || archive) {
        if (options.errorLine > 0)
            sent = sendAll(fd, errorLine(options.errorLine), &ended);
    } else if (path == "/flood" || (path == "/" && options.floodRoot)) {
        sent = sendAll(fd, "[\n", &ended);
        for (;;) {
            const char *stop = nullptr;
            sent += sendAll(fd, *chunk, &stop);
            if (stop) {
                ended = stop;
                break;
            }
        }
    } else if (path == "/" && options.longRoot > 0) {
        sent = sendAll(fd, longRoot(options.longRoot), &ended);
    } else if (path == "/entries") {
        sent = sendAll(fd, entriesListing(options.entries), &ended);
    } else if (path == "/zeros") {
        sent = sendAll(fd, zeros(), &ended);
    } else if (path == "/million") {
        sent = sendAll(fd, million(), &ended);
    } else if (path == "/bigname") {
        sent = sendAll(fd, bigName(), &ended);
    } else {
        sent = sendAll(fd, rootListing(), &ended);
    }
    close(fd);
    const char *kind = upload ? "(upload)" : archive ? "(archive)" : path.c_str();
    std::fprintf(stderr, "path %.200s sent %lld ended %s\n", kind, sent, ended);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr,
            "usage: hostile-server PORT ENTRIES [--flood-root | --long-root BYTES]"
            " [--error-line BYTES]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    Options options;
    options.entries = std::atol(argv[2]);
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flood-root") == 0)
            options.floodRoot = true;
        else if (std::strcmp(argv[i], "--long-root") == 0 && i + 1 < argc)
            options.longRoot = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--error-line") == 0 && i + 1 < argc)
            options.errorLine = std::strtoul(argv[++i], nullptr, 10);
    }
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
        std::thread(serve, fd, options, &chunk).detach();
    }
}
