#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

// Sends one reply on a connection whose descriptor it owns, then closes it gracefully and
// deletes itself. The reply is the head bytes followed, for a file reply, by the first bytes of
// a file; whatever the peer does with its own side meanwhile, the reply goes out whole.
class ReplyStream : public QObject
{
    Q_OBJECT

public:
    // Takes over both descriptors (fileDescriptor may be -1 when the head is the whole reply).
    ReplyStream(int socketDescriptor, QByteArray head, int fileDescriptor, qint64 fileBytes,
        QObject *parent = nullptr);
    ~ReplyStream() override;

    void start();

private:
    bool sendHead();
    bool sendFile();
    void sendMore();
    void finishReply();
    bool drainInput();
    void closeConnection();
    void setCorked(bool corked);

    int m_socket;
    int m_file;
    QByteArray m_head;
    qsizetype m_headSent = 0;
    qint64 m_fileLeft;
    qint64 m_fileOffset = 0;
    bool m_corked = false;
    QSocketNotifier *m_writable = nullptr;
    QSocketNotifier *m_readable = nullptr;
    QTimer m_linger;
};
