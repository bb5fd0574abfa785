// A minimal download client on plain POSIX sockets, so that the benchmark measures the server
// rather than a client framework. The same client speaks to the share server and to an HTTP
// server, so that both are measured alike.
//
//   fetch-file HOST PORT PASSWORD PATH OUTFILE   file request, checks the size header's count
//   fetch-file --http HOST PORT URLPATH OUTFILE  one HTTP/1.0 GET, checks Content-Length's count
//   fetch-file --raw HOST PORT OUTFILE           saves whatever arrives until the peer closes

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t ReadSize = 4 * 1024 * 1024;
constexpr size_t MaxHeaderSize = 64;
constexpr size_t MaxHttpHeaderSize = 16 * 1024;

enum class Mode { Share, Http, Raw };

int fail(const char *what)
{
    std::fprintf(stderr, "fetch-file: %s: %s\n", what, std::strerror(errno));
    return 1;
}

int connectTo(const char *host, const char *port)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "fetch-file: %s:%s: %s\n", host, port, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        fail("connect");
    return fd;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The count that the reply's head announces: the share server's size header, or an HTTP
// response's Content-Length; -1 when the head is not one of those.
long long announcedCount(const std::string &head, Mode mode)
{
    const char *digits = nullptr;
    if (mode == Mode::Share) {
        if (head.rfind("FILESIZE:", 0) != 0)
            return -1;
        digits = head.c_str() + 9;
    } else {
        if (head.rfind("HTTP/1.", 0) != 0 || head.find(" 200 ") == std::string::npos)
            return -1;
        const size_t field = head.find("\r\nContent-Length:");
        if (field == std::string::npos)
            return -1;
        digits = head.c_str() + field + 17;
        while (*digits == ' ')
            ++digits;
    }
    char *digitsEnd = nullptr;
    const long long count = std::strtoll(digits, &digitsEnd, 10);
    const bool ended = mode == Mode::Share ? *digitsEnd == '\0' : *digitsEnd == '\r';
    return digitsEnd == digits || !ended ? -1 : count;
}

// Reads until the peer closes; the head (the share server's first line, or HTTP's header block)
// is not saved.
int receive(int sock, int out, Mode mode)
{
    std::vector<char> buffer(ReadSize);
    const char *const terminator = mode == Mode::Http ? "\r\n\r\n" : "\n";
    const size_t terminatorSize = std::strlen(terminator);
    const size_t maxHead = mode == Mode::Http ? MaxHttpHeaderSize : MaxHeaderSize;
    std::string head;
    bool inHead = mode != Mode::Raw;
    long long announced = -1;
    long long received = 0;

    for (;;) {
        const ssize_t n = read(sock, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("read");
        if (n == 0)
            break;
        const char *data = buffer.data();
        size_t size = size_t(n);
        if (inHead) {
            const size_t before = head.size();
            head.append(data, std::min(size, maxHead + terminatorSize));
            const size_t end = head.find(terminator);
            if (end == std::string::npos) {
                if (head.size() > maxHead)
                    break;
                continue;
            }
            head.resize(end);
            inHead = false;
            const size_t taken = end + terminatorSize - before;
            data += taken;
            size -= taken;
            announced = announcedCount(head, mode);
            if (announced < 0)
                break;
        }
        if (!writeAll(out, data, size))
            return fail("write");
        received += (long long)size;
    }

    if (mode == Mode::Raw)
        return 0;
    if (inHead || announced < 0) {
        std::fprintf(stderr, "fetch-file: no size in the reply's head, got \"%s\"\n",
            head.substr(0, 200).c_str());
        return 1;
    }
    if (received != announced) {
        std::fprintf(
            stderr, "fetch-file: announced %lld bytes, received %lld\n", announced, received);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    Mode mode = Mode::Share;
    if (argc > 1 && std::strcmp(argv[1], "--raw") == 0)
        mode = Mode::Raw;
    else if (argc > 1 && std::strcmp(argv[1], "--http") == 0)
        mode = Mode::Http;
    const int expected = mode == Mode::Raw ? 5 : 6;
    if (argc != expected) {
        std::fprintf(stderr,
            "usage: fetch-file HOST PORT PASSWORD PATH OUTFILE\n"
            "       fetch-file --http HOST PORT URLPATH OUTFILE\n"
            "       fetch-file --raw HOST PORT OUTFILE\n");
        return 2;
    }
    char **args = mode == Mode::Share ? argv + 1 : argv + 2;
    const int sock = connectTo(args[0], args[1]);
    if (sock < 0)
        return 1;
    const char *outPath = argv[argc - 1];
    const int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return fail(outPath);

    // One write: the share server takes its first arrival as the whole request.
    std::string request;
    if (mode == Mode::Share)
        request = std::string(args[2]) + "|" + args[3];
    else if (mode == Mode::Http)
        request = std::string("GET ") + args[2] + " HTTP/1.0\r\nHost: " + args[0] + "\r\n\r\n";
    if (!request.empty() && !writeAll(sock, request.data(), request.size()))
        return fail("send request");
    const int rc = receive(sock, out, mode);
    close(sock);
    if (close(out) != 0)
        return fail("close output");
    return rc;
}
