#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

class LoadFixture;

enum class LoadRequest { Listing, SmallFile, BigFile, Upload, WrongPassword, Root };
inline constexpr int LoadRequestKinds = 6;

struct LoadTarget
{
    QString host;
    quint16 port = 0;
    QString password;
};

struct LoadOutcome
{
    LoadRequest kind = LoadRequest::Listing;
    bool ok = false;
    QString error;
    qint64 elapsedUs = 0;
};

// One peer of the load run: sends one request per connection, as the share protocol asks, and
// checks every byte of the reply before it reports the outcome. Its connections come from
// source, a loopback address of its own where the server is to tell it apart.
class LoadClient : public QObject
{
public:
    using Finished = std::function<void(const LoadOutcome &)>;

    LoadClient(const LoadTarget &target, const LoadFixture &fixture, int id, Finished finished,
        const QHostAddress &source = QHostAddress());

    void start(LoadRequest kind, quint32 choice);
    bool isBusy() const { return !m_socket.isNull(); }

private:
    void prepare(LoadRequest kind, quint32 choice);
    void prepareWrongPassword(quint32 choice);
    void onReadyRead();
    void onDisconnected();
    void takeFileBytes(const char *data, qint64 size);
    QString replyFault() const;
    QString uploadFault() const;
    void finish(const QString &error);

    const LoadTarget &m_target;
    const LoadFixture &m_fixture;
    const int m_id;
    const Finished m_finished;
    const QHostAddress m_source;
    QPointer<QTcpSocket> m_socket;
    QTimer m_timeout;
    QElapsedTimer m_clock;
    quint64 m_sequence = 0;

    LoadRequest m_kind = LoadRequest::Listing;
    QByteArray m_request;
    QByteArray m_expectedReply; // whole reply, unless a file is expected
    const QByteArray *m_expectedFile = nullptr;
    QByteArray m_reply;
    QByteArray m_fileHeader;
    bool m_headerDone = false;
    qint64 m_fileReceived = 0;
    QString m_fault;
    QString m_uploadPath; // written by an upload, or left untouched by a refused one
    QByteArray m_uploadContent;
};
