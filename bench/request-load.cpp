// A load client on plain POSIX sockets that sends one and the same request over and over, one
// request per connection, from several connections at once, and reads each reply until the
// server closes. It speaks any protocol whose request is one write and whose reply ends with the
// close, so the share server and an HTTP/1.0 server are measured with the same client.
//
//   request-load --port PORT --request BYTES [--host HOST] [--connections N] [--seconds S]
//                [--requests M] [--expect-prefix BYTES]
//
// Every reply must begin with --expect-prefix and be as long as the first; the client then
// prints the request rate and the median and 99th percentile time of a request.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    std::string host = "127.0.0.1";
    std::string port;
    std::string request;
    std::string expectPrefix;
    int connections = 1;
    double seconds = 5;
    long maxRequests = 1000000;
};

struct Shared
{
    addrinfo *address = nullptr;
    Options options;
    Clock::time_point deadline;
    std::atomic<long> started {0};
    std::atomic<long> failures {0};
    std::atomic<long> replyLength {-1};
    std::mutex mutex;
    std::vector<double> latencies; // microseconds
};

bool fetchOnce(Shared &shared, std::vector<char> &buffer, std::string &reply)
{
    const addrinfo *a = shared.address;
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0)
        return false;
    bool ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    const std::string &request = shared.options.request;
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    reply.clear();
    while (ok) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        reply.append(buffer.data(), size_t(n));
    }
    close(fd);
    return ok;
}

void run(Shared &shared)
{
    std::vector<char> buffer(256 * 1024);
    std::string reply;
    std::vector<double> latencies;
    while (Clock::now() < shared.deadline && shared.started++ < shared.options.maxRequests) {
        const Clock::time_point start = Clock::now();
        bool ok = fetchOnce(shared, buffer, reply);
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        long expected = -1;
        shared.replyLength.compare_exchange_strong(expected, long(reply.size()));
        ok = ok
            && reply.compare(0, shared.options.expectPrefix.size(), shared.options.expectPrefix)
                == 0
            && long(reply.size()) == shared.replyLength;
        if (!ok) {
            if (shared.failures++ == 0)
                std::fprintf(stderr, "request-load: unexpected reply of %zu bytes: \"%.80s\"\n",
                    reply.size(), reply.c_str());
            continue;
        }
        latencies.push_back(micros);
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.latencies.insert(shared.latencies.end(), latencies.begin(), latencies.end());
}

bool parse(int argc, char *argv[], Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char *value = argv[i + 1];
        if (flag == "--host")
            options.host = value;
        else if (flag == "--port")
            options.port = value;
        else if (flag == "--request")
            options.request = value;
        else if (flag == "--expect-prefix")
            options.expectPrefix = value;
        else if (flag == "--connections")
            options.connections = std::atoi(value);
        else if (flag == "--seconds")
            options.seconds = std::atof(value);
        else if (flag == "--requests")
            options.maxRequests = std::atol(value);
        else
            return false;
    }
    // Bounded, so that a run always ends by itself.
    return argc % 2 == 1 && !options.port.empty() && !options.request.empty()
        && options.connections >= 1 && options.connections <= 256 && options.seconds > 0
        && options.seconds <= 120 && options.maxRequests >= 1;
}

} // namespace

int main(int argc, char *argv[])
{
    Shared shared;
    if (!parse(argc, argv, shared.options)) {
        std::fprintf(stderr,
            "usage: request-load --port PORT --request BYTES [--host HOST] [--connections N<=256]\n"
            "                    [--seconds S<=120] [--requests M] [--expect-prefix BYTES]\n");
        return 2;
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const int rc = getaddrinfo(
        shared.options.host.c_str(), shared.options.port.c_str(), &hints, &shared.address);
    if (rc != 0) {
        std::fprintf(stderr, "request-load: %s\n", gai_strerror(rc));
        return 1;
    }

    const Clock::time_point start = Clock::now();
    shared.deadline = start
        + std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(shared.options.seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < shared.options.connections; ++i)
        threads.emplace_back(run, std::ref(shared));
    for (std::thread &thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    freeaddrinfo(shared.address);

    std::vector<double> &latencies = shared.latencies;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&latencies](double q) {
        return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))];
    };
    std::printf("requests %zu failures %ld seconds %.3f rate %.1f median_us %.1f p99_us %.1f "
                "reply_bytes %ld\n",
        latencies.size(), shared.failures.load(), elapsed, double(latencies.size()) / elapsed,
        at(0.5), at(0.99), shared.replyLength.load());
    return shared.failures > 0 || latencies.empty() ? 1 : 0;
}
