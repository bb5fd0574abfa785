#include "ReplyStream.h"

#include <QSocketNotifier>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kernel sends file bodies straight from the page cache; copying them through user space
// took 1.7 to 1.9 times nginx's time and twice its CPU on some machines of this kind.
constexpr qint64 PieceSize = 2 * 1024 * 1024;
// Where the kernel refuses, a body is read and sent a chunk at a time, through one buffer that
// all replies share: they run on one thread and each fills and sends it within one call, so a
// streaming reply holds no buffer of its own. What a full socket does not take is read again at
// the next chance.
constexpr qint64 ChunkSize = 1024 * 1024;
// What one reply may send before the other connections get their turn.
constexpr qint64 BytesPerWakeUp = 16 * 1024 * 1024;
// A reply longer than a loopback segment may go out in several writes: held back meanwhile, it
// leaves in full segments.
constexpr qint64 CorkAbove = 64 * 1024;
// How long a finished connection waits for the peer's close while it drops what the peer sends.
constexpr int LingerMs = 5000;
// Bounds the bytes dropped in one go, so that a peer that floods cannot hold up the event loop.
constexpr int DrainReadsPerWakeUp = 16;

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

char *sharedChunk()
{
    thread_local std::unique_ptr<char[]> chunk(new char[ChunkSize]);
    return chunk.get();
}

} // namespace

ReplyStream::ReplyStream(int socketDescriptor, QObject *parent)
    : QObject(parent)
    , m_socket(socketDescriptor)
{ }

ReplyStream::~ReplyStream()
{
    delete m_writable;
    delete m_readable;
    if (m_file >= 0)
        ::close(m_file);
    if (m_socket >= 0)
        ::close(m_socket);
}

void ReplyStream::start(QByteArray head, int fileDescriptor, qint64 fileBytes)
{
    m_head = std::move(head);
    m_file = fileDescriptor;
    m_fileLeft = fileDescriptor < 0 ? 0 : fileBytes;
    if (m_socket < 0) {
        closeConnection();
        return;
    }
    if (m_head.size() + m_fileLeft > CorkAbove)
        setCorked(true);
    sendMore();
}

// The head waits for the body's first bytes, so that both go out in one segment.
bool ReplyStream::sendHead()
{
    const int flags = MSG_NOSIGNAL | (m_fileLeft > 0 ? MSG_MORE : 0);
    while (m_headSent < m_head.size()) {
        const ssize_t n = ::send(
            m_socket, m_head.constData() + m_headSent, size_t(m_head.size() - m_headSent), flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (!wouldBlock())
                closeConnection();
            return false;
        }
        m_headSent += n;
    }
    return true;
}

// Returns false while the socket is full or the turn is over.
bool ReplyStream::sendBody()
{
    for (qint64 budget = BytesPerWakeUp; m_fileLeft > 0;) {
        if (budget <= 0)
            return false;
        const qint64 length = qMin(m_fileLeft, m_copying ? ChunkSize : PieceSize);
        const qint64 sent = m_copying ? copyFilePiece(length) : sendFilePiece(length);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && wouldBlock())
            return false;
        if (sent < 0 && !m_copying && (errno == EINVAL || errno == ENOSYS)) {
            m_copying = true;
            continue;
        }
        // A file that shrank, or cannot be read or sent on, ends the reply short of its
        // announced size.
        if (sent <= 0)
            m_fileLeft = 0;
        m_fileOffset += qMax<qint64>(sent, 0);
        m_fileLeft = qMax<qint64>(m_fileLeft - qMax<qint64>(sent, 0), 0);
        budget -= sent;
    }
    return true;
}

qint64 ReplyStream::sendFilePiece(qint64 length)
{
    off_t offset = off_t(m_fileOffset);
    return ::sendfile(m_socket, m_file, &offset, size_t(length));
}

qint64 ReplyStream::copyFilePiece(qint64 length)
{
    char *const chunk = sharedChunk();
    const ssize_t read = ::pread(m_file, chunk, size_t(length), m_fileOffset);
    if (read <= 0)
        return read;
    return ::send(m_socket, chunk, size_t(read), MSG_NOSIGNAL);
}

void ReplyStream::sendMore()
{
    if (m_socket < 0)
        return;
    if (!sendHead() || !sendBody()) {
        if (m_socket >= 0 && !m_writable) {
            m_writable = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
            connect(m_writable, &QSocketNotifier::activated, this, &ReplyStream::sendMore);
        }
        return;
    }
    finishReply();
}

// The peer gets the end of the reply; reading on until its close keeps the close graceful,
// since a close with unread input would reset the connection and could drop the reply's tail.
void ReplyStream::finishReply()
{
    delete m_writable;
    m_writable = nullptr;
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    m_head = QByteArray();
    setCorked(false);
    ::shutdown(m_socket, SHUT_WR);
    if (!drainInput())
        return;
    m_readable = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &ReplyStream::drainInput);
    m_linger.setSingleShot(true);
    connect(&m_linger, &QTimer::timeout, this, &ReplyStream::closeConnection);
    m_linger.start(LingerMs);
}

// Returns whether the connection is still open.
bool ReplyStream::drainInput()
{
    char discard[16 * 1024];
    for (int i = 0; i < DrainReadsPerWakeUp; ++i) {
        const ssize_t n = ::recv(m_socket, discard, sizeof discard, 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && wouldBlock())
            return true;
        closeConnection();
        return false;
    }
    return true;
}

void ReplyStream::closeConnection()
{
    delete m_writable;
    m_writable = nullptr;
    delete m_readable;
    m_readable = nullptr;
    m_linger.stop();
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    deleteLater();
}

void ReplyStream::setCorked(bool corked)
{
    if (corked == m_corked)
        return;
    m_corked = corked;
    const int value = corked ? 1 : 0;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}
