#include "ReplyStream.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One chunk is all the memory a file reply holds; the kernel's socket buffer does the rest.
constexpr qsizetype ChunkSize = 128 * 1024;
// How long a finished connection waits for the peer's close while it drops what the peer sends.
constexpr int LingerMs = 5000;
// Bounds the bytes dropped in one go, so that a peer that floods cannot hold up the event loop.
constexpr int DrainReadsPerWakeUp = 16;

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

const bool useSendfile = qEnvironmentVariableIsSet("TIDELOCK_SENDFILE");

} // namespace

ReplyStream::ReplyStream(
    int socketDescriptor, QByteArray head, int fileDescriptor, qint64 fileBytes, QObject *parent)
    : QObject(parent)
    , m_socket(socketDescriptor)
    , m_file(fileDescriptor)
    , m_head(std::move(head))
    , m_fileLeft(fileDescriptor < 0 ? 0 : fileBytes)
{
    m_linger.setSingleShot(true);
    connect(&m_linger, &QTimer::timeout, this, &ReplyStream::closeConnection);
}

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
    if (m_file >= 0 && !useSendfile) {
        // The size header goes out in the same segment as the file's first bytes.
        m_chunk.reserve(ChunkSize);
        m_chunk = m_head;
        m_head.clear();
        fillChunk();
    }
    // Held back, the stream leaves in full segments; a reply of one write needs no holding.
    if (m_head.size() + m_chunk.size() + m_fileLeft > ChunkSize)
        setCorked(true);
    sendMore();
}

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

// Reads the next part of the file behind what the chunk holds; false when nothing is left.
bool ReplyStream::fillChunk()
{
    const qsizetype held = m_chunk.size();
    const qsizetype wanted = qsizetype(qMin<qint64>(ChunkSize - held, m_fileLeft));
    m_chunk.resize(held + wanted);
    ssize_t n = -1;
    do {
        n = ::read(m_file, m_chunk.data() + held, size_t(wanted));
    } while (n < 0 && errno == EINTR);
    // A file that shrank, or cannot be read on, ends the reply short of its announced size.
    m_chunk.resize(held + qMax<ssize_t>(n, 0));
    m_fileLeft = n > 0 ? m_fileLeft - n : 0;
    return !m_chunk.isEmpty();
}

bool ReplyStream::sendFile()
{
    if (useSendfile) {
        while (m_fileLeft > 0) {
            const ssize_t n =
                ::sendfile(m_socket, m_file, nullptr, size_t(qMin<qint64>(m_fileLeft, 1 << 30)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (!wouldBlock())
                    closeConnection();
                return false;
            }
            m_fileLeft = n > 0 ? m_fileLeft - n : 0;
        }
        return true;
    }
    for (;;) {
        if (m_chunkSent == m_chunk.size()) {
            m_chunk.resize(0);
            m_chunkSent = 0;
            if (m_fileLeft == 0 || !fillChunk())
                return true;
        }
        const ssize_t n = ::send(m_socket, m_chunk.constData() + m_chunkSent,
            size_t(m_chunk.size() - m_chunkSent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (!wouldBlock())
                closeConnection();
            return false;
        }
        m_chunkSent += n;
    }
}

void ReplyStream::sendMore()
{
    if (m_socket < 0)
        return;
    if (!sendHead() || (m_file >= 0 && !sendFile())) {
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
    m_chunk = QByteArray();
    m_head = QByteArray();
    setCorked(false);
    ::shutdown(m_socket, SHUT_WR);

    m_readable = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &ReplyStream::drainInput);
    m_linger.start(LingerMs);
    drainInput();
}

void ReplyStream::drainInput()
{
    char discard[16 * 1024];
    for (int i = 0; i < DrainReadsPerWakeUp; ++i) {
        const ssize_t n = ::recv(m_socket, discard, sizeof discard, 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && wouldBlock())
            return;
        closeConnection();
        return;
    }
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
