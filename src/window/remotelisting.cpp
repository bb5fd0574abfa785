#include "remotelisting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace RemoteListing {

namespace {

const QString ListingPrefix = QStringLiteral("LIST|");

QList<Entry> entriesOf(const QJsonArray &array, NonObjects nonObjects)
{
    QList<Entry> entries;
    entries.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject() && nonObjects == NonObjects::Skip)
            continue;
        const QJsonObject object = element.toObject();
        entries.append({object.value(QLatin1String("name")).toString(),
            object.value(QLatin1String("isDir")).toBool()});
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

} // namespace RemoteListing
