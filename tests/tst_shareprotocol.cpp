/*
 * Checks the free functions in ShareProtocol against exact bytes: splitting pipe-separated
 * requests into kind, password and path, deciding refusals, comparing passwords, stripping the
 * password from log lines, parsing upload headers incrementally under a size bound, building the
 * root, listing and error replies, and preparing archiver arguments. Most checks are data-driven,
 * with each _data slot filling rows that its partner fetches and compares through QTEST. The
 * listing tests build real directories in QTemporaryDir, and one creates a FIFO with the POSIX
 * mkfifo call.
 */
#include "ShareProtocol.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace ShareProtocol;

Q_DECLARE_METATYPE(ShareProtocol::RequestKind)
Q_DECLARE_METATYPE(ShareProtocol::UploadHeader::Status)

class TestShareProtocol : public QObject
{
    Q_OBJECT

private slots:
    void parsesRequests_data();
    void parsesRequests();
    void refusesRequests_data();
    void refusesRequests();
    void comparesPasswords_data();
    void comparesPasswords();
    void leavesPasswordOutOfLogLine_data();
    void leavesPasswordOutOfLogLine();
    void parsesUploadHeaders_data();
    void parsesUploadHeaders();
    void writesSizeHeaders();
    void writesRootReply();
    void writesListingInIndentedLayout();
    void listsOnlyVisibleEntries();
    void answersMissingDirectory_data();
    void answersMissingDirectory();
    void preparesArchiverCall_data();
    void preparesArchiverCall();
};

void TestShareProtocol::parsesRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<RequestKind>("kind");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("formatError");

    // An empty formatError means the request parsed without a format complaint.
    const QByteArray none;
    QTest::newRow("root query") << QByteArray("LIST|ROOT") << RequestKind::Root << ""
                                << "" << none;
    QTest::newRow("root query with white space around it")
        << QByteArray(" \r\nLIST|ROOT\n ") << RequestKind::Root << ""
        << "" << none;
    QTest::newRow("listing") << QByteArray("LIST|pw|/srv/a") << RequestKind::Listing << "pw"
                             << "/srv/a" << none;
    QTest::newRow("listing with an empty password")
        << QByteArray("LIST||/srv") << RequestKind::Listing << ""
        << "/srv" << none;
    QTest::newRow("listing ignores further fields")
        << QByteArray("LIST|pw|/a|/b") << RequestKind::Listing << "pw"
        << "/a" << none;
    // A two-field LIST yields a format error with password and path left empty; the LIST message
    // ends in a period while the ZIP one does not, and the bytes are compared exactly.
    QTest::newRow("listing with too few fields")
        << QByteArray("LIST|/srv") << RequestKind::Listing << ""
        << "" << QByteArray("ERROR: Invalid LIST format.\n");
    // Only the exact two-field "LIST|ROOT" is a root query; with a third field, ROOT is read as
    // the password.
    QTest::newRow("root query with more fields is a listing")
        << QByteArray("LIST|ROOT|/x") << RequestKind::Listing << "ROOT"
        << "/x" << none;
    QTest::newRow("archive archives only the first path")
        << QByteArray("ZIP|pw|/a|/b") << RequestKind::Archive << "pw"
        << "/a" << none;
    QTest::newRow("archive with too few fields")
        << QByteArray("ZIP|/a") << RequestKind::Archive << ""
        << "" << QByteArray("ERROR: Invalid ZIP format\n");
    QTest::newRow("file request") << QByteArray("pw|/srv/f.txt") << RequestKind::File << "pw"
                                  << "/srv/f.txt" << none;
    QTest::newRow("file request loses outer white space")
        << QByteArray("  pw|/srv/f.txt \n") << RequestKind::File << "pw"
        << "/srv/f.txt" << none;
    QTest::newRow("file request with password UPLOAD")
        << QByteArray("UPLOAD|/f") << RequestKind::File << "UPLOAD"
        << "/f" << none;
    // A password spelled LIST cannot reach a file request, because the first field is matched as a
    // command first.
    QTest::newRow("password LIST reads as a listing")
        << QByteArray("LIST|/f") << RequestKind::Listing << ""
        << "" << QByteArray("ERROR: Invalid LIST format.\n");
    // Commands are matched case-sensitively, so "list|pw|/a" is a file request whose password is
    // the first field and whose path is the second, "pw".
    QTest::newRow("lower-case list is a file request")
        << QByteArray("list|pw|/a") << RequestKind::File << "list"
        << "pw" << none;
    // With no separator the kind stays File but carries the unrecognized-command error; an empty
    // request is treated the same way.
    QTest::newRow("text without separator") << QByteArray("hello") << RequestKind::File << ""
                                            << "" << QByteArray("ERROR: Unrecognized command.\n");
    QTest::newRow("empty request") << QByteArray() << RequestKind::File << ""
                                   << "" << QByteArray("ERROR: Unrecognized command.\n");
    // The stray 0xff byte decodes as U+FFFD, whose UTF-8 form is EF BF BD, instead of making the
    // request fail.
    QTest::newRow("malformed UTF-8 becomes replacement characters")
        << QByteArray("pw|/a\xff") << RequestKind::File << "pw"
        << QString::fromUtf8("/a\xef\xbf\xbd") << none;
}

void TestShareProtocol::parsesRequests()
{
    QFETCH(QByteArray, bytes);
    const Request request = parseRequest(bytes);
    QTEST(request.kind, "kind");
    QTEST(request.password, "password");
    QTEST(request.path, "path");
    QTEST(request.formatError, "formatError");
}

void TestShareProtocol::refusesRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("sharePassword");
    QTest::addColumn<QByteArray>("refusal");

    // An empty refusal means the request is admitted.
    const QByteArray admitted;
    const QByteArray invalid("ERROR: Invalid password.\n");
    QTest::newRow("right password") << QByteArray("LIST|s3cret|/") << "s3cret" << admitted;
    QTest::newRow("wrong password") << QByteArray("LIST|guess|/") << "s3cret" << invalid;
    QTest::newRow("password differs in case") << QByteArray("S3CRET|/f") << "s3cret" << invalid;
    // An empty share password refuses even an empty guess, so leaving it unset locks everyone out
    // of non-root requests.
    QTest::newRow("empty share password admits nobody") << QByteArray("|/f") << "" << invalid;
    QTest::newRow("empty share password refuses any guess")
        << QByteArray("ZIP|x|/f") << "" << invalid;
    QTest::newRow("root query needs no password") << QByteArray("LIST|ROOT") << "" << admitted;
    // The format error is returned ahead of any password check, so a malformed ZIP never reveals
    // whether its password was right.
    QTest::newRow("format is tested before the password")
        << QByteArray("ZIP|guess") << "s3cret" << QByteArray("ERROR: Invalid ZIP format\n");
    // Requests are split on '|', so the given password can never contain '|' and a share password
    // with one can never match.
    QTest::newRow("share password with separator can never match")
        << QByteArray("a|b|/f") << "a|b" << invalid;
}

void TestShareProtocol::refusesRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, sharePassword);
    QTEST(refusal(parseRequest(bytes), sharePassword), "refusal");
}

void TestShareProtocol::comparesPasswords_data()
{
    QTest::addColumn<QString>("sharePassword");
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("matches");

    QTest::newRow("equal") << "correct horse"
                           << "correct horse" << true;
    QTest::newRow("non-ASCII equal")
        << QString::fromUtf8("pässwörd✓") << QString::fromUtf8("pässwörd✓") << true;
    QTest::newRow("prefix") << "secret"
                            << "secre" << false;
    QTest::newRow("longer") << "secret"
                            << "secrets" << false;
    QTest::newRow("case") << "secret"
                          << "Secret" << false;
    QTest::newRow("empty given") << "secret"
                                 << "" << false;
    // Two empty strings are equal but still do not match, consistent with the empty-share refusals
    // above.
    QTest::newRow("empty share") << ""
                                 << "" << false;
}

void TestShareProtocol::comparesPasswords()
{
    QFETCH(QString, sharePassword);
    QFETCH(QString, given);
    QTEST(passwordMatches(sharePassword, given), "matches");
}

void TestShareProtocol::leavesPasswordOutOfLogLine_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("logged");

    QTest::newRow("root query") << "LIST|ROOT"
                                << "LIST|ROOT";
    // The password field is dropped and the rest rejoined: "LIST|pw|/srv" keeps LIST and the path,
    // giving "LIST|/srv".
    QTest::newRow("listing") << "LIST|pw|/srv"
                             << "LIST|/srv";
    QTest::newRow("archive with two paths") << "ZIP|pw|/a|/b"
                                            << "ZIP|/a|/b";
    // File requests have no command field, so dropping the first field removes the password, and
    // any later fields stay.
    QTest::newRow("file request") << "pw|/srv/f"
                                  << "/srv/f";
    QTest::newRow("file request with extra field") << "pw|/f|x"
                                                   << "/f|x";
    QTest::newRow("text without separator") << "hello"
                                            << "hello";
    // A LIST with only two fields loses its second field even though the parser treats that field
    // as a path, not a password.
    QTest::newRow("short listing") << "LIST|pw"
                                   << "LIST";
}

void TestShareProtocol::leavesPasswordOutOfLogLine()
{
    QFETCH(QString, request);
    QTEST(loggableRequest(request), "logged");
}

void TestShareProtocol::parsesUploadHeaders_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<UploadHeader::Status>("status");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QString>("target");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qsizetype>("contentOffset");

    const auto accepted = UploadHeader::Accepted;
    const auto refused = UploadHeader::Refused;
    const auto incomplete = UploadHeader::Incomplete;
    const QByteArray ok;

    // Offset 28 is where "hello" begins: "pw|UPLOAD|/srv/f\n" is 17 bytes and "FILESIZE:5\n" is 11
    // more.
    QTest::newRow("header with content")
        << QByteArray("pw|UPLOAD|/srv/f\nFILESIZE:5\nhello") << accepted << ok << "/srv/f"
        << qint64(5) << qsizetype(28);
    // Without a complete size line the parser waits for more bytes rather than refusing.
    QTest::newRow("first line alone waits")
        << QByteArray("pw|UPLOAD|/srv/f\n") << incomplete << ok << "" << qint64(0) << qsizetype(0);
    QTest::newRow("no line end waits")
        << QByteArray("pw|UPLOAD|/srv/f") << incomplete << ok << "" << qint64(0) << qsizetype(0);
    // Trimming applies to values, not offsets: 20 bytes of the first line, including the blank and
    // "\r\n", plus 12 for the size line give 32.
    QTest::newRow("carriage returns and blanks are trimmed")
        << QByteArray(" pw|UPLOAD|/srv/f \r\nFILESIZE:3\r\nabc") << accepted << ok << "/srv/f"
        << qint64(3) << qsizetype(32);
    QTest::newRow("blank after the prefix") << QByteArray("pw|UPLOAD|/f\nFILESIZE: 7\n") << accepted
                                            << ok << "/f" << qint64(7) << qsizetype(25);
    QTest::newRow("fourth field is ignored")
        << QByteArray("pw|UPLOAD|/srv/f|/other\nFILESIZE:1\nx") << accepted << ok << "/srv/f"
        << qint64(1) << qsizetype(35);
    // The target is cleaned ("/srv//a/../f" becomes "/srv/f"), while the offset still counts the
    // raw 23 + 11 bytes.
    QTest::newRow("target path is cleaned")
        << QByteArray("pw|UPLOAD|/srv//a/../f\nFILESIZE:0\n") << accepted << ok << "/srv/f"
        << qint64(0) << qsizetype(34);
    // The first line has only two fields, so it is refused even though a later line contains the
    // marker.
    QTest::newRow("too few fields")
        << QByteArray("pw|UPLOAD\nFILESIZE:1\n|UPLOAD|") << refused
        << QByteArray("ERROR: Invalid upload header\n") << "" << qint64(0) << qsizetype(0);
    // Only the first line is examined, and a first line without the marker is refused at once
    // instead of waited on.
    QTest::newRow("marker on the second line only")
        << QByteArray("hello\npw|UPLOAD|/f\n") << refused
        << QByteArray("ERROR: Invalid upload header\n") << "" << qint64(0) << qsizetype(0);
    // The second field must be exactly UPLOAD, case included; a later UPLOAD field does not count.
    QTest::newRow("second field must be exactly UPLOAD")
        << QByteArray("pw|upload|/f|UPLOAD|\nFILESIZE:1\n") << refused
        << QByteArray("ERROR: Invalid upload header\n") << "" << qint64(0) << qsizetype(0);
    // The wrong password is reported even though the size line would also be rejected, so the
    // password check comes first.
    QTest::newRow("password is tested before the size")
        << QByteArray("guess|UPLOAD|/f\nSIZE:x\n") << refused
        << QByteArray("ERROR: Invalid password.\n") << "" << qint64(0) << qsizetype(0);
    QTest::newRow("missing FILESIZE prefix")
        << QByteArray("pw|UPLOAD|/f\nfilesize:5\n") << refused
        << QByteArray("ERROR: Missing FILESIZE.\n") << "" << qint64(0) << qsizetype(0);
    QTest::newRow("letter in the size")
        << QByteArray("pw|UPLOAD|/f\nFILESIZE:5x\n") << refused
        << QByteArray("ERROR: Invalid file size.\n") << "" << qint64(0) << qsizetype(0);
    QTest::newRow("empty size") << QByteArray("pw|UPLOAD|/f\nFILESIZE:\n") << refused
                                << QByteArray("ERROR: Invalid file size.\n") << "" << qint64(0)
                                << qsizetype(0);
    // Twenty digits exceed the 19-digit maximum of qint64, so the value is rejected rather than
    // wrapped.
    QTest::newRow("size beyond 64 bits")
        << QByteArray("pw|UPLOAD|/f\nFILESIZE:99999999999999999999\n") << refused
        << QByteArray("ERROR: Invalid file size.\n") << "" << qint64(0) << qsizetype(0);
    QTest::newRow("negative size")
        << QByteArray("pw|UPLOAD|/f\nFILESIZE:-1\n") << refused
        << QByteArray("ERROR: Invalid file size.\n") << "" << qint64(0) << qsizetype(0);
    // The "./" prefix keeps a leading colon from being read as a Qt resource path; the offset is
    // 17 + 11 = 28.
    QTest::newRow("name beginning with a colon is a file, not a resource")
        << QByteArray("pw|UPLOAD|:notes\nFILESIZE:0\n") << accepted << ok << "./:notes" << qint64(0)
        << qsizetype(28);
    // A buffer that grows past MaxUploadHeaderSize without finishing its header is refused rather
    // than left waiting forever.
    QTest::newRow("header that never ends is refused")
        << QByteArray("pw|UPLOAD|/f\n") + QByteArray(MaxUploadHeaderSize, 'x') << refused
        << QByteArray("ERROR: Invalid upload header\n") << "" << qint64(0) << qsizetype(0);
    QTest::newRow("whole header longer than the bound is refused")
        << QByteArray("pw|UPLOAD|/") + QByteArray(MaxUploadHeaderSize, '/') + "f\nFILESIZE:1\n"
        << refused << QByteArray("ERROR: Invalid upload header\n") << "" << qint64(0)
        << qsizetype(0);
    // The buffer is 11 + (MaxUploadHeaderSize - 20) bytes, which is still under the bound, so the
    // parser keeps waiting.
    QTest::newRow("long path below the bound waits")
        << QByteArray("pw|UPLOAD|/") + QByteArray(MaxUploadHeaderSize - 20, 'x') << incomplete << ok
        << "" << qint64(0) << qsizetype(0);
    QTest::newRow("zero size") << QByteArray("pw|UPLOAD|/f\nFILESIZE:0\n") << accepted << ok << "/f"
                               << qint64(0) << qsizetype(24);
}

void TestShareProtocol::parsesUploadHeaders()
{
    QFETCH(QByteArray, buffer);
    const UploadHeader header = parseUploadHeader(buffer, QStringLiteral("pw"));
    QTEST(header.status, "status");
    QTEST(header.error, "error");
    // Target, size and offset are checked only on Accepted rows, since their values on other
    // statuses are not part of the expectation.
    if (header.status == UploadHeader::Accepted) {
        QTEST(header.targetPath, "target");
        QTEST(header.size, "size");
        QTEST(header.contentOffset, "contentOffset");
    }
}

void TestShareProtocol::writesSizeHeaders()
{
    QCOMPARE(sizeHeader(0), QByteArray("FILESIZE:0\n"));
    // 5368709120 is 5 GiB, beyond 32 bits, so the size must be written from a 64-bit value without
    // truncation.
    QCOMPARE(sizeHeader(5368709120), QByteArray("FILESIZE:5368709120\n"));
}

void TestShareProtocol::writesRootReply()
{
    // The reply is a JSON object indented by four spaces and closed with a trailing newline.
    QCOMPARE(rootReply(), QByteArray("{\n    \"root\": \"/\"\n}\n"));
}

void TestShareProtocol::writesListingInIndentedLayout()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile b(dir.filePath("B.txt"));
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.write("abc");
    b.close();
    QFile a(dir.filePath("a.txt"));
    QVERIFY(a.open(QIODevice::WriteOnly));
    a.write("x");
    a.close();

    // Names are ordered without regard to case, members by key.
    const QByteArray expected = "[\n"
                                "    {\n"
                                "        \"isDir\": false,\n"
                                "        \"name\": \"a.txt\",\n"
                                "        \"size\": \"1\"\n"
                                "    },\n"
                                "    {\n"
                                "        \"isDir\": false,\n"
                                "        \"name\": \"B.txt\",\n"
                                "        \"size\": \"3\"\n"
                                "    }\n"
                                "]\n";
    // Sizes are written as JSON strings, and "a.txt" comes first even though 'B' sorts before 'a'
    // in plain byte order.
    QCOMPARE(listingReply(dir.path()), expected);

    QTemporaryDir empty;
    // An empty directory still yields an array, written as "[\n]\n".
    QCOMPARE(listingReply(empty.path()), QByteArray("[\n]\n"));
}

void TestShareProtocol::listsOnlyVisibleEntries()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    QFile hidden(dir.filePath(".hidden"));
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600) == 0);
    QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("link-to-sub")));
    QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("broken-link")));

    // Expected in the listing: the hidden file, the FIFO and the dangling link are all left out,
    // while the symlink to a directory is kept and reported as a directory.
    const QJsonArray entries = QJsonDocument::fromJson(listingReply(dir.path())).array();
    QStringList names;
    for (const QJsonValue &entry : entries) {
        names << entry[QLatin1String("name")].toString();
        // Every entry that survives here is a directory, and each must still carry a non-empty
        // size string.
        QVERIFY(entry[QLatin1String("isDir")].toBool());
        QVERIFY(!entry[QLatin1String("size")].toString().isEmpty());
    }
    QCOMPARE(names, QStringList({"link-to-sub", "sub"}));
}

void TestShareProtocol::answersMissingDirectory_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing path") << "/no/such/directory";
    // A path that exists but is a regular file gets the same reply as a missing one.
    QTest::newRow("regular file") << QStringLiteral(__FILE__);
}

void TestShareProtocol::answersMissingDirectory()
{
    QFETCH(QString, path);
    QCOMPARE(listingReply(path), QByteArray("{\n    \"error\": \"Directory does not exist\"\n}\n"));
}

void TestShareProtocol::preparesArchiverCall_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("baseName");
    QTest::addColumn<QString>("workingDirectory");

    QTest::newRow("directory") << "/srv/photos"
                               << "photos"
                               << "/srv";
    QTest::newRow("file") << "/srv/a.txt"
                          << "a.txt"
                          << "/srv";
    // The root and paths ending in a separator have no last component, so the base name falls back
    // to "archive".
    QTest::newRow("root") << "/"
                          << "archive"
                          << "/";
    // With a trailing separator the working directory is the target itself ("/srv/photos"), not
    // its parent.
    QTest::newRow("path ending in a separator") << "/srv/photos/"
                                                << "archive"
                                                << "/srv/photos";
    QTest::newRow("name that looks like an option") << "/srv/-rf"
                                                    << "-rf"
                                                    << "/srv";
    QTest::newRow("name that zip would read as standard input") << "/srv/-"
                                                                << "-"
                                                                << "/srv";
}

void TestShareProtocol::preparesArchiverCall()
{
    QFETCH(QString, target);
    QFETCH(QString, baseName);
    const ArchiveJob job =
        archiveJob(target, QStringLiteral("/var/tmp"), QStringLiteral("/var/tmp/zip-work"));
    QCOMPARE(job.baseName, baseName);
    QTEST(job.workingDirectory, "workingDirectory");
    // The zip path is the output directory, a slash, the base name and "_compressed.zip", for
    // example "/var/tmp/photos_compressed.zip".
    QCOMPARE(job.zipPath, "/var/tmp/" + baseName + "_compressed.zip");
    // The "./" prefix on the last argument keeps names such as "-rf" or "-" from being read by zip
    // as options or as standard input.
    QCOMPARE(job.arguments,
        QStringList({"-b", "/var/tmp/zip-work", "-r", job.zipPath, "./" + baseName}));
}

QTEST_GUILESS_MAIN(TestShareProtocol)
#include "tst_shareprotocol.moc"
