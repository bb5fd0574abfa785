// A minimal download client on plain POSIX sockets, so that the benchmark measures the server
// rather than a client framework.
//
//   fetch-file HOST PORT PASSWORD PATH OUTFILE   file request, checks the size header's count
//   fetch-file --raw HOST PORT OUTFILE           saves whatever arrives until the peer closes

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

constexpr size_t ReadSize = 1024 * 1024;
constexpr size_t MaxHeaderSize = 64;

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

// Reads until the peer closes; the first line is the size header unless raw.
int receive(int sock, int out, bool raw)
{
    std::vector<char> buffer(ReadSize);
    std::string header;
    bool inHeader = !raw;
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
        if (inHeader) {
            const char *end = static_cast<const char *>(std::memchr(data, '\n', size));
            const size_t taken = end ? size_t(end - data) : size;
            header.append(data, taken);
            if (header.size() > MaxHeaderSize)
                break;
            if (!end)
                continue;
            inHeader = false;
            data = end + 1;
            size -= taken + 1;
            if (header.rfind("FILESIZE:", 0) != 0)
                break;
            char *digitsEnd = nullptr;
            announced = std::strtoll(header.c_str() + 9, &digitsEnd, 10);
            if (digitsEnd == header.c_str() + 9 || *digitsEnd != '\0')
                announced = -1;
        }
        if (!writeAll(out, data, size))
            return fail("write");
        received += (long long)size;
    }

    if (raw)
        return 0;
    if (inHeader || announced < 0) {
        std::fprintf(stderr, "fetch-file: no size header, got \"%s\"\n", header.c_str());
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
    const bool raw = argc == 5 && std::strcmp(argv[1], "--raw") == 0;
    if (!raw && argc != 6) {
        std::fprintf(stderr,
            "usage: fetch-file HOST PORT PASSWORD PATH OUTFILE\n"
            "       fetch-file --raw HOST PORT OUTFILE\n");
        return 2;
    }
    char **args = raw ? argv + 2 : argv + 1;
    const int sock = connectTo(args[0], args[1]);
    if (sock < 0)
        return 1;
    const char *outPath = raw ? args[2] : args[4];
    const int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return fail(outPath);

    if (!raw) {
        // One write: the server takes its first arrival as the whole request.
        const std::string request = std::string(args[2]) + "|" + args[3];
        if (!writeAll(sock, request.data(), request.size()))
            return fail("send request");
    }
    const int rc = receive(sock, out, raw);
    close(sock);
    if (close(out) != 0)
        return fail("close output");
    return rc;
}
