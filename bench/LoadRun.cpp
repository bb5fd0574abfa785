/*
 * Runs the benchmark as a chain of timer- and signal-driven phases on the event loop. start builds
 * the fixture and reads the server's baseline; idle connections are then opened and left holding
 * unfinished requests. Their memory cost is read and the root probe runs alone for a while before
 * the active clients and guessers start. Each finished request issues the next until the duration
 * or request cap is reached. Once no client is busy, the run waits for the server to close the
 * idle connections, checks that its descriptors return to the baseline, and prints the report; a
 * hard limit set in start forces the report if a phase stalls.
 */
#include "LoadRun.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstdio>

namespace {

// Period of sample, which both tracks peak memory and stops issuing once the duration has passed.
constexpr int SampleIntervalMs = 100;
// Connects in flight at once while idle connections open; each one that settles opens the next.
constexpr int MaxPendingIdleConnects = 100;
constexpr int SettleTimeoutMs = 20000;
// Only this many messages are kept for printing, while m_errors counts them all.
constexpr int MaxErrorSamples = 20;
// Settling, the per-request time-out, the idle connections' time limit and the descriptor checks
// all fit into this.
constexpr int HardLimitSlackMs = 120000;
// How long the server has to read what the idle connections sent before its memory is read, and
// how long the root query goes on alone while they are held.
constexpr int IdleReadMs = 500;
constexpr int HoldAloneMs = 5000;
constexpr int RootProbeIntervalMs = 250;
constexpr qint64 RootProbeTargetMs = 1000;
// The server's clock starts at its accept, a little after the peer's connect.
constexpr qint64 IdleCloseSlackMs = 2000;
constexpr qint64 IdleCloseEarlyMs = 500;
// What holding unfinished requests may cost the server: 128 MiB for 10,000 of them.
constexpr double HeldBudgetKiB = 128.0 * 1024 / 10000;

struct KindInfo
{
    const char *name;
    int weight; // in the active clients' mix
};

// Big files are few but long, so they still take a fair share of the connections at any time.
// Wrong passwords come from the guessers alone, root queries from the probe alone.
constexpr KindInfo Kinds[LoadRequestKinds] = {{"listing", 25}, {"small file", 35},
    {"64 MiB file", 3}, {"upload", 22}, {"wrong password", 0}, {"root, under load", 0}};

// Each guesser has a loopback address of its own, none of them 127.0.0.1.
QHostAddress guesserAddress(int index)
{
    return QHostAddress(QStringLiteral("127.0.%1.%2").arg(1 + index / 250).arg(1 + index % 250));
}

// Takes the samples by value so nth_element reorders a copy. The index is fraction times count,
// clamped to the last one: with 200 samples, 0.99 picks index 198 and 1.0 picks 199, the maximum.
// Samples are in microseconds; the result is in milliseconds.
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
    // Exit code 2 marks a setup failure, apart from 1 for a run that recorded errors.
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
    m_runClock.start();
    m_descriptorsBefore = m_server.openDescriptors();
    m_residentBeforeKiB = m_server.residentKiB();
    m_residentMaxKiB = m_residentBeforeKiB;
    m_cpuBefore = m_server.cpuSeconds();
    m_sampler.start();
    // Fires after the duration, the server's request limit and the slack; it reports whatever has
    // been gathered, and report's own guard stops a later second report.
    QTimer::singleShot(
        qint64(m_options.durationSeconds + m_options.requestLimitSeconds) * 1000 + HardLimitSlackMs,
        this, [this] {
            recordError(QStringLiteral("the run did not end in time"));
            report();
        });
    std::printf("share-load: %d clients and %d guessers for %d s, %d idle connections, against "
                "%s:%u (pid %lld: %d descriptors, %.1f MiB resident)\n",
        m_options.clients, m_options.guessers, m_options.durationSeconds, m_options.idleConnections,
        qPrintable(m_options.target.host), m_options.target.port, m_options.serverPid,
        m_descriptorsBefore, mebibytes(m_residentBeforeKiB));
    std::fflush(stdout);
    m_rootProbe = std::make_unique<LoadClient>(
        m_options.target, m_fixture, -1, [this](const LoadOutcome &outcome) {
            // Only while nothing but the idle connections loads the server is its time a target.
            const bool held = !m_activeClock.isValid();
            KindStats &stats = held ? m_rootWhileHeld : m_stats[int(LoadRequest::Root)];
            ++stats.count;
            stats.elapsedUs.push_back(outcome.elapsedUs);
            // Only a successful answer can be too slow; a failed one is recorded below.
            if (held && outcome.ok && outcome.elapsedUs > RootProbeTargetMs * 1000)
                recordError(QStringLiteral("root query answered after %1 ms")
                                .arg(outcome.elapsedUs / 1000));
            if (!outcome.ok) {
                ++stats.errors;
                recordError(QStringLiteral("root query: ") + outcome.error);
            }
        });
    m_rootProbeTimer.setInterval(RootProbeIntervalMs);
    connect(&m_rootProbeTimer, &QTimer::timeout, this, [this] { probeRoot(); });
    m_idle.reserve(std::size_t(m_options.idleConnections));
    openIdleConnections();
}

void LoadRun::openIdleConnections()
{
    // With no idle connections the measurement and probe-alone phase still run, so the clients
    // start along the same path.
    if (m_options.idleConnections == 0) {
        measureHeldIdle();
        return;
    }
    // Example: for 10,000 idle connections the first 100 are opened here, and the rest one per
    // settled connect in onIdleSettled.
    while (m_idlePending < MaxPendingIdleConnects && int(m_idle.size()) < m_options.idleConnections)
        openNextIdleConnection();
}

// Each sends an upload header that never ends (or, with no header bytes, nothing at all).
void LoadRun::openNextIdleConnection()
{
    // The lambdas below capture this position and look the peer up in m_idle on each signal.
    const std::size_t index = m_idle.size();
    IdlePeer peer;
    peer.socket = new QTcpSocket(this);
    peer.holdsHeader = m_options.idleHeaderBytes > 0;
    m_idle.push_back(peer);
    QTcpSocket *socket = peer.socket;
    ++m_idlePending;
    connect(socket, &QTcpSocket::connected, this, [this, index] {
        IdlePeer &idle = m_idle[index];
        idle.connectedAtMs = m_runClock.elapsed();
        if (idle.holdsHeader) {
            // Example: with 100 header bytes the 14-byte prefix is padded with 86 'a' bytes and no
            // line end, so the request never completes; a size under 14 sends the prefix alone.
            const QByteArray start = "guess|UPLOAD|/";
            idle.socket->write(
                start + QByteArray(qMax(0, m_options.idleHeaderBytes - int(start.size())), 'a'));
        }
        // Settling frees a pending slot, and onIdleSettled uses it for the next connect.
        --m_idlePending;
        ++m_idleConnected;
        onIdleSettled();
    });
    connect(socket, &QTcpSocket::readyRead, this,
        [this, index] { m_idle[index].received += m_idle[index].socket->readAll().size(); });
    connect(socket, &QTcpSocket::disconnected, this,
        [this, index] { m_idle[index].closedAtMs = m_runClock.elapsed(); });
    connect(socket, &QTcpSocket::errorOccurred, this,
        [this, index](QAbstractSocket::SocketError error) {
            IdlePeer &idle = m_idle[index];
            // The server's close of an overdue request is the end expected.
            if (error == QAbstractSocket::RemoteHostClosedError && idle.connectedAtMs >= 0)
                return;
            recordError(QStringLiteral("idle connection: ") + idle.socket->errorString());
            // Settle counts were already moved on connect, so only a failed connect moves them
            // here.
            if (idle.connectedAtMs >= 0)
                return;
            --m_idlePending;
            ++m_idleFailed;
            onIdleSettled();
        });
    socket->connectToHost(m_options.target.host, m_options.target.port);
}

void LoadRun::onIdleSettled()
{
    // Opens the next peer while any are left to create; once every peer has connected or failed,
    // waits for the server's descriptor count to rise by the number connected.
    if (int(m_idle.size()) < m_options.idleConnections) {
        openNextIdleConnection();
    } else if (m_idleConnected + m_idleFailed == m_options.idleConnections) {
        // Connected on our side is not yet accepted on the server's.
        waitForDescriptors(
            m_descriptorsBefore + m_idleConnected, SettleTimeoutMs, [this](int seen) {
                // Either the count expected or the last one read before the wait timed out.
                m_descriptorsWithIdle = seen;
                measureHeldIdle();
            });
    }
}

// What holding the unfinished requests costs, read before any active client adds its own; the
// root query goes on alone for a while, then beside the clients until the end.
void LoadRun::measureHeldIdle()
{
    // Waits IdleReadMs so the server has read what the idle peers sent before its memory is read.
    QTimer::singleShot(IdleReadMs, this, [this] {
        m_residentWithIdleKiB = m_server.residentKiB();
        const qint64 grownKiB = m_residentWithIdleKiB - m_residentBeforeKiB;
        std::printf("share-load: %d idle connections held, each with an unfinished upload header "
                    "of %d bytes; server holds %d descriptors, %.1f MiB resident: %.1f MiB more\n",
            m_idleConnected, m_options.idleHeaderBytes, m_server.openDescriptors(),
            mebibytes(m_residentWithIdleKiB), mebibytes(grownKiB));
        std::fflush(stdout);
        // Example: 10,000 held connections allow 131,072 KiB of growth, that is 128 MiB.
        if (double(grownKiB) > HeldBudgetKiB * m_idleConnected)
            recordError(QStringLiteral("holding %1 unfinished requests took %2 MiB, more than %3")
                            .arg(m_idleConnected)
                            .arg(mebibytes(grownKiB), 0, 'f', 1)
                            .arg(HeldBudgetKiB * m_idleConnected / 1024, 0, 'f', 1));
        // The first probe goes at once, then one per timer tick; probeRoot skips a tick while a
        // probe is in flight.
        probeRoot();
        m_rootProbeTimer.start();
        // Server CPU over the hold-alone window, when only the idle connections and the probe are
        // present.
        const double cpuBeforeHold = m_server.cpuSeconds();
        QTimer::singleShot(HoldAloneMs, this, [this, cpuBeforeHold] {
            m_cpuHeld = m_server.cpuSeconds() - cpuBeforeHold;
            startClients();
        });
    });
}

void LoadRun::startClients()
{
    // From here the probe's outcomes count toward the Root row, and sample measures the duration
    // from this point.
    m_activeClock.start();
    const int peers = m_options.clients + m_options.guessers;
    for (int id = 0; id < peers; ++id) {
        // Ids below clients are active clients; the rest are guessers, each bound to its own
        // loopback address.
        const bool guesser = id >= m_options.clients;
        m_clients.push_back(std::make_unique<LoadClient>(
            m_options.target, m_fixture, id,
            [this, id, guesser](const LoadOutcome &outcome) {
                // Looks the client up by id when called; the vector is filled before any request
                // starts.
                onOutcome(m_clients[size_t(id)].get(), outcome, guesser);
            },
            guesser ? guesserAddress(id - m_options.clients) : QHostAddress()));
    }
    for (int id = 0; id < peers; ++id)
        issueNext(m_clients[size_t(id)].get(), id >= m_options.clients);
    // With no peers nothing would ever call issueNext, so the active phase ends here.
    if (peers == 0)
        endActivePhase();
}

void LoadRun::probeRoot()
{
    if (!m_rootProbe->isBusy())
        m_rootProbe->start(LoadRequest::Root, 0);
}

void LoadRun::issueNext(LoadClient *client, bool guesser)
{
    // After the stop, each finishing client lands here; the last one finds no client busy and ends
    // the phase, and endActivePhase ignores any repeat.
    if (m_stopping || m_issued >= m_options.maxRequests) {
        stopIssuing();
        const bool anyBusy = std::any_of(
            m_clients.begin(), m_clients.end(), [](const auto &c) { return c->isBusy(); });
        if (!anyBusy)
            endActivePhase();
        return;
    }
    // Counted when issued, so maxRequests caps requests started, those in flight at the stop
    // included.
    ++m_issued;
    // Guessers only send wrong passwords; the random word becomes the client's choice.
    client->start(guesser ? LoadRequest::WrongPassword : pickKind(), m_random.generate());
}

LoadRequest LoadRun::pickKind()
{
    // Draws in proportion to the weights. The total is 85; a draw of 30 passes listing (25) and
    // lands in small file. Kinds of weight 0 are never drawn.
    int total = 0;
    for (const KindInfo &kind : Kinds)
        total += kind.weight;
    int pick = int(m_random.bounded(total));
    for (int i = 0; i < LoadRequestKinds; ++i) {
        pick -= Kinds[i].weight;
        if (pick < 0)
            return LoadRequest(i);
    }
    // Not reached while the weights sum above zero.
    return LoadRequest::Listing;
}

void LoadRun::onOutcome(LoadClient *client, const LoadOutcome &outcome, bool guesser)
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
    QTimer::singleShot(0, client, [this, client, guesser] { issueNext(client, guesser); });
}

void LoadRun::sample()
{
    // report also reads the server's own peak, as samples every 100 ms can miss a short one.
    m_residentMaxKiB = std::max(m_residentMaxKiB, m_server.residentKiB());
    // The active clock only runs once clients start; requests in flight finish after the stop.
    if (m_activeClock.isValid()
        && m_activeClock.elapsed() >= qint64(m_options.durationSeconds) * 1000)
        stopIssuing();
}

void LoadRun::stopIssuing()
{
    // Keeps the time of the first stop only.
    if (m_stopping)
        return;
    m_stopping = true;
    m_stoppedAtSeconds = double(m_activeClock.nsecsElapsed()) / 1e9;
}

void LoadRun::endActivePhase()
{
    // m_activeSeconds stays 0 until set here, so a second call returns at once.
    if (m_activeSeconds > 0)
        return;
    m_activeSeconds = double(m_activeClock.nsecsElapsed()) / 1e9;
    waitForIdleClosed();
}

// Every idle connection's request is overdue once the server's limit has passed since it came.
void LoadRun::waitForIdleClosed()
{
    // The deadline follows the latest connect: for example, a last connect at 3,000 ms and a 10 s
    // limit give 15,000 ms on the run clock once the 2,000 ms slack is added.
    qint64 lastConnectMs = 0;
    for (const IdlePeer &idle : m_idle)
        lastConnectMs = std::max(lastConnectMs, idle.connectedAtMs);
    const qint64 deadlineMs =
        lastConnectMs + qint64(m_options.requestLimitSeconds) * 1000 + IdleCloseSlackMs;
    auto *poll = new QTimer(this);
    poll->setInterval(50);
    connect(poll, &QTimer::timeout, this, [this, poll, deadlineMs] {
        // Peers that never connected count as closed.
        const bool allClosed = std::all_of(m_idle.begin(), m_idle.end(),
            [](const IdlePeer &idle) { return idle.connectedAtMs < 0 || idle.closedAtMs >= 0; });
        if (!allClosed && m_runClock.elapsed() < deadlineMs)
            return;
        poll->stop();
        poll->deleteLater();
        checkIdleClosed();
    });
    poll->start();
}

void LoadRun::checkIdleClosed()
{
    // Stopping the probe here limits the Root row to the time the clients ran and the wait for the
    // closes.
    m_rootProbeTimer.stop();
    const qint64 limitMs = qint64(m_options.requestLimitSeconds) * 1000;
    int open = 0;
    int early = 0;
    int late = 0;
    int answered = 0;
    for (const IdlePeer &idle : m_idle) {
        if (idle.connectedAtMs < 0)
            continue;
        if (idle.closedAtMs < 0) {
            ++open;
        } else {
            // With a 10 s limit, a close after 9,400 ms is early (under 9,500) and one after
            // 12,100 ms is late (over 12,000).
            const qint64 after = idle.closedAtMs - idle.connectedAtMs;
            m_idleClosedAfterMs.push_back(after);
            early += after < limitMs - IdleCloseEarlyMs;
            late += after > limitMs + IdleCloseSlackMs;
        }
        answered += idle.received > 0;
        // Detaching this object's handlers first keeps the abort from recording a close or an
        // error.
        idle.socket->disconnect(this);
        idle.socket->abort();
        idle.socket->deleteLater();
    }
    if (open > 0)
        recordError(QStringLiteral("%1 idle connections still open after the limit").arg(open));
    if (early + late > 0)
        recordError(QStringLiteral("%1 idle connections closed before the limit, %2 well after")
                        .arg(early)
                        .arg(late));
    if (answered > 0)
        recordError(QStringLiteral("%1 idle connections were sent something").arg(answered));
    // With every socket aborted, the server's descriptors should return to the count read before
    // the run.
    waitForDescriptors(m_descriptorsBefore, SettleTimeoutMs, [this](int seen) {
        m_descriptorsAfter = seen;
        report();
    });
}

// Polls the server's descriptor count every 20 ms until it equals expected or timeoutMs passes,
// then hands the last count to then. A miss is recorded as an error but the chain goes on. The
// clock is shared so every copy of the lambda sees the same start.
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
    // The hard limit and the normal end can both call this; only the first prints.
    if (m_reported)
        return;
    m_reported = true;
    m_sampler.stop();
    // When the hard limit cuts the run short, the active time runs up to now.
    if (m_activeSeconds == 0 && m_activeClock.isValid())
        m_activeSeconds = double(m_activeClock.nsecsElapsed()) / 1e9;
    // A last memory sample before the peak is printed.
    sample();
    qint64 completed = 0;
    std::printf("\n%-16s %9s %7s %10s %10s %10s\n", "request", "count", "errors", "median ms",
        "p99 ms", "max ms");
    const auto printRow = [](const char *name, const KindStats &stats) {
        std::printf("%-16s %9lld %7lld %10.2f %10.2f %10.2f\n", name, stats.count, stats.errors,
            percentileMs(stats.elapsedUs, 0.5), percentileMs(stats.elapsedUs, 0.99),
            percentileMs(stats.elapsedUs, 1.0));
    };
    for (int i = 0; i < LoadRequestKinds; ++i) {
        // Root queries are left out of the throughput, as the probe runs apart from the clients.
        if (LoadRequest(i) != LoadRequest::Root)
            completed += m_stats[i].count;
        printRow(Kinds[i].name, m_stats[i]);
    }
    printRow("root, idle held", m_rootWhileHeld);
    const qint64 peakKiB = std::max(m_server.peakResidentKiB(), m_residentMaxKiB);
    std::printf("\nrequests: %lld in %.1f s = %.0f per second (new requests stopped at %.1f s, "
                "those in flight finished)\n",
        completed, m_activeSeconds, m_activeSeconds > 0 ? double(completed) / m_activeSeconds : 0.0,
        m_stoppedAtSeconds);
    std::printf("errors: %lld\n", m_errors);
    std::printf("server CPU: %.2f s over the whole run of %.1f s; %.2f s in the %.1f s while only "
                "the idle connections were held\n",
        m_server.cpuSeconds() - m_cpuBefore, double(m_runClock.elapsed()) / 1000, m_cpuHeld,
        HoldAloneMs / 1000.0);
    std::printf("server resident memory: %.1f MiB before, %.1f MiB holding %d unfinished "
                "requests (%.1f KiB each; at most %.1f allowed), %.1f MiB peak (VmHWM)\n",
        mebibytes(m_residentBeforeKiB), mebibytes(m_residentWithIdleKiB), m_idleConnected,
        m_idleConnected > 0 ? double(m_residentWithIdleKiB - m_residentBeforeKiB) / m_idleConnected
                            : 0.0,
        HeldBudgetKiB, mebibytes(peakKiB));
    std::vector<qint64> &closed = m_idleClosedAfterMs;
    // Sorted in place; with an even count, the median printed is the upper of the two middle
    // values.
    std::sort(closed.begin(), closed.end());
    if (!closed.empty())
        std::printf("unfinished requests closed by the server %.2f s to %.2f s after their "
                    "connection, median %.2f s (limit %d s)\n",
            double(closed.front()) / 1000, double(closed.back()) / 1000,
            double(closed[closed.size() / 2]) / 1000, m_options.requestLimitSeconds);
    std::printf("server open descriptors: %d before, %d with %d idle connections, %d after "
                "they closed\n",
        m_descriptorsBefore, m_descriptorsWithIdle, m_idleConnected, m_descriptorsAfter);
    for (const QString &error : std::as_const(m_errorSamples))
        std::printf("  error: %s\n", qPrintable(error));
    std::fflush(stdout);
    // Exits 0 only when no phase recorded an error.
    QCoreApplication::exit(m_errors == 0 ? 0 : 1);
}
