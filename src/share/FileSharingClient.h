#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QIODevice;
class QTcpSocket;
class QTimer;

// Fetches one file from a share server with one file request; a client serves one download.
// Exactly one of fileReceived (or, when the body goes to a device, fileSaved or writeFailed) and
// downloadFailed ends every download.
class FileSharingClient : public QObject
{
    Q_OBJECT

public:
    // The longest first line (size header, error reply) read, its line end included; past it
    // the download fails.
    static constexpr qint64 MaxReplyLineSize = 64 * 1024;

    explicit FileSharingClient(QObject *parent = nullptr);

    void requestFile(
        const QString &filePath, const QString &ipAddress, quint16 port, const QString &password);
    // Writes the body to destination as it arrives, so that no more than one arrival is held in
    // memory, and ends with fileSaved instead of fileReceived. Bytes beyond the announced size
    // are not written; the caller commits or discards what the device holds.
    void requestFile(const QString &filePath, const QString &ipAddress, quint16 port,
        const QString &password, QIODevice *destination);
    // Ends a running download at once with downloadFailed(reason).
    void cancel(const QString &reason);

    // A download during which no byte goes either way for this long fails: 60 s, or what a test
    // set before the client was made.
    static void setIdleLimitForTests(int milliseconds);

signals:
    void fileReceived(const QByteArray &data);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void sizeAnnounced(qint64 bytesTotal); // before any body byte is taken
    void downloadFailed(const QString &reason);
    void fileSaved(qint64 size);
    void writeFailed(const QString &reason); // the device refused body bytes

private slots:
    void onReadyRead();

private:
    bool readFirstLine();
    bool takeBody();
    qint64 received() const;
    void rejectReply(const QString &reason);
    void onIdle();
    void onDisconnected();

    QTcpSocket *socket;
    QTimer *m_idleTimer; // restarted by every arrival and every write
    QByteArray m_buffer;
    qint64 m_totalBytes = 0;
    bool m_headerProcessed = false;
    QString m_failureReason; // set when the client itself refuses the reply
    bool m_writeFailed = false;
    QIODevice *m_destination = nullptr;
    QByteArray m_chunk;
    qint64 m_received = 0; // bytes that arrived after the first line, also beyond the size
    qint64 m_written = 0;
};
