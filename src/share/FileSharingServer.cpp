#include "FileSharingServer.h"

#include "ReplyStream.h"
#include "ShareProtocol.h"
#include "UploadFile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ShareProtocol;

namespace {

constexpr int ListenBacklog = 256;
int archiverTimeoutMs = 30000;
int requestTimeoutMs = 30000;
int uploadStallTimeoutMs = 60000;
int lockWaitTimeoutMs = 60000;
int wrongPasswordFirstDelayMs = 250;
int wrongPasswordMaxDelayMs = 2000;

// Descriptors that answering needs beyond the connection's own, probed for where a failure to
// open would be hidden: an upload's temporary file and the connection's duplicate, or the
// archiver's pipes and null devices.
constexpr int UploadDescriptors = 2;
constexpr int ArchiveDescriptors = 8;
constexpr int ReserveDescriptors = ArchiveDescriptors;
// How often waiting connections and a paused accept look again for a free descriptor, besides
// every close of a connection, and uploads held up by another writer's lock look again for it.
constexpr int RetryIntervalMs = 100;
// What a waiting connection buffers of what its peer sends meanwhile.
constexpr qint64 WaitingReadBufferSize = 64 * 1024;
// Likewise while its password waits for a verdict: those of many peers may wait at once.
constexpr qint64 VerdictReadBufferSize = 4 * 1024;

bool outOfDescriptors()
{
    return errno == EMFILE || errno == ENFILE;
}

int openPlaceholder()
{
    return ::open("/", O_PATH | O_CLOEXEC);
}

} // namespace

struct Reply
{
    QByteArray head;
    int file = -1; // a file reply's open file, whose first fileBytes follow the head
    qint64 fileBytes = 0;
    qint64 delayMs = 0; // how long the head is held back
};

struct UploadContext
{
    ~UploadContext()
    {
        if (pending.file >= 0)
            ::close(pending.file);
    }

    qint64 expectedSize = 0;
    qint64 receivedSize = 0;
    UploadFile file;
    bool headerParsed = false;
    QByteArray buffer;

    // Ends a request that is not whole in time, and later an upload that stalls.
    std::optional<FileSharingServer::Deadlines::iterator> deadline;
    QElapsedTimer progress;
    // The upload header's password has had its turn.
    bool verdictGiven = false;
    qint64 lockWaitEndsAt = -1;

    // Set while the connection waits for a descriptor or a verdict; what arrives meanwhile
    // stays unread.
    bool waiting = false;
    Reply pending;
};

namespace {

// Opening a FIFO would wait for a writer, and a device could be read without end: both would
// hold up the server's one thread, so only regular files are served.
int openRegularFile(const QString &path, qint64 &size)
{
    if (path.isEmpty() || !isFileSystemPath(path)) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    size = status.st_size;
    return fd;
}

QByteArray archive(const QString &targetPath, ServerScratch &scratch)
{
    if (!isFileSystemPath(targetPath))
        return CompressionFailed;
    // A folder of its own for every request: two targets of one name never share an archive.
    // zip writes its work file there too, so that a run ended early leaves nothing elsewhere.
    const QString folder = scratch.newFolder(QStringLiteral("archive-"));
    if (folder.isEmpty())
        return CompressionFailed;
    const ArchiveJob job = archiveJob(targetPath, folder, folder);

    QProcess zipProc;
    zipProc.setWorkingDirectory(job.workingDirectory);
    zipProc.setStandardInputFile(QProcess::nullDevice());
    zipProc.setStandardOutputFile(QProcess::nullDevice());
    zipProc.setStandardErrorFile(QProcess::nullDevice());
    zipProc.start(QStringLiteral("zip"), job.arguments, QIODevice::ReadWrite);
    // Ended early, zip is killed and waited for before its folder goes.
    if (!zipProc.waitForFinished(archiverTimeoutMs)) {
        zipProc.kill();
        zipProc.waitForFinished();
    }
    if (QFile::exists(job.zipPath))
        return job.zipPath.toUtf8();
    QDir(folder).removeRecursively();
    return CompressionFailed;
}

} // namespace

FileSharingServer::FileSharingServer(QObject *parent)
    : QTcpServer(parent)
{
    m_retryTimer.setInterval(RetryIntervalMs);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        runWaitingSteps();
        resumeAcceptingWhenRoom();
    });
    m_lockRetryTimer.setInterval(RetryIntervalMs);
    connect(&m_lockRetryTimer, &QTimer::timeout, this, &FileSharingServer::retryLockedUploads);
    m_verdictTimer.setSingleShot(true);
    connect(&m_verdictTimer, &QTimer::timeout, this, &FileSharingServer::giveDueVerdicts);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &FileSharingServer::passDeadlines);
    m_clock.start();
    fillReserve();

    // Many peers connecting at once should not see their handshakes dropped while one request
    // is answered.
    setListenBacklogSize(ListenBacklog);
    if (!listen(QHostAddress::Any, ServerPort)) {
        qDebug() << "Server could not start:" << errorString();
        return;
    }
    qDebug() << "Server started on port:" << serverPort();
    // Qt's socket engine keeps the first error it meets for good, and the first is as a rule
    // the empty queue that ends a batch of accepts: a later EMFILE then passes for an empty
    // queue, and Qt polls again at once. So the server accepts by itself.
    pauseAccepting();
    m_acceptNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(
        m_acceptNotifier, &QSocketNotifier::activated, this, &FileSharingServer::acceptConnections);
}

// Open connections end with the server, replies still streaming included, so that no handler
// outlives it.
FileSharingServer::~FileSharingServer()
{
    delete m_acceptNotifier;
    const QObjectList connections = children();
    for (QObject *child : connections) {
        if (qobject_cast<QTcpSocket *>(child) || qobject_cast<ReplyStream *>(child)) {
            child->disconnect();
            delete child;
        }
    }
    releaseReserve();
}

void FileSharingServer::setPassword(const QString &password)
{
    m_password = password;
}

void FileSharingServer::raiseDescriptorLimit()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void FileSharingServer::setArchiverTimeoutForTests(int milliseconds)
{
    archiverTimeoutMs = milliseconds;
}

void FileSharingServer::setRequestTimeoutForTests(int milliseconds)
{
    requestTimeoutMs = milliseconds;
}

void FileSharingServer::setUploadStallTimeoutForTests(int milliseconds)
{
    uploadStallTimeoutMs = milliseconds;
}

void FileSharingServer::setLockWaitTimeoutForTests(int milliseconds)
{
    lockWaitTimeoutMs = milliseconds;
}

void FileSharingServer::setWrongPasswordDelaysForTests(int firstMilliseconds, int maxMilliseconds)
{
    wrongPasswordFirstDelayMs = firstMilliseconds;
    wrongPasswordMaxDelayMs = maxMilliseconds;
}

void FileSharingServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    const Context ctx(new UploadContext);
    connect(
        socket, &QTcpSocket::readyRead, socket, [this, socket, ctx] { handleArrival(socket, ctx); },
        Qt::DirectConnection);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, &FileSharingServer::onConnectionClosed);
    setDeadline(socket, ctx, requestTimeoutMs);
}

void FileSharingServer::setDeadline(QTcpSocket *socket, const Context &ctx, qint64 inMs)
{
    clearDeadline(ctx);
    ctx->deadline =
        m_deadlines.insert({m_clock.elapsed() + inMs, {socket, socket, ctx.toWeakRef()}});
    if (*ctx->deadline == m_deadlines.begin())
        m_deadlineTimer.start(int(inMs));
}

void FileSharingServer::clearDeadline(const Context &ctx)
{
    if (ctx->deadline)
        m_deadlines.erase(*ctx->deadline);
    ctx->deadline.reset();
}

void FileSharingServer::passDeadlines()
{
    const qint64 now = m_clock.elapsed();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const Deadline passed = m_deadlines.begin()->second;
        m_deadlines.erase(m_deadlines.begin());
        const Context ctx = passed.ctx.toStrongRef();
        if (!ctx)
            continue;
        ctx->deadline.reset();
        if (passed.connection)
            onDeadline(passed.socket, ctx);
    }
    if (!m_deadlines.empty())
        m_deadlineTimer.start(int(qMax<qint64>(0, m_deadlines.begin()->first - now)));
}

// A request that is not whole in time, or an upload that has stalled, ends without a reply; a
// stalled upload ends as one cut short, and its target keeps what it had.
void FileSharingServer::onDeadline(QTcpSocket *socket, const Context &ctx)
{
    if (ctx->headerParsed) {
        const qint64 idle = ctx->progress.elapsed();
        if (idle < uploadStallTimeoutMs) {
            setDeadline(socket, ctx, uploadStallTimeoutMs - idle);
            return;
        }
        ctx->file.discard();
    }
    deliver(socket, ctx, {});
}

void FileSharingServer::handleArrival(QTcpSocket *socket, const Context &ctx)
{
    if (ctx->waiting)
        return;
    // Taken whole, the socket's own buffer hands its block over instead of keeping one for every
    // connection.
    ctx->buffer.append(socket->read(socket->bytesAvailable()));
    if (ctx->headerParsed) {
        ctx->progress.restart();
        receiveUploadContent(socket, ctx);
        return;
    }
    if (holdsUploadMarker(ctx->buffer)) {
        const UploadHeader header = parseUploadHeader(ctx->buffer, m_password);
        if (header.status == UploadHeader::Incomplete) {
            // Held at its own size: an arrival may come in a block many times as large.
            ctx->buffer = QByteArray(ctx->buffer.constData(), ctx->buffer.size());
            return;
        }
        clearDeadline(ctx);
        if (header.passwordTested && !ctx->verdictGiven) {
            const bool passwordRight = header.error != InvalidPassword;
            if (!passwordRight)
                ctx->buffer.clear();
            awaitVerdict(socket, ctx, passwordRight,
                passwordRight ? std::function<void()>([this, socket, ctx] {
                    ctx->verdictGiven = true;
                    handleArrival(socket, ctx);
                })
                              : std::function<void()>());
            return;
        }
        acceptUpload(socket, ctx, header);
        return;
    }
    clearDeadline(ctx);
    const Request request = parseRequest(ctx->buffer);
    ctx->buffer.clear();
    qDebug() << "Received request:" << loggableRequest(request.text);
    if (!testsPassword(request)) {
        answerRequest(socket, ctx, request);
        return;
    }
    const bool passwordRight = passwordMatches(m_password, request.password);
    awaitVerdict(socket, ctx, passwordRight,
        passwordRight ? std::function<void()>(
            [this, socket, ctx, request] { answerRequest(socket, ctx, request); })
                      : std::function<void()>());
}

void FileSharingServer::acceptUpload(
    QTcpSocket *socket, const Context &ctx, const UploadHeader &header)
{
    if (header.status == UploadHeader::Refused) {
        deliver(socket, ctx, {header.error});
        return;
    }
    if (!descriptorsFree(UploadDescriptors)) {
        waitForDescriptor(socket, ctx, [this, socket, ctx] { handleArrival(socket, ctx); });
        return;
    }
    if (!ctx->file.open(header.targetPath, m_scratch.path())) {
        deliver(socket, ctx, {CannotOpenForWriting});
        return;
    }
    ctx->headerParsed = true;
    ctx->expectedSize = header.size;
    ctx->buffer.remove(0, header.contentOffset);
    ctx->progress.start();
    setDeadline(socket, ctx, uploadStallTimeoutMs);
    receiveUploadContent(socket, ctx);
}

// Every verdict on a password waits for its address's turn: at once, unless the address has
// guessed wrong too often of late. A share without a password has nothing to guess.
void FileSharingServer::awaitVerdict(
    QTcpSocket *socket, const Context &ctx, bool passwordRight, std::function<void()> proceed)
{
    if (m_password.isEmpty()) {
        proceed ? proceed() : deliver(socket, ctx, {InvalidPassword});
        return;
    }
    const quint64 id = ++m_lastVerdict;
    m_guesses.setDelays(wrongPasswordFirstDelayMs, wrongPasswordMaxDelayMs);
    if (!m_guesses.add(id, socket->peerAddress(), passwordRight, m_clock.elapsed())) {
        // Too many of the address's requests wait already: this one ends unanswered, at the
        // least cost, since its peer may come again at once.
        socket->abort();
        socket->deleteLater();
        return;
    }
    ctx->waiting = true;
    socket->setReadBufferSize(VerdictReadBufferSize);
    m_verdicts.emplace(id, Verdict {socket, socket, ctx, std::move(proceed)});
    // A peer that has gone costs its address no turn.
    connect(socket, &QObject::destroyed, this, [this, id] {
        m_guesses.remove(id);
        m_verdicts.erase(id);
    });
    giveDueVerdicts();
}

void FileSharingServer::giveDueVerdicts()
{
    for (const GuessLimiter::Turn &turn : m_guesses.takeDue(m_clock.elapsed())) {
        const auto found = m_verdicts.find(turn.id);
        if (found == m_verdicts.end())
            continue;
        Verdict verdict = std::move(found->second);
        m_verdicts.erase(found);
        if (!verdict.connection)
            continue;
        QTcpSocket *socket = verdict.socket;
        if (turn.slowingStarts)
            qDebug() << "Slowing wrong passwords from:"
                     << GuessLimiter::addressOf(socket->peerAddress()).toString();
        verdict.ctx->waiting = false;
        socket->setReadBufferSize(0);
        if (turn.passwordRight)
            verdict.proceed();
        else
            deliver(socket, verdict.ctx, {InvalidPassword, -1, 0, turn.replyDelayMs});
    }
    const qint64 next = m_guesses.nextDueMs();
    if (next < 0)
        m_verdictTimer.stop();
    else
        m_verdictTimer.start(int(qMax<qint64>(0, next - m_clock.elapsed())));
}

void FileSharingServer::answerRequest(
    QTcpSocket *socket, const Context &ctx, const Request &request)
{
    const QByteArray refused = refusal(request, m_password);
    if (!refused.isEmpty()) {
        deliver(socket, ctx, {refused});
        return;
    }
    switch (request.kind) {
    case RequestKind::Root:
        deliver(socket, ctx, {rootReply()});
        break;
    case RequestKind::Listing:
        answerListing(socket, ctx, request);
        break;
    case RequestKind::Archive:
        if (!descriptorsFree(ArchiveDescriptors))
            waitForDescriptor(
                socket, ctx, [this, socket, ctx, request] { answerRequest(socket, ctx, request); });
        else
            deliver(socket, ctx, {archive(request.path, m_scratch)});
        break;
    case RequestKind::File:
        answerFile(socket, ctx, request);
        break;
    }
}

// QDir reads a directory that it cannot open as an empty one: the directory is opened first,
// and an empty listing counts only when it still opens afterwards.
void FileSharingServer::answerListing(
    QTcpSocket *socket, const Context &ctx, const Request &request)
{
    const QByteArray name = QFile::encodeName(fileSystemName(QDir::cleanPath(request.path)));
    const auto outOfDescriptorsToOpen = [&name] {
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd < 0 && outOfDescriptors();
    };
    QByteArray listing;
    if (!outOfDescriptorsToOpen()) {
        listing = listingReply(request.path);
        if (listing == "[\n]\n" && outOfDescriptorsToOpen())
            listing.clear();
    }
    if (listing.isEmpty())
        waitForDescriptor(
            socket, ctx, [this, socket, ctx, request] { answerRequest(socket, ctx, request); });
    else
        deliver(socket, ctx, {listing});
}

void FileSharingServer::answerFile(QTcpSocket *socket, const Context &ctx, const Request &request)
{
    qint64 size = 0;
    const int fd = openRegularFile(request.path, size);
    if (fd < 0 && outOfDescriptors())
        waitForDescriptor(
            socket, ctx, [this, socket, ctx, request] { answerRequest(socket, ctx, request); });
    else if (fd < 0)
        deliver(socket, ctx, {CannotOpenForReading});
    else
        deliver(socket, ctx, {sizeHeader(size), fd, size});
}

void FileSharingServer::receiveUploadContent(QTcpSocket *socket, const Context &ctx)
{
    const qint64 wanted = qMin<qint64>(ctx->expectedSize - ctx->receivedSize, ctx->buffer.size());
    const bool written = ctx->file.write(ctx->buffer.constData(), wanted);
    ctx->buffer.clear();
    if (!written) {
        deliver(socket, ctx, {CannotOpenForWriting});
        return;
    }
    ctx->receivedSize += wanted;
    if (ctx->receivedSize >= ctx->expectedSize)
        finishUpload(socket, ctx);
}

// Every byte has arrived: the upload is the server's to finish from here on, whatever the peer
// does with its own side.
void FileSharingServer::finishUpload(QTcpSocket *socket, const Context &ctx)
{
    clearDeadline(ctx);
    ReplyStream *stream = takeOver(socket);
    if (!stream)
        waitForDescriptor(socket, ctx, [this, socket, ctx] { finishUpload(socket, ctx); });
    else
        commitUpload(stream, ctx);
}

void FileSharingServer::commitUpload(ReplyStream *stream, const Context &ctx)
{
    switch (ctx->file.commit()) {
    case UploadFile::Commit::Done:
        stream->start({});
        break;
    case UploadFile::Commit::Failed:
        stream->start(CannotOpenForWriting);
        break;
    case UploadFile::Commit::TryLater:
        waitForDescriptor(stream, ctx, [this, stream, ctx] { commitUpload(stream, ctx); });
        break;
    case UploadFile::Commit::Locked:
        // Another writer's lock holds up this upload alone, and not for good: past the bound,
        // the staged copy goes and the target keeps what it had.
        if (ctx->lockWaitEndsAt < 0)
            ctx->lockWaitEndsAt = m_clock.elapsed() + lockWaitTimeoutMs;
        if (m_clock.elapsed() >= ctx->lockWaitEndsAt) {
            ctx->file.discard();
            stream->start(CannotOpenForWriting);
            break;
        }
        m_lockWaits.push_back({stream, ctx});
        m_lockRetryTimer.start();
        break;
    }
}

void FileSharingServer::retryLockedUploads()
{
    std::vector<LockWait> waits;
    waits.swap(m_lockWaits);
    for (const LockWait &wait : waits) {
        if (wait.stream)
            commitUpload(wait.stream, wait.ctx);
    }
    if (m_lockWaits.empty())
        m_lockRetryTimer.stop();
}

void FileSharingServer::deliver(QTcpSocket *socket, const Context &ctx, Reply reply)
{
    clearDeadline(ctx);
    ReplyStream *stream = takeOver(socket);
    if (!stream) {
        ctx->pending = reply;
        waitForDescriptor(socket, ctx, [this, socket, ctx] {
            const Reply pending = ctx->pending;
            ctx->pending = Reply();
            deliver(socket, ctx, pending);
        });
        return;
    }
    if (reply.delayMs > 0)
        QTimer::singleShot(
            int(reply.delayMs), stream, [stream, head = reply.head] { stream->start(head); });
    else
        stream->start(reply.head, reply.file, reply.fileBytes);
}

// From here on the connection's descriptor is the stream's own: Qt's socket would drop the reply
// when the peer ends its side. Null while no descriptor is free for it.
ReplyStream *FileSharingServer::takeOver(QTcpSocket *socket)
{
    const auto duplicate = [socket] {
        return ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    };
    int fd = duplicate();
    if (fd < 0 && outOfDescriptors()) {
        releaseReserve();
        fd = duplicate();
    }
    if (fd < 0 && outOfDescriptors())
        return nullptr;
    // Otherwise, with no descriptor, the peer has gone already and the stream only ends.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    auto *stream = new ReplyStream(fd, this);
    connect(stream, &QObject::destroyed, this, &FileSharingServer::onConnectionClosed);
    return stream;
}

// Probes for free descriptors; when there are none, the reserve is given up to make room.
bool FileSharingServer::descriptorsFree(int count)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        QList<int> probes;
        while (probes.size() < count) {
            const int fd = openPlaceholder();
            if (fd < 0)
                break;
            probes.append(fd);
        }
        const bool enough = probes.size() == count;
        for (const int fd : std::as_const(probes))
            ::close(fd);
        if (enough || m_reserve.isEmpty())
            return enough;
        releaseReserve();
    }
    return false;
}

// A request is answered only with the descriptors it needs: never with a false "cannot open".
void FileSharingServer::waitForDescriptor(
    QTcpSocket *socket, const Context &ctx, std::function<void()> step)
{
    socket->setReadBufferSize(WaitingReadBufferSize);
    queueForDescriptor(socket, ctx, [socket, step = std::move(step)] {
        socket->setReadBufferSize(0);
        step();
    });
}

void FileSharingServer::waitForDescriptor(
    ReplyStream *stream, const Context &ctx, std::function<void()> step)
{
    queueForDescriptor(stream, ctx, std::move(step));
}

// The step runs only while its connection is there.
void FileSharingServer::queueForDescriptor(
    QObject *connection, const Context &ctx, std::function<void()> step)
{
    releaseReserve();
    ctx->waiting = true;
    m_waiting.push_back({connection, [ctx, step = std::move(step)] {
                             ctx->waiting = false;
                             step();
                         }});
    m_retryTimer.start();
}

void FileSharingServer::runWaitingSteps()
{
    // One pass at most: a step that waits again goes to the back of the queue.
    for (auto count = m_waiting.size(); count > 0 && !m_waiting.empty(); --count) {
        Waiting waiting = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (!waiting.connection)
            continue;
        const std::size_t before = m_waiting.size();
        waiting.step();
        if (m_waiting.size() > before)
            break;
    }
}

void FileSharingServer::acceptConnections()
{
    for (;;) {
        // Closed meanwhile: the descriptor watched is no longer the server's.
        if (!isListening() || socketDescriptor() != m_acceptNotifier->socket()) {
            m_acceptNotifier->setEnabled(false);
            return;
        }
        // Only with the whole reserve: what has been given up of it belongs to the connections
        // already accepted, and new peers taking it could leave every descriptor held by a
        // connection that waits for one.
        if (m_reserve.size() < ReserveDescriptors)
            break;
        const int fd = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            incomingConnection(fd);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        else if (errno != EINTR && errno != ECONNABORTED)
            break;
    }
    // Most often out of descriptors, or the reserve is in use: accepting resumes once a
    // connection has closed or after a short wait, with the reserve given up to the
    // connections already accepted.
    m_acceptNotifier->setEnabled(false);
    m_acceptPaused = true;
    releaseReserve();
    m_retryTimer.start();
}

void FileSharingServer::onConnectionClosed()
{
    runWaitingSteps();
    resumeAcceptingWhenRoom();
}

// New peers wait while an accepted one waits for a descriptor, and until the reserve is whole.
void FileSharingServer::resumeAcceptingWhenRoom()
{
    if (m_waiting.empty() && !m_acceptPaused)
        m_retryTimer.stop();
    if (!m_acceptPaused || !m_waiting.empty() || !fillReserve())
        return;
    m_acceptPaused = false;
    m_retryTimer.stop();
    if (isListening() && socketDescriptor() == m_acceptNotifier->socket())
        m_acceptNotifier->setEnabled(true);
}

bool FileSharingServer::fillReserve()
{
    while (m_reserve.size() < ReserveDescriptors) {
        const int fd = openPlaceholder();
        if (fd < 0)
            return false;
        m_reserve.append(fd);
    }
    return true;
}

void FileSharingServer::releaseReserve()
{
    for (const int fd : std::as_const(m_reserve))
        ::close(fd);
    m_reserve.clear();
}
