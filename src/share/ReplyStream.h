#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

// Sends one reply on a connection whose descriptor it owns, then closes it gracefully and
// deletes itself. The reply is the head bytes followed, for a file reply, by the first bytes of
// a file; whatever the peer does with its own side meanwhile, the reply goes out whole. Until
// start, it only holds the connection open.
class ReplyStream : public QObject
{
    Q_OBJECT

public:
    // Takes over the descriptor; -1 stands for a peer that has gone already.
    explicit ReplyStream(int socketDescriptor, QObject *parent = nullptr);
    ~ReplyStream() override;

    // Takes over fileDescriptor too (-1 when the head is the whole reply).
    void start(QByteArray head, int fileDescriptor = -1, qint64 fileBytes = 0);

private:
    bool sendHead();
    bool sendBody();
    qint64 sendFilePiece(qint64 length);
    qint64 copyFilePiece(qint64 length);
    void sendMore();
    void finishReply();
    bool drainInput();
    void closeConnection();
    void setCorked(bool corked);

    int m_socket;
    int m_file = -1;
    QByteArray m_head;
    qsizetype m_headSent = 0;
    qint64 m_fileLeft = 0;
    qint64 m_fileOffset = 0;
    // The kernel refused to send this file by itself.
    bool m_copying = false;
    bool m_corked = false;
    QSocketNotifier *m_writable = nullptr;
    QSocketNotifier *m_readable = nullptr;
    QTimer m_linger;
};
