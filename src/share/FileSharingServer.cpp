#include "FileSharingServer.h"

#include "ShareProtocol.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QSharedPointer>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ShareProtocol;

namespace {

// A file reply is read in chunks and sent as the socket drains, so that neither memory nor the
// event loop depends on the file's size.
constexpr qint64 ReadChunkSize = 256 * 1024;
constexpr qint64 WriteBufferBound = 512 * 1024;
constexpr int ArchiverTimeoutMs = 30000;
constexpr int ListenBacklog = 256;

struct UploadContext
{
    qint64 expectedSize = 0;
    qint64 receivedSize = 0;
    QSaveFile file;
    bool headerParsed = false;
    QByteArray buffer;

    bool answered = false;
    QFile download;
    qint64 downloadRemaining = 0;
};

using Context = QSharedPointer<UploadContext>;

void reply(QTcpSocket *socket, UploadContext &ctx, const QByteArray &bytes)
{
    ctx.answered = true;
    socket->write(bytes);
    socket->flush();
    socket->disconnectFromHost();
}

bool openUploadTarget(QSaveFile &file, const QString &path)
{
    const QFileInfo target(path);
    if (path.isEmpty() || !isFileSystemPath(path))
        return false;
    // Only a regular file is replaced: never a directory, a device or a FIFO.
    if (target.exists() && !target.isFile())
        return false;
    // Replacing the file through a temporary would get around its own permissions.
    if (target.exists() && !target.isWritable())
        return false;
    file.setFileName(path);
    file.setDirectWriteFallback(true);
    return file.open(QIODevice::WriteOnly);
}

void finishUpload(QTcpSocket *socket, UploadContext &ctx)
{
    if (!ctx.file.commit()) {
        reply(socket, ctx, CannotOpenForWriting);
        return;
    }
    ctx.answered = true;
    socket->disconnectFromHost();
}

void receiveUploadContent(QTcpSocket *socket, UploadContext &ctx)
{
    const qint64 wanted = qMin<qint64>(ctx.expectedSize - ctx.receivedSize, ctx.buffer.size());
    const qint64 written = ctx.file.write(ctx.buffer.constData(), wanted);
    ctx.buffer.clear();
    if (written != wanted) {
        ctx.file.cancelWriting();
        reply(socket, ctx, CannotOpenForWriting);
        return;
    }
    ctx.receivedSize += written;
    if (ctx.receivedSize >= ctx.expectedSize)
        finishUpload(socket, ctx);
}

// Returns true when the header is accepted and content is still due.
bool acceptUploadHeader(QTcpSocket *socket, UploadContext &ctx, const QString &sharePassword)
{
    const UploadHeader header = parseUploadHeader(ctx.buffer, sharePassword);
    if (header.status == UploadHeader::Incomplete)
        return false;
    if (header.status == UploadHeader::Refused) {
        reply(socket, ctx, header.error);
        return false;
    }
    if (!openUploadTarget(ctx.file, header.targetPath)) {
        reply(socket, ctx, CannotOpenForWriting);
        return false;
    }
    ctx.headerParsed = true;
    ctx.expectedSize = header.size;
    ctx.buffer.remove(0, header.contentOffset);
    if (ctx.expectedSize == 0) {
        finishUpload(socket, ctx);
        return false;
    }
    return true;
}

void sendFileChunks(QTcpSocket *socket, UploadContext &ctx)
{
    QFile &file = ctx.download;
    while (file.isOpen() && socket->bytesToWrite() < WriteBufferBound) {
        const bool more =
            ctx.downloadRemaining > 0 && socket->state() == QAbstractSocket::ConnectedState;
        const QByteArray chunk =
            more ? file.read(qMin(ReadChunkSize, ctx.downloadRemaining)) : QByteArray();
        if (chunk.isEmpty()) {
            // Done, or the file shrank: a reply cut short tells the peer it is incomplete.
            file.close();
            socket->disconnectFromHost();
            return;
        }
        socket->write(chunk);
        ctx.downloadRemaining -= chunk.size();
    }
}

// Opening a FIFO would wait for a writer, and a device could be read without end: both would
// hold up the server's one thread, so only regular files are served.
bool openRegularFile(QFile &file, const QString &path)
{
    if (path.isEmpty() || !isFileSystemPath(path))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

void answerFileRequest(QTcpSocket *socket, const Context &ctx, const QString &filePath)
{
    if (!openRegularFile(ctx->download, filePath)) {
        reply(socket, *ctx, CannotOpenForReading);
        return;
    }
    ctx->answered = true;
    ctx->downloadRemaining = ctx->download.size();
    socket->write(sizeHeader(ctx->downloadRemaining));
    QObject::connect(
        socket, &QTcpSocket::bytesWritten, socket, [socket, ctx] { sendFileChunks(socket, *ctx); });
    sendFileChunks(socket, *ctx);
}

QByteArray archive(const QString &targetPath)
{
    if (!isFileSystemPath(targetPath))
        return CompressionFailed;
    const ArchiveJob job = archiveJob(targetPath, QDir::tempPath());
    // A stale archive would be updated in place, or answer for a run that failed.
    if (QFile::exists(job.zipPath) && !QFile::remove(job.zipPath))
        return CompressionFailed;

    QProcess zipProc;
    zipProc.setWorkingDirectory(job.workingDirectory);
    zipProc.setStandardInputFile(QProcess::nullDevice());
    zipProc.setStandardOutputFile(QProcess::nullDevice());
    zipProc.setStandardErrorFile(QProcess::nullDevice());
    zipProc.start(QStringLiteral("zip"), job.arguments, QIODevice::ReadWrite);
    zipProc.waitForFinished(ArchiverTimeoutMs);
    return QFile::exists(job.zipPath) ? job.zipPath.toUtf8() : QByteArray(CompressionFailed);
}

void answerRequest(QTcpSocket *socket, const Context &ctx, const QString &sharePassword)
{
    const Request request = parseRequest(ctx->buffer);
    qDebug() << "Received request:" << loggableRequest(request.text);

    const QByteArray refused = refusal(request, sharePassword);
    if (!refused.isEmpty()) {
        reply(socket, *ctx, refused);
        return;
    }
    switch (request.kind) {
    case RequestKind::Root:
        reply(socket, *ctx, rootReply());
        break;
    case RequestKind::Listing:
        reply(socket, *ctx, listingReply(request.path));
        break;
    case RequestKind::Archive:
        reply(socket, *ctx, archive(request.path));
        break;
    case RequestKind::File:
        answerFileRequest(socket, ctx, request.path);
        break;
    }
}

void handleArrival(QTcpSocket *socket, const Context &ctx, const QString &sharePassword)
{
    if (ctx->answered) {
        socket->readAll();
        return;
    }
    ctx->buffer.append(socket->readAll());
    if (!ctx->headerParsed && holdsUploadMarker(ctx->buffer)
        && !acceptUploadHeader(socket, *ctx, sharePassword))
        return;
    if (ctx->headerParsed) {
        receiveUploadContent(socket, *ctx);
        return;
    }
    answerRequest(socket, ctx, sharePassword);
}

} // namespace

FileSharingServer::FileSharingServer(QObject *parent)
    : QTcpServer(parent)
{
    // Many peers connecting at once should not see their handshakes dropped while one request
    // is answered.
    setListenBacklogSize(ListenBacklog);
    if (listen(QHostAddress::Any, ServerPort))
        qDebug() << "Server started on port:" << serverPort();
    else
        qDebug() << "Server could not start:" << errorString();
}

void FileSharingServer::setPassword(const QString &password)
{
    m_password = password;
}

void FileSharingServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        return;
    }
    const Context ctx(new UploadContext);
    connect(
        socket, &QTcpSocket::readyRead, socket,
        [this, socket, ctx] { handleArrival(socket, ctx, m_password); }, Qt::DirectConnection);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

    // Open connections end with the server, so that no handler outlives it.
    connect(this, &QObject::destroyed, socket, [socket] {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    });
}
