#include "ReplyStream.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A file reply is read and sent a chunk at a time, through one buffer that all replies share:
// they run on one thread and each fills and sends it within one call, so a streaming reply holds
// no buffer of its own. What a full socket does not take is read again at the next chance. On
// loopback 1 MiB chunks took 0.6 of nginx's time for 1 GiB where 256 KiB took 0.7.
constexpr qsizetype ChunkSize = 1024 * 1024;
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

ReplyStream::ReplyStream(
    int socketDescriptor, QByteArray head, int fileDescriptor, qint64 fileBytes, QObject *parent)
    : QObject(parent)
    , m_socket(socketDescriptor)
    , m_file(fileDescriptor)
    , m_head(std::move(head))
    , m_fileLeft(fileDescriptor < 0 ? 0 : fileBytes)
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

void ReplyStream::start()
{
    if (m_head.size() + m_fileLeft > CorkAbove)
        setCorked(true);
    sendMore();
}

// A reply without a file: the head is the whole reply.
bool ReplyStream::sendHead()
{
    while (m_headSent < m_head.size()) {
        const ssize_t n = ::send(m_socket, m_head.constData() + m_headSent,
            size_t(m_head.size() - m_headSent), MSG_NOSIGNAL);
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

// The size header goes out in the same segment as the file's first bytes.
bool ReplyStream::sendFile()
{
    char *const chunk = sharedChunk();
    for (;;) {
        const qsizetype headLeft = m_head.size() - m_headSent;
        std::memcpy(chunk, m_head.constData() + m_headSent, size_t(headLeft));
        const qint64 wanted = qMin<qint64>(ChunkSize - headLeft, m_fileLeft);
        ssize_t read = 0;
        do {
            read = wanted > 0 ? ::pread(m_file, chunk + headLeft, size_t(wanted), m_fileOffset) : 0;
        } while (read < 0 && errno == EINTR);
        // A file that shrank, or cannot be read on, ends the reply short of its announced size.
        if (read <= 0)
            m_fileLeft = 0;
        const qsizetype length = headLeft + qMax<ssize_t>(read, 0);
        if (length == 0)
            return true;

        const ssize_t sent = ::send(m_socket, chunk, size_t(length), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            if (!wouldBlock())
                closeConnection();
            return false;
        }
        const qsizetype headSent = qMin<qsizetype>(sent, headLeft);
        m_headSent += headSent;
        m_fileOffset += sent - headSent;
        m_fileLeft = qMax<qint64>(m_fileLeft - (sent - headSent), 0);
    }
}

void ReplyStream::sendMore()
{
    if (m_socket < 0)
        return;
    if (!(m_file >= 0 ? sendFile() : sendHead())) {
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
