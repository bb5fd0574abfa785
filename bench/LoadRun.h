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
    int idleConnections = 1000;
    qint64 maxRequests = 1000000;
    qint64 bigFileSize = 64 * 1024 * 1024;
    quint32 seed = 1;
};

// Drives the whole run on one thread: holds the idle connections open, keeps every active client
// busy until the time or the request budget is spent, then watches the server let go of its
// descriptors, and reports. Ends the event loop with 0 only when nothing went wrong.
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

    void openIdleConnections();
    void openNextIdleConnection();
    void onIdleSettled();
    void startClients();
    void issueNext(LoadClient *client);
    LoadRequest pickKind();
    void onOutcome(LoadClient *client, const LoadOutcome &outcome);
    void sample();
    void stopIssuing();
    void endActivePhase();
    void closeIdleConnections();
    void report();
    void recordError(const QString &error);
    void waitForDescriptors(int expected, int timeoutMs, std::function<void(int)> then);

    LoadOptions m_options;
    LoadFixture m_fixture;
    ServerProbe m_server;
    std::vector<std::unique_ptr<LoadClient>> m_clients;
    QVector<QTcpSocket *> m_idle;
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
    QStringList m_errorSamples;
    qint64 m_errors = 0;
    bool m_reported = false;

    qint64 m_residentBeforeKiB = 0;
    qint64 m_residentMaxKiB = 0;
    int m_descriptorsBefore = 0;
    int m_descriptorsWithIdle = -1;
    int m_descriptorsAfter = -1;
};
