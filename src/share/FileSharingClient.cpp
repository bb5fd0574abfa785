#include "FileSharingClient.h"

#include "ShareProtocol.h"

#include <QDebug>
#include <QTcpSocket>

using namespace ShareProtocol;

namespace {

constexpr int ConnectTimeoutMs = 3000;
// The announced size comes from the peer: never reserve more than this up front.
constexpr qint64 MaxReservedBytes = 64 * 1024 * 1024;

} // namespace

FileSharingClient::FileSharingClient(QObject *parent)
    : QObject(parent)
    , socket(new QTcpSocket(this))
{
    connect(socket, &QTcpSocket::readyRead, this, &FileSharingClient::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &FileSharingClient::onDisconnected);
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
    const QString request = password + QLatin1Char('|') + filePath;
    socket->write(request.toUtf8());
}

void FileSharingClient::onReadyRead()
{
    if (!m_headerProcessed && !readFirstLine())
        return;

    m_buffer.append(socket->readAll());
    emit downloadProgress(m_buffer.size(), m_totalBytes);

    if (m_headerProcessed && m_buffer.size() >= m_totalBytes)
        socket->disconnectFromHost();
}

// Returns false when the arrival is not to be read further.
bool FileSharingClient::readFirstLine()
{
    if (!socket->canReadLine())
        return false;

    const QByteArray header = socket->readLine();
    const ReplyLine line = readReplyLine(header);
    switch (line.kind) {
    case ReplyLine::SizeHeader:
        m_totalBytes = line.size;
        m_headerProcessed = true;
        m_buffer.reserve(qMin(m_totalBytes, MaxReservedBytes));
        qDebug() << "Expected file size:" << m_totalBytes;
        return true;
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

void FileSharingClient::onDisconnected()
{
    if (m_headerProcessed && m_buffer.size() == m_totalBytes) {
        qDebug() << "Download complete. Emitting fileReceived. Size:" << m_buffer.size();
        emit fileReceived(m_buffer);
        return;
    }
    qDebug() << "Incomplete file or missing header. Size:" << m_buffer.size() << "/"
             << m_totalBytes;
    emit downloadFailed(!m_failureReason.isEmpty()
            ? m_failureReason
            : downloadFailure(m_headerProcessed, m_buffer.size(), m_totalBytes));
}
