#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// Fetches one file from a share server with one file request; a client serves one download.
// Exactly one of fileReceived and downloadFailed ends every download.
class FileSharingClient : public QObject
{
    Q_OBJECT

public:
    explicit FileSharingClient(QObject *parent = nullptr);

    void requestFile(
        const QString &filePath, const QString &ipAddress, quint16 port, const QString &password);

signals:
    void fileReceived(const QByteArray &data);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFailed(const QString &reason);

private slots:
    void onReadyRead();

private:
    bool readFirstLine();
    void rejectReply(const QString &reason);
    void onDisconnected();

    QTcpSocket *socket;
    QByteArray m_buffer;
    qint64 m_totalBytes = 0;
    bool m_headerProcessed = false;
    QString m_failureReason; // set when the client itself refuses the reply
};
