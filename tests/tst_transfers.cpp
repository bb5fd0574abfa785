/*
 * Unit tests for the Transfers helpers and UploadSource::open, run by Qt Test. The helpers under
 * test format saved sizes and percentages, build upload headers and archive requests, read upload
 * replies, name and place archives, check file names and rename targets, and report free-space
 * shortfalls. Most checks are data-driven: each _data slot fills a table of named rows, and its
 * partner slot fetches one row at a time and compares. Archive names are also checked against the
 * server side, by parsing the request with ShareProtocol. For each uploadSource row, LocalEntries
 * builds a fresh folder holding a regular file, an empty file, a folder, a FIFO, three symbolic
 * links and a bound Unix socket.
 */
#include "ShareProtocol.h"
#include "testfiles.h"
#include "transfers.h"
#include "uploadsource.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Transfers;

namespace {

// A folder with one entry of every kind that a user can drop on the remote pane.
class LocalEntries
{
public:
    // Creates the entries one by one and stops at the first failure, which leaves m_made false so
    // the test's QVERIFY fails instead of checking against a half-built folder. The links are
    // relative, so they resolve inside the temporary folder; "dangling" points at "missing", which
    // is never created.
    LocalEntries()
    {
        QFile a(path("a.txt"));
        QFile empty(path("empty"));
        // sun_path holds raw bytes, so the path is converted to the file system's encoding before
        // its length is checked against sun_path.
        const QByteArray socket = QFile::encodeName(path("socket"));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The last condition uses >= rather than > because the copy below also needs room for the
        // terminating NUL.
        if (!a.open(QIODevice::WriteOnly) || a.write("hello") != 5
            || !empty.open(QIODevice::WriteOnly) || !QDir(m_dir.path()).mkdir("folder")
            || !m_fifo.made() || !QFile::link("a.txt", path("link-to-a"))
            || !QFile::link("fifo", path("link-to-fifo"))
            || !QFile::link("missing", path("dangling"))
            || size_t(socket.size()) >= sizeof address.sun_path)
            return;
        qstrcpy(address.sun_path, socket.constData());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Binding is what creates the socket entry in the folder; no listen call is needed for it
        // to exist as a socket. If ::socket returned -1, bind fails and m_made stays false.
        m_made = ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    // Only the descriptor is closed here; the socket entry goes away with the temporary folder
    // when m_dir is destroyed after the other members.
    ~LocalEntries()
    {
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool made() const { return m_made; }
    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    // Declared before m_fifo on purpose: members are built in declaration order, and m_fifo's
    // initializer calls path(), which needs m_dir to exist already.
    QTemporaryDir m_dir;
    TestFiles::Fifo m_fifo {path("fifo")};
    // -1 means no socket was opened, so the destructor skips close.
    int m_listener = -1;
    bool m_made = false;
};

} // namespace

// Qt Test runs each private slot as a test and, for a slot with a matching _data slot, runs it
// once for every row that slot adds.
class TestTransfers : public QObject
{
    Q_OBJECT

private slots:
    void savedTextShowsMebibytesWithTwoDecimals_data();
    void savedTextShowsMebibytesWithTwoDecimals();
    void percentTruncatesTowardZero_data();
    void percentTruncatesTowardZero();
    void uploadHeaderBytes_data();
    void uploadHeaderBytes();
    void uploadOutcome_data();
    void uploadOutcome();
    void archiveRequestBytes_data();
    void archiveRequestBytes();
    void archiveNameIsTheServers_data();
    void archiveNameIsTheServers();
    void archiveDirectory_data();
    void archiveDirectory();
    void archiveGoesToDownloadFolderWithoutLocalDirectory();
    void fileNames_data();
    void fileNames();
    void renamedTarget_data();
    void renamedTarget();
    void spaceShortfall_data();
    void spaceShortfall();
    void uploadSource_data();
    void uploadSource();
};

void TestTransfers::savedTextShowsMebibytesWithTwoDecimals_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");

    // 0.005 MiB is 5242.88 bytes, so 5242 bytes (0.004999 MiB) rounds down to 0.00 and 5243 bytes
    // rounds up to 0.01.
    QTest::newRow("5242 bytes round down to 0.00")
        << qint64(5242) << "a.bin saved successfully (0.00 MB)";
    QTest::newRow("5243 bytes round up to 0.01")
        << qint64(5243) << "a.bin saved successfully (0.01 MB)";
    QTest::newRow("one MiB is 1.00") << qint64(1048576) << "a.bin saved successfully (1.00 MB)";
    QTest::newRow("one and a half MiB is 1.50")
        << qint64(1572864) << "a.bin saved successfully (1.50 MB)";
    QTest::newRow("empty file is 0.00") << qint64(0) << "a.bin saved successfully (0.00 MB)";
    // 5 × 2^30 bytes divided by 2^20 gives 5120.00, so large sizes must not switch to another unit
    // or exponent notation.
    QTest::newRow("5 GiB keeps its digits")
        << qint64(5) * 1024 * 1024 * 1024 << "a.bin saved successfully (5120.00 MB)";
}

void TestTransfers::savedTextShowsMebibytesWithTwoDecimals()
{
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(savedText(QStringLiteral("a.bin"), size), text);
}

void TestTransfers::percentTruncatesTowardZero_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");

    // 999 × 100 / 1000 is 99.9, and this row expects it truncated to 99, not rounded up to 100.
    QTest::newRow("999 of 1000 bytes is 99, not 100") << qint64(999) << qint64(1000) << 99;
    QTest::newRow("all bytes are 100") << qint64(1000) << qint64(1000) << 100;
    // With nothing to divide by, percent is expected to return -1 rather than a value.
    QTest::newRow("total of 0 sets nothing") << qint64(0) << qint64(0) << -1;
    // A 10,000-byte upload behind a 50-byte header.
    QTest::newRow("upload header alone is 0") << qint64(50) << qint64(10050) << 0;
    // 4146 is the 50-byte header plus 4096 bytes: 414600 / 10050 is about 41.25, truncated to 41.
    // Likewise 8242 gives about 82.01, truncated to 82.
    QTest::newRow("upload after one chunk is 41") << qint64(4146) << qint64(10050) << 41;
    QTest::newRow("upload after two chunks is 82") << qint64(8242) << qint64(10050) << 82;
    QTest::newRow("upload complete is 100") << qint64(10050) << qint64(10050) << 100;
    // Here done × 100 is about 1.1e14, far beyond 32-bit range, so the expected 50 only comes out
    // if the calculation stays 64-bit.
    QTest::newRow("terabyte sizes do not overflow") << (qint64(1) << 40) << (qint64(2) << 40) << 50;
}

void TestTransfers::percentTruncatesTowardZero()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    QCOMPARE(Transfers::percent(done, total), percent);
}

void TestTransfers::uploadHeaderBytes_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("remotePath");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("header");

    // The header is the password, UPLOAD and the remote path joined by bars, then a FILESIZE line.
    // Each line ends in a newline.
    QTest::newRow("header of a 10,000-byte file")
        << "pw"
        << "/srv/share/a.txt" << qint64(10000)
        << QByteArray("pw|UPLOAD|/srv/share/a.txt\nFILESIZE:10000\n");
    QTest::newRow("empty file announces 0")
        << "pw"
        << "/a.txt" << qint64(0) << QByteArray("pw|UPLOAD|/a.txt\nFILESIZE:0\n");
    // The whole header, password included, is expected as UTF-8 bytes.
    QTest::newRow("names are UTF-8")
        << "pässwort"
        << "./Grüße.txt" << qint64(3)
        << QStringLiteral("pässwort|UPLOAD|./Grüße.txt\nFILESIZE:3\n").toUtf8();
}

void TestTransfers::uploadHeaderBytes()
{
    QFETCH(QString, password);
    QFETCH(QString, remotePath);
    QFETCH(qint64, size);
    QFETCH(QByteArray, header);
    QCOMPARE(uploadHeader(password, remotePath, size), header);
}

void TestTransfers::uploadOutcome_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("failure");

    const QString closed = QStringLiteral("The remote host closed the connection");
    // An empty failure string means success. An upload that completed with no reply counts as
    // success.
    QTest::newRow("complete upload without a reply succeeds") << QByteArray() << true << QString();
    // The server's reply becomes the failure text with its trailing newline removed.
    QTest::newRow("error reply fails with its text, without its line end")
        << QByteArray("ERROR: Invalid password.\n") << true << "ERROR: Invalid password.";
    // An error reply takes precedence over the cut connection: its text is reported, not the
    // socket's.
    QTest::newRow("error reply before the end fails with its text")
        << QByteArray("ERROR: Cannot open file for writing.\n") << false
        << "ERROR: Cannot open file for writing.";
    // With no reply and an incomplete upload, the fallback text passed in as the third argument is
    // returned unchanged.
    QTest::newRow("connection cut short fails with the socket's text")
        << QByteArray() << false << closed;
}

void TestTransfers::uploadOutcome()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, complete);
    QFETCH(QString, failure);
    QCOMPARE(
        uploadFailure(reply, complete, QStringLiteral("The remote host closed the connection")),
        failure);
}

void TestTransfers::archiveRequestBytes_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QByteArray>("request");

    // Unlike the upload header, the archive request starts with ZIP and puts the password second.
    // Paths are sent as given, without normalisation.
    QTest::newRow("one folder") << QStringList {"/srv/share/docs"}
                                << QByteArray("ZIP|pw|/srv/share/docs");
    QTest::newRow("folder before any listing is relative")
        << QStringList {"./docs"} << QByteArray("ZIP|pw|./docs");
    QTest::newRow("several paths are joined by bars")
        << QStringList {"/srv/a", "/srv/.."} << QByteArray("ZIP|pw|/srv/a|/srv/..");
}

void TestTransfers::archiveRequestBytes()
{
    QFETCH(QStringList, paths);
    QFETCH(QByteArray, request);
    QCOMPARE(archiveRequest(QStringLiteral("pw"), paths), request);
}

void TestTransfers::archiveNameIsTheServers_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("name");

    // The expected name is the last path component followed by _compressed.zip.
    QTest::newRow("folder") << QStringList {"/srv/share/docs"} << "docs_compressed.zip";
    QTest::newRow("hidden file keeps its dot")
        << QStringList {"/srv/share/.bash_login"} << ".bash_login_compressed.zip";
    QTest::newRow("folder before any listing") << QStringList {"./docs"} << "docs_compressed.zip";
    // When the last component is empty, as for the root or a trailing slash, the name falls back
    // to archive.
    QTest::newRow("root is an archive") << QStringList {"/"} << "archive_compressed.zip";
    QTest::newRow("path ending in a slash is an archive")
        << QStringList {"/srv/share/"} << "archive_compressed.zip";
    QTest::newRow("parent item") << QStringList {"/srv/share/.."} << ".._compressed.zip";
    QTest::newRow("name beginning with a colon stays a file name")
        << QStringList {"/srv/:x"} << ":x_compressed.zip";
    QTest::newRow("of several paths the server reads the first")
        << QStringList {"/srv/a", "/srv/b"} << "a_compressed.zip";
    // A bar inside a name cannot be told apart from the separator, so the server sees only
    // "/srv/a" and names the archive after it.
    QTest::newRow("a bar in a name ends the path the server reads")
        << QStringList {"/srv/a|b"} << "a_compressed.zip";
    // Trailing blanks and line ends are trimmed from the end of the whole request, so they vanish
    // from the last path.
    QTest::newRow("blanks at the request's end are trimmed with it")
        << QStringList {"/srv/a \n"} << "a_compressed.zip";
    // The blank after "a" lies inside the request, before the next bar, so it survives into the
    // name.
    QTest::newRow("blanks inside a request are kept")
        << QStringList {"/srv/a ", "/srv/b"} << "a _compressed.zip";
}

// The name the window expects is the one the share server gives the request it sends.
void TestTransfers::archiveNameIsTheServers()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, name);
    QCOMPARE(archiveName(paths), name);

    // Runs the exact bytes archiveRequest produces through the server's parser, so any change to
    // the request format or the server's reading of it shows up here.
    const ShareProtocol::Request request =
        ShareProtocol::parseRequest(archiveRequest(QStringLiteral("pw"), paths));
    QCOMPARE(request.kind, ShareProtocol::RequestKind::Archive);
    const QString zipPath =
        ShareProtocol::archiveJob(request.path, QStringLiteral("/tmp"), QStringLiteral("/tmp"))
            .zipPath;
    // The server's zip path is built under the /tmp passed in, so the window's name must match the
    // file name after "/tmp/".
    QCOMPARE(zipPath, QStringLiteral("/tmp/") + name);
}

void TestTransfers::archiveDirectory_data()
{
    QTest::addColumn<QString>("localDirectory");
    QTest::addColumn<QString>("directory");

    // A non-empty local directory is used as is, and the second argument is ignored.
    QTest::newRow("into the local directory shown") << "/home/u"
                                                    << "/home/u";
    // An empty local directory yields the fallback passed as the second argument.
    QTest::newRow("without a local directory into the download folder") << ""
                                                                        << "/home/u/Downloads";
}

void TestTransfers::archiveDirectory()
{
    QFETCH(QString, localDirectory);
    QFETCH(QString, directory);
    QCOMPARE(Transfers::archiveDirectory(localDirectory, QStringLiteral("/home/u/Downloads")),
        directory);
}

// Points XDG_CONFIG_HOME at a temporary folder with its own user-dirs.dirs, so the download
// location is a known path under the home folder rather than whatever the machine has set.
void TestTransfers::archiveGoesToDownloadFolderWithoutLocalDirectory()
{
    // The desktop's download folder, as the user's XDG_DOWNLOAD_DIR names it.
    QTemporaryDir config;
    QVERIFY(config.isValid());
    const QString downloads = QDir::homePath() + QStringLiteral("/Fetched");
    // This has to be set before writableLocation is called, since that call reads the
    // configuration folder from it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QFile dirs(config.filePath(QStringLiteral("user-dirs.dirs")));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    // $HOME in this line is expanded to the home path, which is why downloads is built from
    // QDir::homePath().
    dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    dirs.close();

    const QString fallback = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // This checks the setup first, so a platform that ignores the file fails here rather than in
    // the archiveDirectory comparison.
    QCOMPARE(fallback, downloads);
    QCOMPARE(Transfers::archiveDirectory(QString(), fallback), downloads);
}

void TestTransfers::fileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isFile");

    // Any single path component counts as a file name, however odd, unless it is empty, "." or
    // "..", or contains a slash or a NUL.
    QTest::newRow("plain name") << "a.txt" << true;
    QTest::newRow("hidden name") << ".profile" << true;
    QTest::newRow("three dots") << "..." << true;
    QTest::newRow("dot and a blank") << ". " << true;
    QTest::newRow("name beginning with a colon") << ":x" << true;
    QTest::newRow("line break is a character of a name") << "a\nb" << true;
    QTest::newRow("empty name is the folder itself") << "" << false;
    QTest::newRow("dot is the folder itself") << "." << false;
    QTest::newRow("two dots are the parent") << ".." << false;
    QTest::newRow("slash leads into another folder") << "sub/a.txt" << false;
    QTest::newRow("absolute path") << "/etc/passwd" << false;
    QTest::newRow("NUL would cut the name short")
        << QStringLiteral("a%1b").arg(QChar(u'\0')) << false;
}

void TestTransfers::fileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, isFile);
    QCOMPARE(isFileName(name), isFile);
}

void TestTransfers::renamedTarget_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("newName");
    QTest::addColumn<QString>("target");

    // The target is directory + "/" + name. Each refused or cancelled row expects an empty string.
    QTest::newRow("name goes into the directory") << "/home/u"
                                                  << "b.txt"
                                                  << "/home/u/b.txt";
    QTest::newRow("name with a slash is refused") << "/home/u"
                                                  << "sub/b.txt"
                                                  << "";
    QTest::newRow("absolute name is refused") << "/home/u"
                                              << "/tmp/b.txt"
                                              << "";
    QTest::newRow("two dots are refused") << "/home/u"
                                          << ".."
                                          << "";
    QTest::newRow("dot is refused") << "/home/u"
                                    << "."
                                    << "";
    QTest::newRow("NUL is refused")
        << "/home/u" << QStringLiteral("b%1.txt").arg(QChar(u'\0')) << "";
    // Only names that are entirely blank are treated as empty; blanks around a real name stay part
    // of it.
    QTest::newRow("blanks around a name are kept") << "/home/u"
                                                   << " b.txt "
                                                   << "/home/u/ b.txt ";
    QTest::newRow("blank name cancels") << "/home/u"
                                        << "   "
                                        << "";
    QTest::newRow("empty name cancels") << "/home/u"
                                        << ""
                                        << "";
    // An empty remote directory becomes "." so the target stays relative, as in the archive
    // request rows.
    QTest::newRow("remote directory before any listing") << ""
                                                         << "b.txt"
                                                         << "./b.txt";
    // The root already ends in a slash, so none is added and the result is not "//b.txt".
    QTest::newRow("remote root gets a single slash") << "/"
                                                     << "b.txt"
                                                     << "/b.txt";
}

void TestTransfers::renamedTarget()
{
    QFETCH(QString, directory);
    QFETCH(QString, newName);
    QFETCH(QString, target);
    QCOMPARE(Transfers::renamedTarget(directory, newName), target);
}

void TestTransfers::spaceShortfall_data()
{
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<QString>("shortfall");

    // The result is empty whenever the announced size is at most the space available, including
    // the exact fit.
    QTest::newRow("file that fits") << qint64(1000) << qint64(5000) << "";
    QTest::newRow("file that fills the space exactly") << qint64(5000) << qint64(5000) << "";
    QTest::newRow("empty file on a full disk") << qint64(0) << qint64(0) << "";
    QTest::newRow("one byte too many") << qint64(
        5001) << qint64(5000) << "not enough free space (needs 5001 bytes, 5000 available)";
    // 2^62 is printed as its full decimal value, 4611686018427387904, with no unit conversion or
    // rounding.
    QTest::newRow("2^62 bytes") << (qint64(1) << 62) << qint64(1000000000000)
                                << "not enough free space (needs 4611686018427387904 bytes, "
                                   "1000000000000 available)";
}

void TestTransfers::spaceShortfall()
{
    QFETCH(qint64, announced);
    QFETCH(qint64, available);
    QFETCH(QString, shortfall);
    QCOMPARE(Transfers::spaceShortfall(announced, available), shortfall);
}

void TestTransfers::uploadSource_data()
{
    QTest::addColumn<QString>("name"); // in the test's folder, or an absolute path
    QTest::addColumn<QString>("line"); // "%1" for the path; empty when the file opens
    QTest::addColumn<QByteArray>("content");

    // Each refusal message shares this prefix. %1 is later filled with the full path by
    // line.arg(path) in uploadSource.
    const QString refused = QStringLiteral("[ERROR] Cannot upload %1: ");
    const QString fifo = refused + QStringLiteral("it is a named pipe (FIFO), not a regular file");
    const QString cannotOpen = QStringLiteral("[ERROR] Cannot open file: %1");
    QTest::newRow("a regular file opens with its bytes") << "a.txt"
                                                         << "" << QByteArray("hello");
    QTest::newRow("an empty file opens empty") << "empty"
                                               << "" << QByteArray();
    // The link is followed, so the file reports the target's size and bytes.
    QTest::newRow("a symbolic link is followed to its file") << "link-to-a"
                                                             << "" << QByteArray("hello");
    // Opened as a file, a FIFO would wait for a writer (here a late one).
    QTest::newRow("a FIFO is refused without waiting for a writer")
        << "fifo" << fifo << QByteArray();
    // The refusal describes what the link points to, a FIFO, not the link itself.
    QTest::newRow("a link to a FIFO is refused as a FIFO")
        << "link-to-fifo" << fifo << QByteArray();
    QTest::newRow("a socket is refused")
        << "socket" << refused + QStringLiteral("it is a socket, not a regular file")
        << QByteArray();
    // /dev/zero is an absolute name, so it is opened where it is rather than in the test's folder.
    QTest::newRow("a character device that never ends is refused")
        << "/dev/zero" << refused + QStringLiteral("it is a character device, not a regular file")
        << QByteArray();
    // Reading it yields bytes even though its size is 0, so an announced FILESIZE could not be
    // trusted.
    QTest::newRow("a procfs file that reports no size is refused") << "/proc/self/status"
                                                                   << refused
            + QStringLiteral("it reports a size of 0 bytes but has content, so its size is unknown")
                                                                   << QByteArray();
    // Entries that cannot be opened at all get the shorter "Cannot open file" message, not the
    // refused prefix.
    QTest::newRow("a folder cannot be opened") << "folder" << cannotOpen << QByteArray();
    QTest::newRow("a missing file cannot be opened") << "missing" << cannotOpen << QByteArray();
    QTest::newRow("a dangling link cannot be opened") << "dangling" << cannotOpen << QByteArray();
}

void TestTransfers::uploadSource()
{
    QFETCH(QString, name);
    QFETCH(QString, line);
    QFETCH(QByteArray, content);
    // Each row builds its own folder, so an entry consumed or changed by one row cannot affect the
    // next.
    LocalEntries entries;
    QVERIFY(entries.made());

    // Absolute names bypass the fixture folder; every other name is taken relative to it.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : entries.path(name);
    QFile file(path);
    // open returns an empty string on success, or a refusal line naming the path.
    const QString refusal = UploadSource::open(file, path);

    QCOMPARE(refusal, line.isEmpty() ? QString() : line.arg(path));
    // The file must be open exactly when no refusal is expected, so a refused entry must not be
    // left half-open.
    QCOMPARE(file.isOpen(), line.isEmpty());
    if (!file.isOpen())
        return;
    // A successful open must be read-only and report the real size. All the bytes must come back,
    // with the file at its end afterwards, including the empty file with size 0.
    QCOMPARE(file.openMode(), QIODevice::ReadOnly);
    QCOMPARE(file.size(), qint64(content.size()));
    QCOMPARE(file.readAll(), content);
    QVERIFY(file.atEnd());
}

// Runs the tests with a QCoreApplication and no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTransfers)
#include "tst_transfers.moc"
