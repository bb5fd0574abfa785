/*
 * Drives a plain QTcpSocket from the test thread, spinning the event loop through QTest::qWait at
 * every pause so a server object in the same process keeps working.
 */
#include "rawpeer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTest>

namespace {
// Long enough for the server in this process to take one send as one arrival.
constexpr int ArrivalGapMs = 80;
} // namespace

RawPeer::RawPeer(quint16 port)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    // A failed connect leaves the socket unconnected; isConnected tells.
    m_socket.waitForConnected(3000);
}

bool RawPeer::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void RawPeer::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
    // Each pause lets the server read this write before the next one arrives.
    QTest::qWait(ArrivalGapMs);
}

QByteArray RawPeer::readUntilClosed(int timeoutMs)
{
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (m_socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
        received += m_socket.readAll();
        QTest::qWait(1);
    }
    // Bytes still buffered when the loop ends, by close or by timeout, are collected too.
    received += m_socket.readAll();
    m_closedByServer = m_socket.state() != QAbstractSocket::ConnectedState;
    return received;
}

void RawPeer::close()
{
    m_socket.disconnectFromHost();
    QTest::qWait(ArrivalGapMs);
}

QByteArray RawPeer::exchange(const QList<QByteArray> &parts, quint16 port)
{
    RawPeer peer(port);
    for (const QByteArray &part : parts)
        peer.send(part);
    return peer.readUntilClosed();
}
