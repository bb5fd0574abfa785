#include "LoadRun.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int SampleIntervalMs = 100;
constexpr int MaxPendingIdleConnects = 100;
constexpr int SettleTimeoutMs = 20000;
constexpr int MaxErrorSamples = 20;
// Settling, the per-request time-out and the descriptor checks all fit into this.
constexpr int HardLimitSlackMs = 120000;

struct KindInfo
{
    const char *name;
    int weight;
};

// Big files are few but long, so they still take a fair share of the connections at any time.
constexpr KindInfo Kinds[LoadRequestKinds] = {{"listing", 25}, {"small file", 35},
    {"64 MiB file", 3}, {"upload", 22}, {"wrong password", 15}};

double percentileMs(std::vector<qint64> values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(index), values.end());
    return double(values[index]) / 1000.0;
}

double mebibytes(qint64 kib)
{
    return double(kib) / 1024.0;
}

} // namespace

LoadRun::LoadRun(const LoadOptions &options)
    : m_options(options)
    , m_server(options.serverPid)
    , m_random(options.seed)
{
    m_sampler.setInterval(SampleIntervalMs);
    connect(&m_sampler, &QTimer::timeout, this, [this] { sample(); });
}

void LoadRun::start()
{
    QString error;
    if (!m_fixture.create(m_options.workDirectory, m_options.bigFileSize, m_options.seed, &error)) {
        std::fprintf(stderr, "share-load: %s\n", qPrintable(error));
        QCoreApplication::exit(2);
        return;
    }
    if (!m_server.isAlive()) {
        std::fprintf(stderr, "share-load: no process %lld\n", m_options.serverPid);
        QCoreApplication::exit(2);
        return;
    }
    m_descriptorsBefore = m_server.openDescriptors();
    m_residentBeforeKiB = m_server.residentKiB();
    m_residentMaxKiB = m_residentBeforeKiB;
    m_sampler.start();
    QTimer::singleShot(qint64(m_options.durationSeconds) * 1000 + HardLimitSlackMs, this, [this] {
        recordError(QStringLiteral("the run did not end in time"));
        report();
    });
    std::printf("share-load: %d clients for %d s, %d idle connections, against %s:%u "
                "(pid %lld: %d descriptors, %.1f MiB resident)\n",
        m_options.clients, m_options.durationSeconds, m_options.idleConnections,
        qPrintable(m_options.target.host), m_options.target.port, m_options.serverPid,
        m_descriptorsBefore, mebibytes(m_residentBeforeKiB));
    std::fflush(stdout);
    openIdleConnections();
}

void LoadRun::openIdleConnections()
{
    if (m_options.idleConnections == 0) {
        startClients();
        return;
    }
    while (m_idlePending < MaxPendingIdleConnects && m_idle.size() < m_options.idleConnections)
        openNextIdleConnection();
}

void LoadRun::openNextIdleConnection()
{
    auto *socket = new QTcpSocket(this);
    auto connected = std::make_shared<bool>(false);
    m_idle.append(socket);
    ++m_idlePending;
    connect(socket, &QTcpSocket::connected, this, [this, connected] {
        *connected = true;
        --m_idlePending;
        ++m_idleConnected;
        onIdleSettled();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket, connected] {
        recordError(QStringLiteral("idle connection: ") + socket->errorString());
        if (*connected)
            return;
        --m_idlePending;
        ++m_idleFailed;
        onIdleSettled();
    });
    socket->connectToHost(m_options.target.host, m_options.target.port);
}

void LoadRun::onIdleSettled()
{
    if (m_idle.size() < m_options.idleConnections) {
        openNextIdleConnection();
    } else if (m_idleConnected + m_idleFailed == m_options.idleConnections) {
        // Connected on our side is not yet accepted on the server's.
        waitForDescriptors(m_descriptorsBefore + m_idleConnected, SettleTimeoutMs,
            [this](int) { startClients(); });
    }
}

void LoadRun::startClients()
{
    std::printf("share-load: %d idle connections open, server holds %d descriptors\n",
        m_idleConnected, m_server.openDescriptors());
    std::fflush(stdout);
    m_activeClock.start();
    for (int id = 0; id < m_options.clients; ++id) {
        m_clients.push_back(std::make_unique<LoadClient>(
            m_options.target, m_fixture, id, [this, id](const LoadOutcome &outcome) {
                onOutcome(m_clients[size_t(id)].get(), outcome);
            }));
    }
    for (const auto &client : m_clients)
        issueNext(client.get());
}

void LoadRun::issueNext(LoadClient *client)
{
    if (m_stopping || m_issued >= m_options.maxRequests) {
        stopIssuing();
        const bool anyBusy = std::any_of(
            m_clients.begin(), m_clients.end(), [](const auto &c) { return c->isBusy(); });
        if (!anyBusy)
            endActivePhase();
        return;
    }
    ++m_issued;
    client->start(pickKind(), m_random.generate());
}

LoadRequest LoadRun::pickKind()
{
    int total = 0;
    for (const KindInfo &kind : Kinds)
        total += kind.weight;
    int pick = int(m_random.bounded(total));
    for (int i = 0; i < LoadRequestKinds; ++i) {
        pick -= Kinds[i].weight;
        if (pick < 0)
            return LoadRequest(i);
    }
    return LoadRequest::Listing;
}

void LoadRun::onOutcome(LoadClient *client, const LoadOutcome &outcome)
{
    KindStats &stats = m_stats[int(outcome.kind)];
    ++stats.count;
    stats.elapsedUs.push_back(outcome.elapsedUs);
    if (!outcome.ok) {
        ++stats.errors;
        recordError(QStringLiteral("%1: %2").arg(
            QLatin1String(Kinds[int(outcome.kind)].name), outcome.error));
    }
    // Start the next request from the event loop, not inside the finished socket's signal.
    QTimer::singleShot(0, client, [this, client] { issueNext(client); });
}

void LoadRun::sample()
{
    m_residentMaxKiB = std::max(m_residentMaxKiB, m_server.residentKiB());
    if (m_activeClock.isValid()
        && m_activeClock.elapsed() >= qint64(m_options.durationSeconds) * 1000)
        stopIssuing();
}

void LoadRun::stopIssuing()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_stoppedAtSeconds = double(m_activeClock.nsecsElapsed()) / 1e9;
}

void LoadRun::endActivePhase()
{
    if (m_activeSeconds > 0)
        return;
    m_activeSeconds = double(m_activeClock.nsecsElapsed()) / 1e9;
    waitForDescriptors(m_descriptorsBefore + m_idleConnected, SettleTimeoutMs, [this](int seen) {
        m_descriptorsWithIdle = seen;
        closeIdleConnections();
    });
}

void LoadRun::closeIdleConnections()
{
    for (QTcpSocket *socket : std::as_const(m_idle)) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            recordError(QStringLiteral("an idle connection was closed during the run"));
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_idle.clear();
    waitForDescriptors(m_descriptorsBefore, SettleTimeoutMs, [this](int seen) {
        m_descriptorsAfter = seen;
        report();
    });
}

void LoadRun::waitForDescriptors(int expected, int timeoutMs, std::function<void(int)> then)
{
    auto *poll = new QTimer(this);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    poll->setInterval(20);
    connect(poll, &QTimer::timeout, this, [=] {
        const int seen = m_server.openDescriptors();
        if (seen != expected && clock->elapsed() < timeoutMs)
            return;
        poll->stop();
        poll->deleteLater();
        if (seen != expected)
            recordError(QStringLiteral("server holds %1 descriptors, expected %2 after %3 ms")
                            .arg(seen)
                            .arg(expected)
                            .arg(timeoutMs));
        then(seen);
    });
    poll->start();
}

void LoadRun::recordError(const QString &error)
{
    ++m_errors;
    if (m_errorSamples.size() < MaxErrorSamples)
        m_errorSamples.append(error);
}

void LoadRun::report()
{
    if (m_reported)
        return;
    m_reported = true;
    m_sampler.stop();
    if (m_activeSeconds == 0 && m_activeClock.isValid())
        m_activeSeconds = double(m_activeClock.nsecsElapsed()) / 1e9;
    sample();
    qint64 completed = 0;
    std::printf("\n%-16s %9s %7s %10s %10s %10s\n", "request", "count", "errors", "median ms",
        "p99 ms", "max ms");
    for (int i = 0; i < LoadRequestKinds; ++i) {
        const KindStats &stats = m_stats[i];
        completed += stats.count;
        std::printf("%-16s %9lld %7lld %10.2f %10.2f %10.2f\n", Kinds[i].name, stats.count,
            stats.errors, percentileMs(stats.elapsedUs, 0.5), percentileMs(stats.elapsedUs, 0.99),
            percentileMs(stats.elapsedUs, 1.0));
    }
    const qint64 peakKiB = std::max(m_server.peakResidentKiB(), m_residentMaxKiB);
    std::printf("\nrequests: %lld in %.1f s = %.0f per second (new requests stopped at %.1f s, "
                "those in flight finished)\n",
        completed, m_activeSeconds, m_activeSeconds > 0 ? double(completed) / m_activeSeconds : 0.0,
        m_stoppedAtSeconds);
    std::printf("errors: %lld\n", m_errors);
    std::printf("server resident memory: %.1f MiB before, %.1f MiB peak (VmHWM)\n",
        mebibytes(m_residentBeforeKiB), mebibytes(peakKiB));
    std::printf("server open descriptors: %d before, %d with %d idle connections, %d after "
                "they closed\n",
        m_descriptorsBefore, m_descriptorsWithIdle, m_idleConnected, m_descriptorsAfter);
    for (const QString &error : std::as_const(m_errorSamples))
        std::printf("  error: %s\n", qPrintable(error));
    std::fflush(stdout);
    QCoreApplication::exit(m_errors == 0 ? 0 : 1);
}
