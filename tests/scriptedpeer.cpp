/*
 * Each accepted connection takes one script and gets a reserved slot in the request list. Its
 * request collects there until a pause or a byte limit triggers the answer. answer() writes the
 * reply, then either resets or feeds the flood in chunks from bytesWritten while keeping the
 * socket's queue small. The connection then closes or stays open as the script says. Counters
 * track open connections and the bytes handed to sockets.
 */
#include "scriptedpeer.h"

#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include <sys/socket.h>

namespace {
// The window writes its request in one piece; this long a pause after the last bytes means done.
constexpr int RequestQuietMs = 30;
// A flood keeps no more than this queued, so that the peer's own memory stays small.
constexpr qint64 FloodQueued = 256 * 1024;
constexpr qint64 FloodChunk = 64 * 1024;
constexpr qint64 StalledReadBuffer = 64 * 1024;

void resetConnection(QTcpSocket *socket)
{
    // Lingering on with a zero timeout makes the close send a reset instead of an orderly
    // shutdown.
    const linger abortive {1, 0};
    ::setsockopt(
        int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket->abort();
}
} // namespace

ScriptedPeer::ScriptedPeer(QObject *parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, &ScriptedPeer::serve);
}

void ScriptedPeer::queueReply(const QByteArray &reply)
{
    queue(Script {reply});
}

void ScriptedPeer::queue(const Script &script)
{
    m_scripts.append(script);
}

void ScriptedPeer::serve()
{
    while (QTcpSocket *socket = nextPendingConnection()) {
        ++m_open;
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --m_open;
            socket->deleteLater();
        });
        // The default script has an empty reply and ends with Close, so such a connection is
        // closed once its request has gone quiet.
        const Script script = m_scripts.isEmpty() ? Script {} : m_scripts.takeFirst();
        // A peer that stops reading lets the kernel's buffers fill, and the sender stall.
        if (script.readLimit >= 0)
            socket->setReadBufferSize(StalledReadBuffer);
        auto *quiet = new QTimer(socket);
        quiet->setSingleShot(true);
        quiet->setInterval(RequestQuietMs);
        // The slot is reserved up front, so requests() holds one entry per accepted connection,
        // empty when nothing arrived; the index stays valid where a reference could dangle once
        // the list grows.
        const qsizetype index = m_requests.size();
        m_requests.append(QByteArray());
        // Shared by the copies of act: once the limit is reached every later arrival calls act
        // again, and the flag keeps the answer to one.
        auto answered = std::make_shared<bool>(false);
        const auto act = [this, socket, script, answered] {
            if (*answered)
                return;
            *answered = true;
            answer(socket, script);
        };
        connect(socket, &QIODevice::readyRead, socket, [this, socket, quiet, index, script, act] {
            QByteArray &request = m_requests[index];
            if (script.readLimit < 0) {
                request += socket->readAll();
                quiet->start();
                return;
            }
            // Past the limit the bytes stay unread, as with a server that stopped reading.
            request += socket->read(qMax<qint64>(script.readLimit - request.size(), 0));
            if (request.size() >= script.readLimit)
                act();
        });
        connect(quiet, &QTimer::timeout, socket, act);
    }
}

void ScriptedPeer::answer(QTcpSocket *socket, const Script &script)
{
    socket->write(script.reply);
    if (script.ending == Ending::Reset) {
        socket->flush();
        resetConnection(socket);
        return;
    }
    auto remaining = std::make_shared<qint64>(script.floodBytes);
    // About 64 KiB of whole patterns, at least one: a 3-byte pattern is repeated 21845 times,
    // giving 65535 bytes.
    const QByteArray chunk = script.floodPattern.repeated(
        qMax<qsizetype>(1, FloodChunk / qMax<qsizetype>(1, script.floodPattern.size())));
    const auto finishIfDone = [socket, script, remaining] {
        // With floodBytes 0 the first call may find the reply still queued and return; the
        // bytesWritten that follows calls topUp again, and that call closes.
        if (*remaining != 0 || socket->bytesToWrite() != 0 || script.ending != Ending::Close)
            return;
        if (script.closeAfterMs == 0)
            socket->disconnectFromHost();
        else
            QTimer::singleShot(
                script.closeAfterMs, socket, [socket] { socket->disconnectFromHost(); });
    };
    const auto topUp = [this, socket, chunk, remaining, finishIfDone] {
        while (*remaining != 0 && socket->bytesToWrite() < FloodQueued) {
            const qint64 size =
                *remaining < 0 ? chunk.size() : qMin<qint64>(*remaining, chunk.size());
            socket->write(chunk.constData(), size);
            m_flooded += size;
            if (*remaining > 0)
                *remaining -= size;
        }
        finishIfDone();
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
    topUp();
}
