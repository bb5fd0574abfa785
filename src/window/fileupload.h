#pragma once

#include "serverendpoint.h"

#include <QObject>
#include <QString>

class QFile;
class ServerExchange;

// Sends one local file to a share server as an upload request on a connection of its own: the
// header, then the file in chunks of 4096 bytes, each read and written from the event loop once
// the socket has taken the last. Ends once with finished, and then deletes itself.
class FileUpload : public QObject
{
    Q_OBJECT

public:
    // file is open and stays open and alive while the upload runs; size is what the header
    // announces.
    FileUpload(const ServerEndpoint &endpoint, QFile *file, qint64 size,
        const QString &remoteFilePath, QObject *parent);

    void start();

    // Why the upload failed outright: the server's error line, a reply past its bound, no
    // connection, or a file shorter than announced. Empty when only a listing can tell.
    QString failure() const { return m_failure; }
    // Why the connection ended other than by the server's own close after the last byte; empty
    // when it did, the one end that may mean success.
    QString cutShort() const { return m_cutShort; }

signals:
    void progress(int percent);
    void finished();

private:
    void sendNextChunk();
    void onBytesWritten(qint64 bytes);
    void onExchangeFinished();
    void finish();

    QFile *m_file;
    QByteArray m_header;
    ServerExchange *m_exchange;
    qint64 m_totalSent = 0; // what the socket took, header included
    qint64 m_delivered = 0; // what it reported as written
    qint64 m_total;
    bool m_waitingForClose = false;
    QString m_failure;
    QString m_cutShort;
};
