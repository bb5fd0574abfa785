#include "remotelisting.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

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

// Past the quote that closes the string whose first character is at.
const char *afterString(const char *at, const char *end)
{
    while (at < end) {
        const char *quote = static_cast<const char *>(std::memchr(at, '"', size_t(end - at)));
        if (!quote)
            return end;
        // After an odd run of backslashes the quote is part of the string.
        const char *run = quote;
        while (run > at && run[-1] == '\\')
            --run;
        if ((quote - run) % 2 == 0)
            return quote + 1;
        at = quote + 1;
    }
    return end;
}

// What the parser would build, counted without parsing: the elements of the outermost array or
// object, every array and object, and every value at any depth (an object's keys aside). The
// counts of a reply that is not JSON are near enough to bound it.
struct Shape
{
    qint64 entries = 0;
    qint64 containers = 0;
    qint64 values = 0;
};

Shape shapeOf(const QByteArray &bytes)
{
    Shape shape;
    qint64 depth = 0;
    qint64 commas = 0;
    qint64 outerCommas = 0;
    qint64 filled = 0; // arrays and objects with something in them
    bool outerFilled = false;
    bool opened = false; // the next token tells whether the container just opened is empty
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        const char c = *at++;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        if (opened && c != ']' && c != '}') {
            ++filled;
            outerFilled = outerFilled || depth == 1;
        }
        opened = false;
        switch (c) {
        case '"':
            at = afterString(at, end);
            break;
        case '[':
        case '{':
            ++shape.containers;
            ++depth;
            opened = true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        case ',':
            ++commas;
            outerCommas += depth == 1 ? 1 : 0;
            break;
        default:
            break;
        }
    }
    shape.entries = outerFilled ? outerCommas + 1 : 0;
    shape.values = 1 + commas + filled;
    return shape;
}

// Four values an entry: its object, its name, its kind and its size; and the array around them.
bool isTooLarge(const Shape &shape)
{
    return shape.entries > MaxEntries || shape.containers > MaxEntries + 1
        || shape.values > 4 * MaxEntries + 1;
}

} // namespace

Reply parse(const QByteArray &bytes)
{
    Reply reply;
    // Each entry takes a comma and each array or object a bracket: a shorter reply holds fewer.
    if (bytes.size() > MaxEntries && isTooLarge(shapeOf(bytes))) {
        reply.kind = Reply::TooLarge;
        return reply;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        reply.kind = Reply::ParseError;
        reply.parseError = parseError.errorString();
        return reply;
    }
    if (document.isArray()) {
        reply.kind = Reply::Listing;
        reply.elements = document.array();
        return reply;
    }
    const QString root = document.object().value(QLatin1String("root")).toString();
    if (document.isObject() && !root.isEmpty() && root.size() <= MaxPathLength) {
        reply.kind = Reply::Root;
        reply.root = root;
    }
    return reply;
}

Reply read(const QByteArray &bytes, NonObjects nonObjects)
{
    Reply reply = parse(bytes);
    reply.entries.reserve(reply.elements.size());
    for (const QJsonValue &element : std::as_const(reply.elements)) {
        bool longName = false;
        if (const std::optional<Entry> entry = entryOf(element, nonObjects, &longName))
            reply.entries.append(*entry);
        reply.longNames += longName ? 1 : 0;
    }
    reply.elements = QJsonArray();
    return reply;
}

std::optional<Entry> entryOf(const QJsonValue &element, NonObjects nonObjects, bool *longName)
{
    if (!element.isObject() && nonObjects == NonObjects::Skip)
        return std::nullopt;
    const QJsonObject object = element.toObject();
    const QString name = object.value(QLatin1String("name")).toString();
    if (name.size() > MaxPathLength) {
        *longName = true;
        return std::nullopt;
    }
    return Entry {name, object.value(QLatin1String("isDir")).toBool(),
        sizeOf(object.value(QLatin1String("size")))};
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

QString tooLarge()
{
    return QStringLiteral("the server's listing is larger than %1 entries").arg(MaxEntries);
}

QString longNamesText(qsizetype count)
{
    const QString entries = count == 1 ? QStringLiteral("entry whose name is")
                                       : QStringLiteral("entries whose names are");
    return QStringLiteral("Left out %1 %2 longer than %3 characters.")
        .arg(count)
        .arg(entries)
        .arg(MaxPathLength);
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
    if (listing.reply.kind == Reply::TooLarge)
        return unconfirmed + tooLarge();
    if (!isListing)
        return unconfirmed + QStringLiteral("the server sent no listing");
    if (!found || found->size != size)
        return QStringLiteral("the server did not confirm it");
    return {};
}

} // namespace RemoteListing
