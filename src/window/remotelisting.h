#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The listing exchange as the window speaks it: the request it sends, and what it reads from the
// reply that the server sends before it closes.
namespace RemoteListing {

struct Entry
{
    QString name;
    bool isDir = false;
};

// Connect drops array elements that are not objects; a listing shows each as an empty file.
enum class NonObjects { Skip, ShowAsEmptyFile };

struct Reply
{
    enum Kind { ParseError, Root, Listing, Other };
    Kind kind = Other;
    QString parseError; // the parser's text when kind is ParseError
    QString root; // a root reply's non-empty root
    QList<Entry> entries;
};

Reply read(const QByteArray &bytes, NonObjects nonObjects);

QByteArray request(const QString &password, const QString &directory);

// The request as a debug line may show it: without its password field.
QString loggableRequest(const QString &directory);

} // namespace RemoteListing
