#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>

// Stands in for a share server where the real one cannot give the reply a test needs: answers
// each connection with the next queued reply once the request has arrived, then closes, and
// records every request. Without a queued reply it closes without answering.
class ScriptedPeer : public QTcpServer
{
    Q_OBJECT

public:
    explicit ScriptedPeer(QObject *parent = nullptr);

    void queueReply(const QByteArray &reply);
    const QList<QByteArray> &requests() const { return m_requests; }

private:
    void serve();

    QList<QByteArray> m_replies;
    QList<QByteArray> m_requests;
};
