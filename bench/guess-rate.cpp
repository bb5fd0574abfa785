// Sends one and the same request over and over from one loopback address, one request per
// connection, on several connections at once, and counts the replies that are exactly the one
// expected: against the share server, how fast one address can try passwords.
//
//   guess-rate --request BYTES --expect BYTES [--source ADDRESS] [--port PORT]
//              [--connections N] [--seconds S]
//
// Prints one line: replies, replies per second over the whole run and over its second half,
// connections that the server closed without a reply, other replies, and the median and largest
// time of a reply.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    std::string source = "127.0.0.1";
    int port = 12345;
    std::string request;
    std::string expect;
    int connections = 1;
    double seconds = 10;
};

struct Connection
{
    int fd = -1;
    bool sent = false;
    std::string reply;
    Clock::time_point startedAt;
};

struct Counts
{
    long replies = 0;
    long lateReplies = 0; // in the run's second half
    long unanswered = 0;
    long others = 0;
    std::vector<double> latenciesMs;
};

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--source")
            options.source = value;
        else if (name == "--port")
            options.port = std::atoi(value);
        else if (name == "--request")
            options.request = value;
        else if (name == "--expect")
            options.expect = value;
        else if (name == "--connections")
            options.connections = std::atoi(value);
        else if (name == "--seconds")
            options.seconds = std::atof(value);
        else
            return false;
    }
    return argc % 2 == 1 && !options.request.empty() && options.connections > 0
        && options.connections <= 1000 && options.seconds > 0;
}

// Replaces "\n" in an argument by a line feed, so that requests and replies can be given on the
// command line.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool open(Connection &c, const Options &options)
{
    c = Connection();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(options.port));
    if (c.fd < 0 || ::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr) != 1
        || ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1
        || ::bind(c.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
        return false;
    if (::connect(c.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return false;
    c.startedAt = Clock::now();
    return true;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
            "usage: guess-rate --request BYTES --expect BYTES [--source ADDRESS] [--port PORT] "
            "[--connections N (1 to 1000)] [--seconds S]\n");
        return 2;
    }
    options.request = unescaped(options.request);
    options.expect = unescaped(options.expect);

    std::vector<Connection> connections(std::size_t(options.connections));
    for (Connection &c : connections) {
        if (!open(c, options)) {
            std::fprintf(stderr, "guess-rate: cannot connect from %s: %s\n", options.source.c_str(),
                std::strerror(errno));
            return 1;
        }
    }
    Counts counts;
    const Clock::time_point start = Clock::now();
    const double runMs = options.seconds * 1000;
    std::vector<pollfd> polled(connections.size());
    while (msSince(start) < runMs) {
        for (std::size_t i = 0; i < connections.size(); ++i)
            polled[i] = {connections[i].fd, short(connections[i].sent ? POLLIN : POLLOUT), 0};
        ::poll(polled.data(), polled.size(), 50);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection &c = connections[i];
            if (!polled[i].revents)
                continue;
            if (!c.sent) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                c.sent = error == 0
                    && ::send(c.fd, options.request.data(), options.request.size(), MSG_NOSIGNAL)
                        == ssize_t(options.request.size());
                if (c.sent)
                    continue;
            } else {
                char chunk[4096];
                const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    c.reply.append(chunk, std::size_t(n));
                    continue;
                }
                if (n < 0 && errno == EAGAIN)
                    continue;
            }
            // The exchange has ended: counted only when it ended within the run.
            if (c.reply == options.expect) {
                ++counts.replies;
                counts.lateReplies += msSince(start) >= runMs / 2;
                counts.latenciesMs.push_back(msSince(c.startedAt));
            } else if (c.reply.empty()) {
                ++counts.unanswered;
            } else {
                ++counts.others;
            }
            ::close(c.fd);
            if (!open(c, options)) {
                std::fprintf(
                    stderr, "guess-rate: cannot connect again: %s\n", std::strerror(errno));
                return 1;
            }
        }
    }
    for (Connection &c : connections)
        ::close(c.fd);

    std::vector<double> &latencies = counts.latenciesMs;
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    const double longest = latencies.empty() ? 0 : latencies.back();
    std::printf("replies %ld rate %.1f late-rate %.1f unanswered %ld others %ld median-ms %.1f "
                "max-ms %.1f\n",
        counts.replies, double(counts.replies) / options.seconds,
        double(counts.lateReplies) / (options.seconds / 2), counts.unanswered, counts.others,
        median, longest);
    return counts.others == 0 ? 0 : 1;
}
