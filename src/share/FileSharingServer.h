#pragma once

#include "GuessLimiter.h"
#include "ServerScratch.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QSharedPointer>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class ReplyStream;
struct UploadContext;
struct Reply;
namespace ShareProtocol {
struct Request;
struct UploadHeader;
} // namespace ShareProtocol

// Answers the share protocol on port 12345 of every local address, behind a share password.
class FileSharingServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit FileSharingServer(QObject *parent = nullptr);
    ~FileSharingServer() override;

    void setPassword(const QString &password);

    // Raises the soft limit on open descriptors to the hard limit; called once at program start.
    static void raiseDescriptorLimit();
    // For tests only: how long an archive run may take before it is ended.
    static void setArchiverTimeoutForTests(int milliseconds);
    // For tests only: how long a connection may take to send a whole request (the first line
    // and size line of an upload), and an upload may go without a byte.
    static void setRequestTimeoutForTests(int milliseconds);
    static void setUploadStallTimeoutForTests(int milliseconds);
    // For tests only: how long a whole upload waits for another writer's lock on its target.
    static void setLockWaitTimeoutForTests(int milliseconds);
    // For tests only: how late the first slowed wrong-password reply of an address comes, and
    // the latest that any comes.
    static void setWrongPasswordDelaysForTests(int firstMilliseconds, int maxMilliseconds);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    using Context = QSharedPointer<UploadContext>;

    void setDeadline(QTcpSocket *socket, const Context &ctx, qint64 inMs);
    void clearDeadline(const Context &ctx);
    void passDeadlines();
    void onDeadline(QTcpSocket *socket, const Context &ctx);
    void handleArrival(QTcpSocket *socket, const Context &ctx);
    void acceptUpload(
        QTcpSocket *socket, const Context &ctx, const ShareProtocol::UploadHeader &header);
    void awaitVerdict(
        QTcpSocket *socket, const Context &ctx, bool passwordRight, std::function<void()> proceed);
    void giveDueVerdicts();
    void answerRequest(
        QTcpSocket *socket, const Context &ctx, const ShareProtocol::Request &request);
    void answerListing(
        QTcpSocket *socket, const Context &ctx, const ShareProtocol::Request &request);
    void answerFile(QTcpSocket *socket, const Context &ctx, const ShareProtocol::Request &request);
    void receiveUploadContent(QTcpSocket *socket, const Context &ctx);
    void finishUpload(QTcpSocket *socket, const Context &ctx);
    void commitUpload(ReplyStream *stream, const Context &ctx);
    void retryLockedUploads();
    void deliver(QTcpSocket *socket, const Context &ctx, Reply reply);
    ReplyStream *takeOver(QTcpSocket *socket);

    bool descriptorsFree(int count);
    void waitForDescriptor(QTcpSocket *socket, const Context &ctx, std::function<void()> step);
    void waitForDescriptor(ReplyStream *stream, const Context &ctx, std::function<void()> step);
    // connection: the peer's socket, or the stream that has taken its connection over.
    void queueForDescriptor(QObject *connection, const Context &ctx, std::function<void()> step);
    void runWaitingSteps();
    void acceptConnections();
    void onConnectionClosed();
    void resumeAcceptingWhenRoom();
    bool fillReserve();
    void releaseReserve();

    struct Waiting
    {
        QPointer<QObject> connection;
        std::function<void()> step;
    };
    struct LockWait
    {
        QPointer<ReplyStream> stream;
        Context ctx;
    };
    // One timer for all of them: Qt's timers cost the event loop more the more there are.
    struct Deadline
    {
        // Watched as a QObject: a checked cast may need a descriptor, and none may be free.
        QPointer<QObject> connection;
        QTcpSocket *socket;
        QWeakPointer<UploadContext> ctx;
    };
    using Deadlines = std::multimap<qint64, Deadline>;
    friend struct UploadContext;
    // A request whose verdict on its password waits for its address's turn.
    struct Verdict
    {
        QPointer<QObject> connection; // as the deadline's
        QTcpSocket *socket;
        Context ctx;
        std::function<void()> proceed; // answers it once its password has passed
    };

    // First made, last gone: what the connections stage in it goes before it does.
    ServerScratch m_scratch;
    QString m_password;
    QElapsedTimer m_clock;
    Deadlines m_deadlines;
    QTimer m_deadlineTimer;
    GuessLimiter m_guesses;
    std::unordered_map<quint64, Verdict> m_verdicts;
    quint64 m_lastVerdict = 0;
    QTimer m_verdictTimer;
    // Kept free for the connections already accepted, so that they can always be answered.
    QList<int> m_reserve;
    std::deque<Waiting> m_waiting;
    std::vector<LockWait> m_lockWaits;
    QTimer m_lockRetryTimer;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer m_retryTimer;
    bool m_acceptPaused = false;
};
