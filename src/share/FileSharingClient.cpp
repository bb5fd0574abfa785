#include "FileSharingClient.h"

#include "ShareProtocol.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

using namespace ShareProtocol;

namespace {

constexpr int ConnectTimeoutMs = 3000;
// The announced size comes from the peer: never reserve more than this up front.
constexpr qint64 MaxReservedBytes = 64 * 1024 * 1024;
// A streamed body is moved from the socket to the device in pieces of this size.
constexpr qsizetype StreamChunkSize = 1024 * 1024;

int idleLimitMs = 60000;

} // namespace

FileSharingClient::FileSharingClient(QObject *parent)
    : QObject(parent)
    , socket(new QTcpSocket(this))
    , m_idleTimer(new QTimer(this))
{
    m_idleTimer->setSingleShot(true);
    m_idleTimer->setInterval(idleLimitMs);
    connect(m_idleTimer, &QTimer::timeout, this, &FileSharingClient::onIdle);
    connect(socket, &QTcpSocket::readyRead, this, &FileSharingClient::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, m_idleTimer, qOverload<>(&QTimer::start));
    connect(socket, &QTcpSocket::disconnected, this, &FileSharingClient::onDisconnected);
}

void FileSharingClient::setIdleLimitForTests(int milliseconds)
{
    idleLimitMs = milliseconds;
}

void FileSharingClient::requestFile(
    const QString &filePath, const QString &ipAddress, quint16 port, const QString &password)
{
    socket->connectToHost(ipAddress, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(ConnectTimeoutMs)) {
        // A connection that never opened brings no disconnected, so the failure is told here.
        qDebug() << "Error connecting to server:" << socket->errorString();
        emit downloadFailed(socket->errorString());
        return;
    }
    qDebug() << "Connected to server:" << ipAddress << "on port" << port;
    // The socket holds no more than one first line while it is awaited.
    socket->setReadBufferSize(MaxReplyLineSize);
    const QString request = password + QLatin1Char('|') + filePath;
    socket->write(request.toUtf8());
    m_idleTimer->start();
}

void FileSharingClient::requestFile(const QString &filePath, const QString &ipAddress, quint16 port,
    const QString &password, QIODevice *destination)
{
    m_destination = destination;
    requestFile(filePath, ipAddress, port, password);
}

void FileSharingClient::cancel(const QString &reason)
{
    if (m_failureReason.isEmpty())
        rejectReply(reason);
}

void FileSharingClient::onReadyRead()
{
    m_idleTimer->start();
    if (!m_failureReason.isEmpty())
        return;
    if (!m_headerProcessed && !readFirstLine())
        return;
    if (!takeBody())
        return;

    emit downloadProgress(received(), m_totalBytes);

    if (m_headerProcessed && received() >= m_totalBytes)
        socket->disconnectFromHost();
}

// Returns false when a failed write has ended the download.
bool FileSharingClient::takeBody()
{
    if (!m_destination) {
        m_buffer.append(socket->readAll());
        return true;
    }
    if (m_chunk.isEmpty())
        m_chunk.resize(StreamChunkSize);
    while (socket->bytesAvailable() > 0) {
        const qint64 size = socket->read(m_chunk.data(), m_chunk.size());
        if (size <= 0)
            break;
        // Only the announced number of bytes is written; the count shows whether more came.
        const qint64 wanted =
            m_headerProcessed ? qBound<qint64>(0, m_totalBytes - m_written, size) : 0;
        m_received += size;
        if (wanted > 0 && m_destination->write(m_chunk.constData(), wanted) != wanted) {
            m_writeFailed = true;
            rejectReply(QStringLiteral("Cannot write the file: ") + m_destination->errorString());
            return false;
        }
        m_written += wanted;
    }
    return true;
}

qint64 FileSharingClient::received() const
{
    return m_destination ? m_received : m_buffer.size();
}

// Returns false when the arrival is not to be read further.
bool FileSharingClient::readFirstLine()
{
    if (!socket->canReadLine()) {
        // A full buffer without a line end is read no further.
        if (socket->bytesAvailable() >= MaxReplyLineSize)
            rejectReply(QStringLiteral("Reply line longer than %1 bytes").arg(MaxReplyLineSize));
        return false;
    }

    const QByteArray header = socket->readLine();
    const ReplyLine line = readReplyLine(header);
    switch (line.kind) {
    case ReplyLine::SizeHeader:
        m_totalBytes = line.size;
        m_headerProcessed = true;
        if (!m_destination)
            m_buffer.reserve(qMin(m_totalBytes, MaxReservedBytes));
        qDebug() << "Expected file size:" << m_totalBytes;
        socket->setReadBufferSize(0);
        emit sizeAnnounced(m_totalBytes);
        // A receiver may have cancelled the download.
        return m_failureReason.isEmpty();
    case ReplyLine::InvalidSizeHeader:
        m_totalBytes = line.size;
        qDebug() << "Invalid file size header";
        rejectReply(QStringLiteral("Invalid file size header"));
        return false;
    case ReplyLine::ErrorReply:
        m_buffer.append(header);
        rejectReply(line.errorText);
        return false;
    case ReplyLine::Other:
        break;
    }
    return true;
}

void FileSharingClient::rejectReply(const QString &reason)
{
    m_failureReason = reason;
    // With nothing left to send the close completes at once, and onDisconnected runs inside it.
    socket->disconnectFromHost();
}

// A server that keeps the connection open and sends nothing would hold the download for ever.
void FileSharingClient::onIdle()
{
    if (m_failureReason.isEmpty()) {
        m_failureReason = QStringLiteral("The server did not respond for %1 s")
                              .arg(QString::number(m_idleTimer->interval() / 1000.0));
    }
    // Bytes that the server does not take would hold up a plain close, also one begun earlier.
    socket->abort();
}

void FileSharingClient::onDisconnected()
{
    m_idleTimer->stop();
    // Bytes that came before the size header count but are never written.
    const bool complete = m_failureReason.isEmpty() && m_headerProcessed
        && received() == m_totalBytes && (!m_destination || m_written == m_totalBytes);
    if (complete && m_destination) {
        qDebug() << "Download complete. Emitting fileSaved. Size:" << m_written;
        emit fileSaved(m_written);
        return;
    }
    if (complete) {
        qDebug() << "Download complete. Emitting fileReceived. Size:" << m_buffer.size();
        emit fileReceived(m_buffer);
        return;
    }
    qDebug() << "Incomplete file or missing header. Size:" << received() << "/" << m_totalBytes;
    if (m_writeFailed) {
        emit writeFailed(m_failureReason);
        return;
    }
    emit downloadFailed(!m_failureReason.isEmpty()
            ? m_failureReason
            : downloadFailure(m_headerProcessed, received(), m_totalBytes));
}
