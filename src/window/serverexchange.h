#pragma once

#include "serverendpoint.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

class QTcpSocket;

// One request to a share server on a connection of its own, and the reply that the server sends
// before the connection ends. Every exchange that is not aborted ends exactly once with finished,
// and then deletes itself: the server closed the connection (the reply is whole), reset it, could
// not be reached, sent more than the reply may hold, or let the idle limit pass without a byte
// in either direction.
class ServerExchange : public QObject
{
    Q_OBJECT

public:
    enum class End { Closed, Reset, Unreachable, TooLong, Idle };

    struct Limits
    {
        // No byte in either direction for this long ends an exchange.
        std::chrono::milliseconds idle {std::chrono::seconds(60)};
        // What an upload waits for the server's close once it has sent every byte: the server
        // may wait up to a minute for another writer's lock on the target.
        std::chrono::milliseconds finishing {std::chrono::seconds(90)};
    };
    static Limits limits();
    static void setLimitsForTests(const Limits &limits);

    ServerExchange(const ServerEndpoint &endpoint, qint64 replyBound, QObject *parent);
    ~ServerExchange() override;

    const ServerEndpoint &endpoint() const { return m_endpoint; }

    // Connects; once connected writes request (if any) and emits connected.
    void start(const QByteArray &request = {});
    // More of the request, once connected; the count that the socket took. flush sends it on
    // at once, and reports it with bytesWritten before it returns.
    qint64 write(const QByteArray &bytes);
    void flush();
    qint64 bytesToWrite() const;
    void setIdleLimit(std::chrono::milliseconds limit);
    // Ends the exchange at once, without finished.
    void abort();

    End end() const { return m_end; }
    // Whether the server ended the exchange itself, so that the reply is what it sent; one cut
    // off by a reset still reads as what it is.
    bool answered() const { return m_end == End::Closed || m_end == End::Reset; }
    const QByteArray &reply() const { return m_reply; }
    // The socket's text for how the connection ended, such as "The remote host closed the
    // connection", or for why it never opened.
    QString errorString() const { return m_errorString; }
    // Why an exchange that the server did not end by closing ended, for the user; empty for
    // Closed.
    QString failure() const;

signals:
    void connected();
    void bytesWritten(qint64 bytes);
    void finished();

private:
    void onConnected();
    void onReadyRead();
    void onError();
    void onDisconnected();
    void finish(End end);
    bool peerReset() const;
    void releasePeerWatch();

    ServerEndpoint m_endpoint;
    qint64 m_replyBound;
    QTcpSocket *m_socket;
    QTimer m_idle;
    QByteArray m_request;
    QByteArray m_reply;
    QString m_errorString;
    End m_end = End::Closed;
    bool m_connected = false;
    bool m_done = false;
    // A second descriptor of the connection, which keeps it open after the socket closes its
    // own, so that a reset can be told from an orderly close.
    int m_peerWatch = -1;
};
