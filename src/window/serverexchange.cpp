/*
 * Runs one request over a QTcpSocket of its own. start connects, onConnected writes the request
 * and emits connected, and onReadyRead gathers the reply up to one byte past replyBound. Every
 * ending except abort goes through finish, which records the End, cuts the socket off, emits
 * finished and schedules deletion. The idle timer restarts on connecting, on each read and on each
 * written batch, so it measures silence in both directions. A descriptor duplicated at connect
 * lets peerReset ask the kernel, after the socket has closed, whether the server reset the
 * connection.
 */
#include "serverexchange.h"

#include "remotelisting.h"

#include <QTcpSocket>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Shared by all exchanges. An exchange reads idle only in its constructor, so setLimitsForTests
// affects only exchanges created after it.
ServerExchange::Limits currentLimits;

QString seconds(std::chrono::milliseconds limit)
{
    const auto count = std::chrono::duration<double>(limit).count();
    // Three significant digits: 60000 ms gives "60 s", 1500 ms gives "1.5 s".
    return QStringLiteral("%1 s").arg(count, 0, 'g', 3);
}

} // namespace

ServerExchange::Limits ServerExchange::limits()
{
    return currentLimits;
}

void ServerExchange::setLimitsForTests(const Limits &limits)
{
    currentLimits = limits;
}

ServerExchange::ServerExchange(const ServerEndpoint &endpoint, qint64 replyBound, QObject *parent)
    : QObject(parent)
    , m_endpoint(endpoint)
    , m_replyBound(replyBound)
    , m_socket(new QTcpSocket(this))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(currentLimits.idle);
    connect(&m_idle, &QTimer::timeout, this, [this] { finish(End::Idle); });
    // What waits in the socket stays within the bound too.
    m_socket->setReadBufferSize(replyBound + 1);
    connect(m_socket, &QAbstractSocket::connected, this, &ServerExchange::onConnected);
    connect(m_socket, &QIODevice::readyRead, this, &ServerExchange::onReadyRead);
    // Written batches count as activity, so a long upload that the server reads without answering
    // does not end as Idle.
    connect(m_socket, &QAbstractSocket::bytesWritten, this, [this](qint64 bytes) {
        m_idle.start();
        emit bytesWritten(bytes);
    });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ServerExchange::onError);
    connect(m_socket, &QAbstractSocket::disconnected, this, &ServerExchange::onDisconnected);
}

ServerExchange::~ServerExchange()
{
    releasePeerWatch();
}

void ServerExchange::start(const QByteArray &request)
{
    m_request = request;
    m_idle.start();
    m_socket->connectToHost(
        m_endpoint.host, m_endpoint.port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

qint64 ServerExchange::write(const QByteArray &bytes)
{
    // Before connected nothing is written and 0 is returned; the socket's -1 for an error is also
    // reported as 0.
    if (m_done || !m_connected)
        return 0;
    return qMax<qint64>(m_socket->write(bytes), 0);
}

void ServerExchange::flush()
{
    if (!m_done)
        m_socket->flush();
}

qint64 ServerExchange::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

void ServerExchange::setIdleLimit(std::chrono::milliseconds limit)
{
    // The new limit counts from now, not from the last activity.
    m_idle.setInterval(limit);
    if (!m_done)
        m_idle.start();
}

void ServerExchange::abort()
{
    if (m_done)
        return;
    // Set first, so a pending idle timeout or a late finish cannot emit finished after an abort.
    m_done = true;
    m_idle.stop();
    m_socket->disconnect(this);
    m_socket->abort();
    releasePeerWatch();
    deleteLater();
}

QString ServerExchange::failure() const
{
    switch (m_end) {
    case End::Closed:
        return {};
    case End::Reset:
        return QStringLiteral("the server reset the connection");
    case End::Unreachable:
        return m_errorString;
    case End::TooLong:
        return RemoteListing::tooLong(m_replyBound);
    case End::Idle:
        // Reports the interval in force at the end, which after setIdleLimit is the last limit
        // set.
        return QStringLiteral("the server did not respond for ")
            + seconds(m_idle.intervalAsDuration());
    }
    // Reached only for a value outside the enum.
    return {};
}

void ServerExchange::onConnected()
{
    m_connected = true;
    // A failed duplicate leaves -1, and peerReset then reports an orderly close.
    m_peerWatch = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    m_idle.start();
    // With an empty request nothing is sent here; the caller writes through write after connected.
    if (!m_request.isEmpty()) {
        write(m_request);
        flush();
    }
    emit connected();
}

void ServerExchange::onReadyRead()
{
    m_idle.start();
    // Reads no more than one byte past the bound: with bound 100 and 90 bytes held, at most 11 are
    // read, and reaching 101 ends the exchange as TooLong.
    m_reply += m_socket->read(m_replyBound + 1 - m_reply.size());
    if (m_reply.size() > m_replyBound)
        finish(End::TooLong);
}

void ServerExchange::onError()
{
    // Kept even after connecting, since errorString reports how an open connection ended.
    m_errorString = m_socket->errorString();
    // A connection that never opened brings no disconnected.
    if (!m_connected && m_socket->state() == QAbstractSocket::UnconnectedState)
        finish(End::Unreachable);
}

void ServerExchange::onDisconnected()
{
    // Takes in bytes still buffered before deciding the end, so a reply sent just before the close
    // is whole; if that read ends the exchange as TooLong, the finish below does nothing.
    onReadyRead();
    finish(peerReset() ? End::Reset : End::Closed);
}

void ServerExchange::finish(End end)
{
    if (m_done)
        return;
    m_done = true;
    m_end = end;
    m_idle.stop();
    // Detached before abort, so the socket's own disconnected and error signals from aborting do
    // not re-enter these slots.
    m_socket->disconnect(this);
    m_socket->abort();
    releasePeerWatch();
    // Deletion is deferred, so receivers of finished can still read reply, end and failure.
    emit finished();
    deleteLater();
}

// Once the socket has seen the connection end, the kernel still knows how: an orderly close
// leaves it waiting for our own, a reset leaves it closed.
bool ServerExchange::peerReset() const
{
    if (m_peerWatch < 0)
        return false;
    tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(m_peerWatch, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    // An orderly close leaves the kernel's state other than TCP_CLOSE, which reads as Closed.
    return info.tcpi_state == TCP_CLOSE;
}

void ServerExchange::releasePeerWatch()
{
    if (m_peerWatch >= 0)
        ::close(m_peerWatch);
    // Reset to -1, so a release in abort or finish followed by the destructor closes the
    // descriptor only once.
    m_peerWatch = -1;
}
