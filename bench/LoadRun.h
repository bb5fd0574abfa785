#pragma once

#include "LoadClient.h"
#include "LoadFixture.h"
#include "ServerProbe.h"

#include <QElapsedTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

struct LoadOptions
{
    LoadTarget target;
    qint64 serverPid = 0;
    QString workDirectory;
    int durationSeconds = 30;
    int clients = 200;
    int guessers = 16;
    int idleConnections = 10000;
    int idleHeaderBytes = 6000;
    int requestLimitSeconds = 30;
    qint64 maxRequests = 1000000;
    qint64 bigFileSize = 64 * 1024 * 1024;
    quint32 seed = 1;
};

// Drives the whole run on one thread: opens the idle connections, which never finish their
// requests (each holds an upload header without its end), and measures what holding them
// costs the server; keeps every active client and every guesser busy until the time or the
// request budget is spent, and a root query going all along; checks that the server closes
// every idle connection once its request is overdue and lets go of its descriptors; and reports.
// Ends the event loop with 0 only when nothing went wrong.
class LoadRun : public QObject
{
public:
    explicit LoadRun(const LoadOptions &options);

    void start();

private:
    struct KindStats
    {
        qint64 count = 0;
        qint64 errors = 0;
        std::vector<qint64> elapsedUs;
    };

    struct IdlePeer
    {
        QTcpSocket *socket = nullptr;
        bool holdsHeader = false;
        qint64 connectedAtMs = -1;
        qint64 closedAtMs = -1;
        qint64 received = 0;
    };

    void openIdleConnections();
    void openNextIdleConnection();
    void onIdleSettled();
    void measureHeldIdle();
    void startClients();
    void probeRoot();
    void issueNext(LoadClient *client, bool guesser);
    LoadRequest pickKind();
    void onOutcome(LoadClient *client, const LoadOutcome &outcome, bool guesser);
    void sample();
    void stopIssuing();
    void endActivePhase();
    void waitForIdleClosed();
    void checkIdleClosed();
    void report();
    void recordError(const QString &error);
    void waitForDescriptors(int expected, int timeoutMs, std::function<void(int)> then);

    LoadOptions m_options;
    LoadFixture m_fixture;
    ServerProbe m_server;
    QElapsedTimer m_runClock;
    std::vector<std::unique_ptr<LoadClient>> m_clients;
    std::unique_ptr<LoadClient> m_rootProbe;
    QTimer m_rootProbeTimer;
    std::vector<IdlePeer> m_idle;
    int m_idleConnected = 0;
    int m_idlePending = 0;
    int m_idleFailed = 0;
    QRandomGenerator m_random;
    QTimer m_sampler;
    QElapsedTimer m_activeClock;
    double m_activeSeconds = 0;
    double m_stoppedAtSeconds = 0;
    bool m_stopping = false;
    qint64 m_issued = 0;
    KindStats m_stats[LoadRequestKinds];
    KindStats m_rootWhileHeld;
    QStringList m_errorSamples;
    qint64 m_errors = 0;
    bool m_reported = false;

    double m_cpuBefore = 0;
    double m_cpuHeld = 0; // while only the idle connections were held
    qint64 m_residentBeforeKiB = 0;
    qint64 m_residentWithIdleKiB = 0;
    qint64 m_residentMaxKiB = 0;
    int m_descriptorsBefore = 0;
    int m_descriptorsWithIdle = -1;
    int m_descriptorsAfter = -1;
    std::vector<qint64> m_idleClosedAfterMs;
};
