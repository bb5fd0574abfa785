#include "scriptedpeer.h"

#include <QTcpSocket>
#include <QTimer>

namespace {
// The window writes its request in one piece; this long a pause after the last bytes means done.
constexpr int RequestQuietMs = 30;
} // namespace

ScriptedPeer::ScriptedPeer(QObject *parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, &ScriptedPeer::serve);
}

void ScriptedPeer::queueReply(const QByteArray &reply)
{
    m_replies.append(reply);
}

void ScriptedPeer::serve()
{
    while (QTcpSocket *socket = nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto *quiet = new QTimer(socket);
        quiet->setSingleShot(true);
        quiet->setInterval(RequestQuietMs);
        const qsizetype index = m_requests.size();
        m_requests.append(QByteArray());
        connect(socket, &QIODevice::readyRead, socket, [this, socket, quiet, index] {
            m_requests[index] += socket->readAll();
            quiet->start();
        });
        connect(quiet, &QTimer::timeout, socket, [this, socket] {
            if (!m_replies.isEmpty())
                socket->write(m_replies.takeFirst());
            socket->disconnectFromHost();
        });
    }
}
