#include "fileupload.h"

#include "serverexchange.h"
#include "transfers.h"

#include <QFile>
#include <QTimer>

namespace {
constexpr qint64 ChunkSize = 4096;
// The protocol acknowledges nothing: an upload's reply is an error line at most.
constexpr qint64 MaxReplyBytes = 64 * 1024;
} // namespace

FileUpload::FileUpload(const ServerEndpoint &endpoint, QFile *file, qint64 size,
    const QString &remoteFilePath, QObject *parent)
    : QObject(parent)
    , m_file(file)
    , m_header(Transfers::uploadHeader(endpoint.password, remoteFilePath, size))
    , m_exchange(new ServerExchange(endpoint, MaxReplyBytes, this))
    , m_total(m_header.size() + size)
{
    connect(m_exchange, &ServerExchange::connected, this, [this] {
        m_totalSent += m_exchange->write(m_header);
        m_exchange->flush();
        QTimer::singleShot(0, this, &FileUpload::sendNextChunk);
    });
    connect(m_exchange, &ServerExchange::bytesWritten, this, &FileUpload::onBytesWritten);
    connect(m_exchange, &ServerExchange::finished, this, &FileUpload::onExchangeFinished);
}

void FileUpload::start()
{
    m_exchange->start();
}

// More than one step may be pending; all read through the one file position, so the chunks go
// out in order.
void FileUpload::sendNextChunk()
{
    if (!m_exchange || m_file->atEnd())
        return;
    // Counted before the flush, whose bytesWritten shows the bar.
    m_totalSent += m_exchange->write(m_file->read(ChunkSize));
    m_exchange->flush();
}

void FileUpload::onBytesWritten(qint64 bytes)
{
    m_delivered += bytes;
    emit progress(Transfers::percent(m_totalSent, m_total));
    if (!m_file->atEnd()) {
        QTimer::singleShot(0, this, &FileUpload::sendNextChunk);
    } else if (m_exchange->bytesToWrite() > 0 || m_waitingForClose) {
        return;
    } else if (m_delivered < m_total) {
        m_exchange->abort();
        m_exchange = nullptr;
        m_failure = QStringLiteral("The file is shorter than announced");
        finish();
    } else {
        // The server closes once the target holds every byte, which may first wait for another
        // writer's lock on it.
        m_waitingForClose = true;
        m_exchange->setIdleLimit(ServerExchange::limits().finishing);
    }
}

void FileUpload::onExchangeFinished()
{
    const ServerExchange &exchange = *m_exchange;
    m_exchange = nullptr;
    const bool sentWhole = m_delivered >= m_total;
    m_failure = Transfers::uploadFailure(exchange.reply(), true, QString());
    if (m_failure.isEmpty()
        && (exchange.end() == ServerExchange::End::TooLong
            || exchange.end() == ServerExchange::End::Unreachable))
        m_failure = exchange.failure();
    if (exchange.end() == ServerExchange::End::Closed)
        m_cutShort = sentWhole ? QString() : exchange.errorString();
    else if (exchange.end() == ServerExchange::End::Idle && m_waitingForClose)
        m_cutShort = Transfers::unconfirmedUploadText(ServerExchange::limits().finishing);
    else
        m_cutShort = exchange.failure();
    finish();
}

void FileUpload::finish()
{
    emit finished();
    deleteLater();
}
