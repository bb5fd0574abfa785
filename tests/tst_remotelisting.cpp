#include "ShareProtocol.h"
#include "remotelisting.h"

#include <QJsonDocument>
#include <QTest>

Q_DECLARE_METATYPE(RemoteListing::NonObjects)
Q_DECLARE_METATYPE(RemoteListing::Reply::Kind)

namespace {

using Rule = RemoteListing::NonObjects;
constexpr Rule AtConnect = Rule::Skip;
constexpr Rule InListing = Rule::ShowAsEmptyFile;

// Entries as "name:dir" or "name:file".
QStringList described(const QList<RemoteListing::Entry> &entries)
{
    QStringList out;
    for (const RemoteListing::Entry &entry : entries)
        out << entry.name + (entry.isDir ? QStringLiteral(":dir") : QStringLiteral(":file"));
    return out;
}

QString parseErrorOf(const QByteArray &bytes)
{
    QJsonParseError error;
    QJsonDocument::fromJson(bytes, &error);
    return error.errorString();
}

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

const QByteArray MixedElements =
    R"([1, {"name": "docs", "isDir": true}, "x", null, [], {"name": "a.txt", "isDir": false}])";

} // namespace

class TestRemoteListing : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void request_data();
    void request();
};

void TestRemoteListing::read_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<RemoteListing::NonObjects>("nonObjects");
    QTest::addColumn<RemoteListing::Reply::Kind>("kind");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QStringList>("entries");

    using R = RemoteListing::Reply;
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
        QTest::addRow("missing-directory reply is neither, %s", at)
            << ShareProtocol::missingDirectoryReply() << where << R::Other << "" << QStringList();
    }

    QTest::newRow("root reply naming another root")
        << QByteArray(R"({"root": "/srv", "other": 1})") << AtConnect << R::Root << "/srv"
        << QStringList();
    QTest::newRow("empty root is neither")
        << QByteArray(R"({"root": ""})") << AtConnect << R::Other << "" << QStringList();
    QTest::newRow("root that is not a string is neither")
        << QByteArray(R"({"root": 7})") << AtConnect << R::Other << "" << QStringList();

    QTest::newRow("elements that are not objects are skipped at connect")
        << MixedElements << AtConnect << R::Listing << "" << QStringList {"docs:dir", "a.txt:file"};
    QTest::newRow("elements that are not objects are empty files in a listing")
        << MixedElements << InListing << R::Listing << ""
        << QStringList {":file", "docs:dir", ":file", ":file", ":file", "a.txt:file"};
    QTest::newRow("name that is no string and isDir that is no bool give an empty file")
        << QByteArray(R"([{"name": 5, "isDir": "true"}, {"isDir": 1}, {}])") << AtConnect
        << R::Listing << "" << QStringList {":file", ":file", ":file"};
    QTest::newRow("size is not read") << QByteArray(R"([{"name": "n", "isDir": true, "size": []}])")
                                      << InListing << R::Listing << "" << QStringList {"n:dir"};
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
    if (kind == RemoteListing::Reply::ParseError) {
        QVERIFY(!reply.parseError.isEmpty());
        QCOMPARE(reply.parseError, parseErrorOf(bytes));
    } else {
        QCOMPARE(reply.parseError, QString());
    }
}

void TestRemoteListing::request_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("loggable");

    QTest::newRow("root at connect") << "tide-pw"
                                     << "/" << QByteArray("LIST|tide-pw|/") << "LIST|/";
    QTest::newRow("empty password field") << ""
                                          << "/srv" << QByteArray("LIST||/srv") << "LIST|/srv";
    QTest::newRow("directory sent unchanged")
        << "pw"
        << "/srv//a/../b/" << QByteArray("LIST|pw|/srv//a/../b/") << "LIST|/srv//a/../b/";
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

QTEST_GUILESS_MAIN(TestRemoteListing)
#include "tst_remotelisting.moc"
