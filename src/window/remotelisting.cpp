#include "remotelisting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace RemoteListing {

namespace {

const QString ListingPrefix = QStringLiteral("LIST|");
constexpr qsizetype ShownReplyBytes = 1024;
constexpr qint64 KiB = 1024;

// The share server sends the size as a string of digits; a number is taken as well.
qint64 sizeOf(const QJsonValue &value)
{
    bool ok = value.isDouble();
    const qint64 size = ok ? value.toInteger(-1) : value.toString().toLongLong(&ok, 10);
    return ok && size >= 0 ? size : -1;
}

QList<Entry> entriesOf(const QJsonArray &array, NonObjects nonObjects)
{
    QList<Entry> entries;
    entries.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject() && nonObjects == NonObjects::Skip)
            continue;
        const QJsonObject object = element.toObject();
        entries.append({object.value(QLatin1String("name")).toString(),
            object.value(QLatin1String("isDir")).toBool(),
            sizeOf(object.value(QLatin1String("size")))});
    }
    return entries;
}

} // namespace

Reply read(const QByteArray &bytes, NonObjects nonObjects)
{
    Reply reply;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        reply.kind = Reply::ParseError;
        reply.parseError = parseError.errorString();
        return reply;
    }
    if (document.isArray()) {
        reply.kind = Reply::Listing;
        reply.entries = entriesOf(document.array(), nonObjects);
        return reply;
    }
    const QString root = document.object().value(QLatin1String("root")).toString();
    if (document.isObject() && !root.isEmpty()) {
        reply.kind = Reply::Root;
        reply.root = root;
    }
    return reply;
}

QByteArray request(const QString &password, const QString &directory)
{
    return (ListingPrefix + password + QLatin1Char('|') + directory).toUtf8();
}

QString loggableRequest(const QString &directory)
{
    return ListingPrefix + directory;
}

QString tooLong(qint64 bound)
{
    const QString amount = bound % (KiB * KiB) == 0
        ? QStringLiteral("%1 MiB").arg(bound / KiB / KiB)
        : bound % KiB == 0 ? QStringLiteral("%1 KiB").arg(bound / KiB)
                           : QStringLiteral("%1 bytes").arg(bound);
    return QStringLiteral("the server's reply is longer than ") + amount;
}

QString shownPart(const QByteArray &reply)
{
    if (reply.size() <= ShownReplyBytes)
        return QString::fromUtf8(reply);
    return QString::fromUtf8(reply.first(ShownReplyBytes))
        + QStringLiteral(" ... (%1 bytes more)").arg(reply.size() - ShownReplyBytes);
}

QString directoryOf(const QString &remoteFilePath)
{
    const qsizetype slash = remoteFilePath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : remoteFilePath.left(slash);
}

QString uploadCheck(
    const Outcome &listing, const QString &name, qint64 size, const QString &cutShort)
{
    const bool isListing = listing.answered && listing.reply.kind == Reply::Listing;
    const Entry *found = nullptr;
    for (const Entry &entry : listing.reply.entries) {
        if (isListing && !entry.isDir && entry.name == name)
            found = &entry;
    }
    if (found && found->size >= 0 && found->size != size)
        return QStringLiteral("the server holds %1 of %2 bytes").arg(found->size).arg(size);
    if (!cutShort.isEmpty())
        return cutShort;
    const QString unconfirmed = QStringLiteral("the upload could not be confirmed: ");
    if (!listing.answered)
        return unconfirmed + listing.failure;
    if (listing.reply.kind == Reply::ParseError)
        return unconfirmed + listing.reply.parseError;
    if (!isListing)
        return unconfirmed + QStringLiteral("the server sent no listing");
    if (!found || found->size != size)
        return QStringLiteral("the server did not confirm it");
    return {};
}

} // namespace RemoteListing
