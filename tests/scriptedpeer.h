#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>

class QTcpSocket;

// Stands in for a share server where the real one cannot give the reply a test needs, also one
// that lies, floods or breaks: answers each connection with the next queued script once the
// request has arrived, and records every request. Without a queued script it closes without
// answering.
class ScriptedPeer : public QTcpServer
{
    Q_OBJECT

public:
    enum class Ending {
        Close, // once everything is sent
        Reset, // at once, with a reset instead of a close
        StayOpen, // never, until the peer goes
    };

    struct Script
    {
        QByteArray reply; // sent once the request has arrived
        qint64 floodBytes = 0; // then this many bytes of floodPattern more, -1 for without end
        QByteArray floodPattern = QByteArrayLiteral("x");
        qint64 readLimit = -1; // act after this many request bytes instead of at a quiet moment
        Ending ending = Ending::Close;
        int closeAfterMs = 0; // how long a Close waits once everything is sent
    };

    explicit ScriptedPeer(QObject *parent = nullptr);

    void queueReply(const QByteArray &reply);
    void queue(const Script &script);
    const QList<QByteArray> &requests() const { return m_requests; }
    // Connections that the other side has not closed yet.
    int openConnections() const { return m_open; }
    qint64 bytesFlooded() const { return m_flooded; }

private:
    void serve();
    void answer(QTcpSocket *socket, const Script &script);

    QList<Script> m_scripts;
    QList<QByteArray> m_requests;
    int m_open = 0;
    qint64 m_flooded = 0;
};
