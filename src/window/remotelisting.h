#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <optional>

// The listing exchange as the window speaks it: the request it sends, and what it reads from the
// reply that the server sends before it closes.
namespace RemoteListing {

// The most that a Connect or a listing reply may hold; a listing of 10,000 entries is about 1.2 MB.
constexpr qint64 MaxReplyBytes = 64 * 1024 * 1024;

// The most entries a reply may hold, and as many values as that many entries of a name, a kind
// and a size: the JSON parser takes about 250 bytes for each object and 16 for each value, so
// that within the byte bound a reply of small objects or bare values would take gigabytes. The
// share server's listings stay below it: within 64 MiB they hold at most about 860,000 entries.
constexpr qsizetype MaxEntries = 1000000;

// The longest path or name the window takes from a reply: more than any path holds. A longer
// root is no root, and an entry with a longer name is left out: the pane lays an item out by its
// whole text.
constexpr qsizetype MaxPathLength = 4096;

struct Entry
{
    QString name;
    bool isDir = false;
    qint64 size = -1; // -1 where the server gave no size in decimal digits
};

// Connect drops array elements that are not objects; a listing shows each as an empty file.
enum class NonObjects { Skip, ShowAsEmptyFile };

struct Reply
{
    // TooLarge: more than MaxEntries entries, or more values than they hold; not parsed.
    enum Kind { ParseError, Root, Listing, Other, TooLarge };
    Kind kind = Other;
    QString parseError; // the parser's text when kind is ParseError
    QString root; // a root reply's non-empty root
    QList<Entry> entries; // by read()
    qsizetype longNames = 0; // by read(): entries left out for a name longer than MaxPathLength
    QJsonArray elements; // by parse(): a listing's elements, for entryOf()
};

// What a listing exchange brought: the reply once the server closed, else why there was none.
struct Outcome
{
    bool answered = false;
    Reply reply;
    QString failure; // when not answered
    bool cut = false; // not answered because the reply grew past its bound
};

// The reply, a listing's elements left as they are, so that the pane can take its entries a step
// at a time.
Reply parse(const QByteArray &bytes);

// The reply with every entry of a listing taken.
Reply read(const QByteArray &bytes, NonObjects nonObjects);

// The entry that an element of a listing stands for; none where nonObjects skips it, or where its
// name is longer than MaxPathLength, which sets *longName.
std::optional<Entry> entryOf(const QJsonValue &element, NonObjects nonObjects, bool *longName);

QByteArray request(const QString &password, const QString &directory);

// The request as a debug line may show it: without its password field.
QString loggableRequest(const QString &directory);

// Why an exchange was ended whose reply grew past bound bytes.
QString tooLong(qint64 bound);

// Why a reply of kind TooLarge is not shown.
QString tooLarge();

// The log line of a listing that left out count entries for their long names.
QString longNamesText(qsizetype count);

// The debug output's share of a reply: its beginning only, as a reply may be megabytes long.
QString shownPart(const QByteArray &reply);

// The directory that holds the remote file path, and its name there.
QString directoryOf(const QString &remoteFilePath);

// What the listing of an upload's directory, taken once the connection has ended, says of the
// upload of size bytes as name: empty where it lists name as a file of that size, else the reason
// to report. cutShort is why the connection ended before every byte went out, empty if it did
// not: such an upload never counts as done.
QString uploadCheck(
    const Outcome &listing, const QString &name, qint64 size, const QString &cutShort);

} // namespace RemoteListing
