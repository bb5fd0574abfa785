/*
 * Tests the plain functions of RemoteListing, with no network involved. read sorts a reply's bytes
 * into a Reply kind with its entries, root, parse error text and count of left-out long names,
 * under one of two rules for array elements that are not objects; the bounds rows feed it large
 * arrays built by repeated to probe MaxEntries and MaxPathLength. request and loggableRequest form
 * the LIST line and its password-free log text, and uploadCheck judges an upload from an Outcome
 * holding either a read reply or a failure text. Each data function fills rows that its test runs
 * one call at a time.
 */
#include "ShareProtocol.h"
#include "remotelisting.h"

#include <QJsonDocument>
#include <QTest>

// Lets the two enums serve as QTest columns and be fetched with QFETCH.
Q_DECLARE_METATYPE(RemoteListing::NonObjects)
Q_DECLARE_METATYPE(RemoteListing::Reply::Kind)

namespace {

using Rule = RemoteListing::NonObjects;
// Names the two rules by the place they are used: Skip drops elements that are not objects, while
// ShowAsEmptyFile keeps each as a nameless file entry in its place, as the MixedElements rows
// show.
constexpr Rule AtConnect = Rule::Skip;
constexpr Rule InListing = Rule::ShowAsEmptyFile;

// Entries as "name:dir" or "name:file".
QStringList described(const QList<RemoteListing::Entry> &entries)
{
    // Keeps the entries' order, so comparing the list also checks the order; a nameless entry
    // reads ":file".
    QStringList out;
    for (const RemoteListing::Entry &entry : entries)
        out << entry.name + (entry.isDir ? QStringLiteral(":dir") : QStringLiteral(":file"));
    return out;
}

// The reply's parseError must equal the text that Qt's own parser gives for the same bytes.
QString parseErrorOf(const QByteArray &bytes)
{
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    return error.errorString();
}

// Sizes come as strings of decimal digits, and entries in the server's order, not sorted; the
// first 40 bytes end inside the first object, which makes the truncated row.
const QByteArray ServerListing = R"([
    {
        "isDir": false,
        "name": "a.txt",
        "size": "3"
    },
    {
        "isDir": true,
        "name": "B",
        "size": "4096"
    }
]
)";

// Six elements, of which only the two objects are entries; the number, string, null and empty
// array are the others.
const QByteArray MixedElements =
    R"([1, {"name": "docs", "isDir": true}, "x", null, [], {"name": "a.txt", "isDir": false}])";

} // namespace

class TestRemoteListing : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void bounds_data();
    void bounds();
    void request_data();
    void request();
    void sizes_data();
    void sizes();
    void uploadCheck_data();
    void uploadCheck();
    void directoryOf_data();
    void directoryOf();
    void tooLong();
    void shownPart();
};

void TestRemoteListing::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<RemoteListing::NonObjects>("nonObjects");
    QTest::addColumn<RemoteListing::Reply::Kind>("kind");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QStringList>("entries");

    using R = RemoteListing::Reply;
    // These replies hold no element that is not an object, so each row is added once per rule and
    // must give the same result under both; the rule's name ends the row's name.
    for (Rule where : {AtConnect, InListing}) {
        const char *at = where == AtConnect ? "at connect" : "in a listing";
        QTest::addRow("server listing in its order, %s", at)
            << ServerListing << where << R::Listing << "" << QStringList {"a.txt:file", "B:dir"};
        QTest::addRow("empty listing, %s", at)
            << QByteArray("[\n]\n") << where << R::Listing << "" << QStringList();
        QTest::addRow("root reply, %s", at)
            << ShareProtocol::rootReply() << where << R::Root << "/" << QStringList();
        QTest::addRow("error reply is not JSON, %s", at)
            << QByteArray(ShareProtocol::InvalidPassword) << where << R::ParseError << ""
            << QStringList();
        QTest::addRow("close without a reply is not JSON, %s", at)
            << QByteArray() << where << R::ParseError << "" << QStringList();
        QTest::addRow("truncated listing is not JSON, %s", at)
            << ServerListing.left(40) << where << R::ParseError << "" << QStringList();
        // Valid JSON that is neither a listing array nor an object with a usable root gives Other,
        // not ParseError.
        QTest::addRow("missing-directory reply is neither, %s", at)
            << ShareProtocol::missingDirectoryReply() << where << R::Other << "" << QStringList();
    }

    // Members other than root are ignored.
    QTest::newRow("root reply naming another root")
        << QByteArray(R"({"root": "/srv", "other": 1})") << AtConnect << R::Root << "/srv"
        << QStringList();
    QTest::newRow("empty root is neither")
        << QByteArray(R"({"root": ""})") << AtConnect << R::Other << "" << QStringList();
    QTest::newRow("root that is not a string is neither")
        << QByteArray(R"({"root": 7})") << AtConnect << R::Other << "" << QStringList();
    // A path of exactly MaxPathLength characters, "/" and MaxPathLength - 1 letters; the next row
    // adds one letter and is refused.
    const QString longestPath = "/" + QString(RemoteListing::MaxPathLength - 1, QLatin1Char('a'));
    QTest::newRow("root as long as a path may be")
        << R"({"root": ")" + longestPath.toUtf8() + R"("})" << AtConnect << R::Root << longestPath
        << QStringList();
    QTest::newRow("root longer than any path is neither") << R"({"root": ")" + longestPath.toUtf8()
            + R"(a"})" << AtConnect << R::Other << "" << QStringList();

    QTest::newRow("elements that are not objects are skipped at connect")
        << MixedElements << AtConnect << R::Listing << "" << QStringList {"docs:dir", "a.txt:file"};
    // The four non-objects stay in their places as nameless files, so six entries come out where
    // Skip gives two.
    QTest::newRow("elements that are not objects are empty files in a listing")
        << MixedElements << InListing << R::Listing << ""
        << QStringList {":file", "docs:dir", ":file", ":file", ":file", "a.txt:file"};
    // A name that is not a string reads as empty and an isDir that is not a bool reads as false,
    // so each element still yields a file entry.
    QTest::newRow("name that is no string and isDir that is no bool give an empty file")
        << QByteArray(R"([{"name": 5, "isDir": "true"}, {"isDir": 1}, {}])") << AtConnect
        << R::Listing << "" << QStringList {":file", ":file", ":file"};
    // The entry keeps its name and kind; only its size is unknown.
    QTest::newRow("size that is no count leaves the entry as it is")
        << QByteArray(R"([{"name": "n", "isDir": true, "size": []}])") << InListing << R::Listing
        << "" << QStringList {"n:dir"};
}

void TestRemoteListing::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(RemoteListing::NonObjects, nonObjects);
    QFETCH(RemoteListing::Reply::Kind, kind);
    QFETCH(QString, root);
    QFETCH(QStringList, entries);

    const RemoteListing::Reply reply = RemoteListing::read(bytes, nonObjects);
    QCOMPARE(reply.kind, kind);
    QCOMPARE(reply.root, root);
    QCOMPARE(described(reply.entries), entries);
    // parseError is filled only for a ParseError reply and stays an empty text otherwise.
    if (kind == RemoteListing::Reply::ParseError) {
        QVERIFY(!reply.parseError.isEmpty());
        QCOMPARE(reply.parseError, parseErrorOf(bytes));
    } else {
        QCOMPARE(reply.parseError, QString());
    }
}

// count copies of element, separated by commas.
QByteArray repeated(const QByteArray &element, qsizetype count)
{
    // For example repeated("0", 3) gives "0,0,0": the comma after the last copy is chopped, and a
    // count of 0 gives an empty text.
    QByteArray elements = (element + ',').repeated(count);
    elements.chop(1);
    return elements;
}

void TestRemoteListing::bounds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<RemoteListing::NonObjects>("nonObjects");
    QTest::addColumn<RemoteListing::Reply::Kind>("kind");
    QTest::addColumn<qsizetype>("entries");
    QTest::addColumn<qsizetype>("longNames");

    using R = RemoteListing::Reply;
    const qsizetype max = RemoteListing::MaxEntries;
    // The max elements are numbers, which AtConnect skips, so no entry comes out, yet the reply is
    // a Listing: the bound counts elements, not entries.
    QTest::newRow("as many entries as the bound are read")
        << "[" + repeated("0", max) + "]" << AtConnect << R::Listing << qsizetype(0)
        << qsizetype(0);
    QTest::newRow("one entry more is not parsed") << "[" + repeated("0", max + 1) + "]" << InListing
                                                  << R::TooLarge << qsizetype(0) << qsizetype(0);
    // Without a closing bracket the bytes are not JSON, yet the reply is TooLarge rather than
    // ParseError: the elements are counted before any parse.
    QTest::newRow("entries of a reply that is not JSON count alike")
        << "[" + repeated("{}", max + 1) << InListing << R::TooLarge << qsizetype(0)
        << qsizetype(0);
    // The inner array and its 4 * max - 1 values make 4 * max values, as many as max entries of an
    // object with three member values hold; the one inner array becomes one entry. One value more,
    // in the next row, is too large.
    QTest::newRow("as many values as the bound's entries of three members hold are read")
        << "[[" + repeated("0", 4 * max - 1) + "]]" << InListing << R::Listing << qsizetype(1)
        << qsizetype(0);
    QTest::newRow("one value more is not parsed")
        << "[[" + repeated("0", 4 * max) + "]]" << InListing << R::TooLarge << qsizetype(0)
        << qsizetype(0);
    // max empty arrays inside one array make max + 1 arrays besides the outer one, more containers
    // than the bound allows, though they hold no values.
    QTest::newRow("more arrays and objects than entries are not parsed")
        << "[[" + repeated("[]", max) + "]]" << InListing << R::TooLarge << qsizetype(0)
        << qsizetype(0);
    // The value of "x" holds an escaped quote, more than max commas and "[{"; the counter must
    // skip a string's contents, so the reply stays a Listing of one entry.
    QTest::newRow("commas, brackets and escaped quotes in a string count for nothing")
        << R"([{"name": "a", "x": "\"])" + repeated("", max + 2) + R"([{"}])" << InListing
        << R::Listing << qsizetype(1) << qsizetype(0);
    // The first name has MaxPathLength + 1 characters and is left out and counted in longNames;
    // the second has exactly MaxPathLength and is kept, as is "c", which gives two entries.
    const QByteArray longest(RemoteListing::MaxPathLength, 'a');
    QTest::newRow("entry whose name is longer than any path is left out and counted")
        << R"([{"name": ")" + longest + R"(b"}, {"name": ")" + longest + R"("}, {"name": "c"}])"
        << InListing << R::Listing << qsizetype(2) << qsizetype(1);
}

void TestRemoteListing::bounds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(RemoteListing::NonObjects, nonObjects);
    QFETCH(RemoteListing::Reply::Kind, kind);
    QFETCH(qsizetype, entries);
    QFETCH(qsizetype, longNames);

    const RemoteListing::Reply reply = RemoteListing::read(bytes, nonObjects);
    QCOMPARE(reply.kind, kind);
    QCOMPARE(reply.entries.size(), entries);
    QCOMPARE(reply.longNames, longNames);
    for (const RemoteListing::Entry &entry : reply.entries)
        QVERIFY(entry.name.size() <= RemoteListing::MaxPathLength);
}

void TestRemoteListing::request_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("loggable");

    // The request is "LIST|password|directory"; the loggable form drops the password field with
    // its separator, so "LIST|tide-pw|/" logs as "LIST|/".
    QTest::newRow("root at connect") << "tide-pw"
                                     << "/" << QByteArray("LIST|tide-pw|/") << "LIST|/";
    QTest::newRow("empty password field") << ""
                                          << "/srv" << QByteArray("LIST||/srv") << "LIST|/srv";
    // No normalising: doubled slashes, ".." and a trailing slash go out as typed.
    QTest::newRow("directory sent unchanged")
        << "pw"
        << "/srv//a/../b/" << QByteArray("LIST|pw|/srv//a/../b/") << "LIST|/srv//a/../b/";
    // Both fields go out as UTF-8 bytes, while the loggable form stays a QString.
    QTest::newRow("UTF-8 password and directory")
        << QString::fromUtf8("p\u00e4ss") << QString::fromUtf8("/d\u00e9j\u00e0")
        << QByteArray("LIST|p\xc3\xa4ss|/d\xc3\xa9j\xc3\xa0")
        << QString::fromUtf8("LIST|/d\u00e9j\u00e0");
}

void TestRemoteListing::request()
{
    QFETCH(QString, password);
    QFETCH(QString, directory);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, loggable);

    QCOMPARE(RemoteListing::request(password, directory), bytes);
    QCOMPARE(RemoteListing::loggableRequest(directory), loggable);
}

void TestRemoteListing::sizes_data()
{
    QTest::addColumn<QByteArray>("size");
    QTest::addColumn<qint64>("expected");

    // A size may come as a string of digits or as a JSON number; values past 32 bits fit, while a
    // negative, non-numeric or missing size reads as -1, unknown.
    QTest::newRow("decimal digits as the share server sends them")
        << QByteArray(R"("200000")") << qint64(200000);
    QTest::newRow("a number") << QByteArray("105") << qint64(105);
    QTest::newRow("beyond 32 bits") << QByteArray(R"("4294967296")") << qint64(4294967296);
    QTest::newRow("negative is unknown") << QByteArray(R"("-1")") << qint64(-1);
    QTest::newRow("text that is no count is unknown") << QByteArray(R"("12 bytes")") << qint64(-1);
    QTest::newRow("missing is unknown") << QByteArray() << qint64(-1);
}

void TestRemoteListing::sizes()
{
    QFETCH(QByteArray, size);
    QFETCH(qint64, expected);

    // With no size the object holds only its name; otherwise the member follows after a comma, as
    // in {"name": "n", "size": "105"}.
    const QByteArray member = size.isEmpty() ? QByteArray() : ", \"size\": " + size;
    const RemoteListing::Reply reply =
        RemoteListing::read(R"([{"name": "n")" + member + "}]", InListing);
    QCOMPARE(reply.entries.size(), 1);
    QCOMPARE(reply.entries.first().size, expected);
}

void TestRemoteListing::uploadCheck_data()
{
    QTest::addColumn<QByteArray>("listing"); // empty: the listing exchange failed
    QTest::addColumn<QString>("cutShort");
    QTest::addColumn<QString>("reason");

    const QString reset = QStringLiteral("Connection reset by peer");
    const QByteArray whole = R"([{"isDir": false, "name": "up.bin", "size": "200000"}])";
    const QByteArray partial = R"([{"isDir": false, "name": "up.bin", "size": "105"}])";
    // An empty reason means success; any other reason is the text to report.
    QTest::newRow("listed whole is a success") << whole << ""
                                               << "";
    QTest::newRow("listed with fewer bytes") << partial << ""
                                             << "the server holds 105 of 200000 bytes";
    QTest::newRow("listed with more bytes")
        << QByteArray(R"([{"isDir": false, "name": "up.bin", "size": "300000"}])") << ""
        << "the server holds 300000 of 200000 bytes";
    QTest::newRow("cut short and listed with fewer bytes")
        << partial << reset << "the server holds 105 of 200000 bytes";
    // A cut-short transfer fails with the cut-short text itself, even where the listing shows a
    // file of that name and size, since that file may be an older one.
    QTest::newRow("cut short is no success even where an old file of that size is listed")
        << whole << reset << reset;
    // A missing entry, a folder, an entry without size or one under another name all leave the
    // upload unconfirmed.
    QTest::newRow("not listed") << QByteArray("[]") << ""
                                << "the server did not confirm it";
    QTest::newRow("listed as a folder")
        << QByteArray(R"([{"isDir": true, "name": "up.bin", "size": "200000"}])") << ""
        << "the server did not confirm it";
    QTest::newRow("listed without a size")
        << QByteArray(R"([{"isDir": false, "name": "up.bin"}])") << ""
        << "the server did not confirm it";
    QTest::newRow("listed under another name")
        << QByteArray(R"([{"isDir": false, "name": "up.bin.part", "size": "200000"}])") << ""
        << "the server did not confirm it";
    // An error reply reads as ParseError, so the reason carries Qt's parse error text for those
    // bytes.
    QTest::newRow("listing that is an error reply")
        << QByteArray(ShareProtocol::InvalidPassword) << ""
        << "the upload could not be confirmed: " + parseErrorOf(ShareProtocol::InvalidPassword);
    QTest::newRow("listing that is the missing-directory reply")
        << ShareProtocol::missingDirectoryReply() << ""
        << "the upload could not be confirmed: the server sent no listing";
    // With no answer the Outcome's failure text becomes the reason, unless the transfer was cut
    // short, as the next row shows.
    QTest::newRow("listing that never came")
        << QByteArray() << ""
        << "the upload could not be confirmed: Connection refused";
    QTest::newRow("cut short and listing that never came") << QByteArray() << reset << reset;
    // MaxEntries + 1 numbers make the reply TooLarge, whose message names the bound in entries.
    QTest::newRow("listing larger than the window reads")
        << "[" + QByteArray("0,").repeated(RemoteListing::MaxEntries) + "0]"
        << ""
        << "the upload could not be confirmed: the server's listing is larger than 1000000 entries";
}

void TestRemoteListing::uploadCheck()
{
    QFETCH(QByteArray, listing);
    QFETCH(QString, cutShort);
    QFETCH(QString, reason);

    RemoteListing::Outcome outcome;
    // An empty listing means no answer: the Outcome then holds only a failure text, while an
    // answered one holds the reply read with AtConnect. Every row checks "up.bin" of 200000 bytes.
    outcome.answered = !listing.isEmpty();
    if (outcome.answered)
        outcome.reply = RemoteListing::read(listing, AtConnect);
    else
        outcome.failure = QStringLiteral("Connection refused");
    QCOMPARE(RemoteListing::uploadCheck(outcome, "up.bin", 200000, cutShort), reason);
}

void TestRemoteListing::directoryOf_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("directory");

    // A file in the root gives "/", not an empty text, and a bare name counts as relative, giving
    // "." as "./a.txt" does.
    QTest::newRow("file in the root") << "/a.txt"
                                      << "/";
    QTest::newRow("file in a folder") << "/srv/share/a.txt"
                                      << "/srv/share";
    QTest::newRow("relative to the server's folder") << "./a.txt"
                                                     << ".";
    QTest::newRow("bare name") << "a.txt"
                               << ".";
}

void TestRemoteListing::directoryOf()
{
    QFETCH(QString, path);
    QFETCH(QString, directory);
    QCOMPARE(RemoteListing::directoryOf(path), directory);
}

void TestRemoteListing::tooLong()
{
    // The rows show the limit told in whole units: MaxReplyBytes reads as 64 MiB and 64 * 1024 as
    // 64 KiB, while 1000, no whole number of KiB, stays in bytes.
    QCOMPARE(RemoteListing::tooLong(RemoteListing::MaxReplyBytes),
        QStringLiteral("the server's reply is longer than 64 MiB"));
    QCOMPARE(RemoteListing::tooLong(64 * 1024),
        QStringLiteral("the server's reply is longer than 64 KiB"));
    QCOMPARE(RemoteListing::tooLong(1000),
        QStringLiteral("the server's reply is longer than 1000 bytes"));
}

// The debug line of a Connect shows a reply of megabytes by its beginning.
void TestRemoteListing::shownPart()
{
    // A short reply is shown whole.
    QCOMPARE(RemoteListing::shownPart("[]"), QStringLiteral("[]"));
    // 1024 bytes of "a" then 3 * 1024 * 1024 = 3145728 bytes of "b": only the first 1024 bytes are
    // shown, followed by the count of the rest.
    const QByteArray big = QByteArray(1024, 'a') + QByteArray(3 * 1024 * 1024, 'b');
    QCOMPARE(RemoteListing::shownPart(big),
        QString(1024, QLatin1Char('a')) + QStringLiteral(" ... (3145728 bytes more)"));
}

// No widgets are used, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestRemoteListing)
#include "tst_remotelisting.moc"
