#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

// A peer that speaks raw bytes to a share server, each send its own arrival, and reads until
// the server closes. It runs the event loop while it waits, so the server may live in the same
// process.
class RawPeer
{
public:
    explicit RawPeer(quint16 port = 12345);

    bool isConnected() const;
    void send(const QByteArray &bytes);
    QByteArray readUntilClosed(int timeoutMs = 15000);
    bool closedByServer() const { return m_closedByServer; }
    void close();

    // One whole exchange: the parts in separate arrivals, then everything the server sent.
    static QByteArray exchange(const QList<QByteArray> &parts, quint16 port = 12345);

private:
    QTcpSocket m_socket;
    bool m_closedByServer = false;
};
