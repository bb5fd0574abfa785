// A bounded load test of a running share server on loopback: many active clients doing a mix of
// requests, guessers trying wrong passwords from addresses of their own, and idle connections
// that never finish their requests meanwhile; every reply checked byte for byte.

#include "LoadRun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Turns the command line into a LoadOptions for a LoadRun and refuses to start unless every value
// passes its checks. Each numeric option is described by a Bounded entry, which holds its flag
// name, its default and an inclusive range. The host must be a loopback address, and the password,
// server pid, work directory and a nonzero port are all required. The file-descriptor soft limit
// is then raised to cover every planned connection, and the server's own open-file limit is
// compared with the same figure. Only after that is the run started from inside the event loop.
struct Bounded
{
    const char *name;
    qint64 defaultValue;
    qint64 min;
    qint64 max;
};

constexpr Bounded Duration = {"duration", 30, 1, 60};
constexpr Bounded Clients = {"clients", 200, 1, 1000};
constexpr Bounded Guessers = {"guessers", 16, 0, 500};
constexpr Bounded Idle = {"idle", 10000, 0, 10000};
constexpr Bounded IdleHeaderBytes = {"idle-header-bytes", 6000, 0, 65536};
constexpr Bounded RequestLimit = {"request-limit", 30, 1, 300};
constexpr Bounded MaxRequests = {"max-requests", 1000000, 1, 10000000};
constexpr Bounded BigFileMiB = {"big-file-mib", 64, 1, 1024};
// Descriptors added beyond one per connection, as headroom for the process's other files and
// sockets.
constexpr int SpareDescriptors = 64;

// The help text shows the range and the default, and the default string is registered with the
// option, so value() returns it when the flag is absent.
QCommandLineOption boundedOption(const Bounded &b, const QString &description)
{
    return {QString::fromLatin1(b.name),
        QStringLiteral("%1 (%2 to %3, default %4).")
            .arg(description)
            .arg(b.min)
            .arg(b.max)
            .arg(b.defaultValue),
        QStringLiteral("n"), QString::number(b.defaultValue)};
}

// *value is written even on failure, so callers must look only at the return value. A non-numeric
// text leaves ok false, and both ends of the range are inclusive: "--clients 0" fails because the
// minimum is 1, while "--guessers 0" passes.
bool readBounded(const QCommandLineParser &parser, const Bounded &b, qint64 *value)
{
    bool ok = false;
    *value = parser.value(QString::fromLatin1(b.name)).toLongLong(&ok);
    if (ok && *value >= b.min && *value <= b.max)
        return true;
    std::fprintf(
        stderr, "share-load: --%s must be a number from %lld to %lld\n", b.name, b.min, b.max);
    return false;
}

// Only the soft limit is changed, and it is left alone when it is already high enough. The
// function fails if getrlimit fails, if the hard limit is finite and below needed, or if setrlimit
// refuses.
bool raiseDescriptorLimit(rlim_t needed)
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= needed)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        std::fprintf(stderr, "share-load: needs %llu descriptors, the hard limit is %llu\n",
            (unsigned long long)needed, (unsigned long long)limit.rlim_max);
        return false;
    }
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Load test of a running share server on loopback."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"),
        QStringLiteral("Loopback address (default 127.0.0.1)."), QStringLiteral("address"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (default 12345)."),
        QStringLiteral("port"), QStringLiteral("12345"));
    const QCommandLineOption password(QStringLiteral("password"),
        QStringLiteral("The server's share password."), QStringLiteral("text"));
    const QCommandLineOption pid(QStringLiteral("server-pid"),
        QStringLiteral("Process id of the server, for /proc."), QStringLiteral("pid"));
    const QCommandLineOption workDir(QStringLiteral("work-dir"),
        QStringLiteral("Empty folder for the shared files and uploads (the server must reach it)."),
        QStringLiteral("dir"));
    const QCommandLineOption seed(QStringLiteral("seed"),
        QStringLiteral("Seed of the request mix and file contents."), QStringLiteral("n"),
        QStringLiteral("1"));
    parser.addOptions({host, port, password, pid, workDir, seed,
        boundedOption(Duration, QStringLiteral("Seconds of load")),
        boundedOption(Clients, QStringLiteral("Concurrent active clients")),
        boundedOption(Guessers,
            QStringLiteral("Clients sending wrong passwords, each from a loopback address of its "
                           "own")),
        boundedOption(Idle,
            QStringLiteral("Idle connections that never finish their request, each holding an "
                           "unfinished upload header")),
        boundedOption(IdleHeaderBytes,
            QStringLiteral("Bytes of that header, below the server's bound (0: they send "
                           "nothing)")),
        boundedOption(RequestLimit,
            QStringLiteral("Seconds within which the server closes an unfinished request")),
        boundedOption(MaxRequests, QStringLiteral("Total requests at most")),
        boundedOption(BigFileMiB, QStringLiteral("Size of the big file in MiB"))});
    parser.process(app);

    LoadOptions options;
    options.target.host = parser.value(host);
    // A missing or non-numeric port converts to 0, which the required-option check below rejects.
    options.target.port = quint16(parser.value(port).toUInt());
    options.target.password = parser.value(password);
    options.serverPid = parser.value(pid).toLongLong();
    options.workDirectory = parser.value(workDir);
    options.seed = parser.value(seed).toUInt();
    // QHostAddress does not resolve names, so a hostname such as "localhost" yields a null
    // address, is not loopback, and is rejected.
    if (!QHostAddress(options.target.host).isLoopback()) {
        std::fprintf(stderr, "share-load: only loopback addresses are allowed\n");
        return 2;
    }
    // A missing --server-pid converts to 0 and fails here along with the other empty values.
    if (options.target.password.isEmpty() || options.serverPid <= 0
        || options.workDirectory.isEmpty() || options.target.port == 0) {
        std::fprintf(stderr, "share-load: --password, --server-pid and --work-dir are needed\n");
        return 2;
    }
    qint64 duration, clients, guessers, idle, idleHeaderBytes, requestLimit, maxRequests, bigMiB;
    if (!readBounded(parser, Duration, &duration) || !readBounded(parser, Clients, &clients)
        || !readBounded(parser, Guessers, &guessers) || !readBounded(parser, Idle, &idle)
        || !readBounded(parser, IdleHeaderBytes, &idleHeaderBytes)
        || !readBounded(parser, RequestLimit, &requestLimit)
        || !readBounded(parser, MaxRequests, &maxRequests)
        || !readBounded(parser, BigFileMiB, &bigMiB))
        return 2;
    // Each Bounded maximum fits in int, so these narrowing casts keep the checked values
    // unchanged.
    options.durationSeconds = int(duration);
    options.clients = int(clients);
    options.guessers = int(guessers);
    options.idleConnections = int(idle);
    options.idleHeaderBytes = int(idleHeaderBytes);
    options.requestLimitSeconds = int(requestLimit);
    options.maxRequests = maxRequests;
    // For example, the default of 64 MiB gives 67108864 bytes.
    options.bigFileSize = bigMiB * 1024 * 1024;

    // One descriptor per active client, guesser and idle connection, plus the spares. With the
    // defaults this is 200 + 16 + 10000 + 64 = 10280.
    const rlim_t needed = rlim_t(clients + guessers + idle + SpareDescriptors);
    if (!raiseDescriptorLimit(needed))
        return 2;
    // The server has to hold the same number of connections open. A negative result skips this
    // check, and the run goes ahead without it.
    const qint64 serverLimit = ServerProbe(options.serverPid).openFileLimit();
    if (serverLimit >= 0 && serverLimit < qint64(needed)) {
        std::fprintf(stderr,
            "share-load: the server may open only %lld files, the run needs %llu "
            "(raise its limit, e.g. ulimit -n, before starting it)\n",
            serverLimit, (unsigned long long)needed);
        return 2;
    }

    LoadRun run(options);
    // The zero-delay timer defers start() until app.exec() is running the event loop, and exec()
    // returns the process's exit code.
    QTimer::singleShot(0, &run, [&run] { run.start(); });
    return app.exec();
}
