// Requests that name things a share server meets rarely: names that Qt reads in its own way,
// and files that are not regular files. Each case comes from a fuzzing finding.

#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "rawpeer.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace ShareProtocol;

using namespace TestFiles;

namespace {

const QString SharePassword = QStringLiteral("tide-s3cret");

} // namespace

class TestUnusualNames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keepsArchiveOfNameStartingWithColonInTempDirectory();
    void refusesUploadToNameHoldingNul();
    void fileRequestForFifoDoesNotFreezeServer();
    void keepsFifoWhenUploadNamesIt();
    void readsRelativeNamesBeginningWithColonFromDisk();

private:
    // Not QDir::filePath, which would keep a name beginning with ":" as it is.
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

    QTemporaryDir m_dir;
    QTemporaryDir m_temp;
    std::unique_ptr<FileSharingServer> m_server;
};

void TestUnusualNames::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_temp.isValid());
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    // The server's debug line per request is noise here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

void TestUnusualNames::init()
{
    m_server = std::make_unique<FileSharingServer>();
    QVERIFY(m_server->isListening());
    m_server->setPassword(SharePassword);
}

void TestUnusualNames::cleanup()
{
    m_server.reset();
    QTest::qWait(10);
    QDir(m_dir.path()).removeRecursively();
    QDir().mkpath(m_dir.path());
}

// QDir::filePath takes a name beginning with ":" for a resource path and returns it unchanged.
void TestUnusualNames::keepsArchiveOfNameStartingWithColonInTempDirectory()
{
    const QString expected = m_temp.path() + QStringLiteral("/:notes_compressed.zip");
    QCOMPARE(archiveJob(path(":notes"), m_temp.path(), m_temp.path()).zipPath, expected);

    writeFile(path(":notes"), "notes");
    const QByteArray reply =
        RawPeer::exchange({("ZIP|" + SharePassword + "|" + path(":notes")).toUtf8()});
    // In a folder of the server's own below the temporary directory.
    const QFileInfo archive(QString::fromUtf8(reply));
    QCOMPARE(archive.fileName(), QStringLiteral(":notes_compressed.zip"));
    QVERIFY2(
        archive.filePath().startsWith(m_temp.path() + '/') && archive.isFile(), reply.constData());
    QVERIFY(!QFile::exists(path(":notes_compressed.zip")));
}

// A NUL cuts the name short on its way to the file system.
void TestUnusualNames::refusesUploadToNameHoldingNul()
{
    static const char nulTail[] = "\0b\nFILESIZE:3\nabc";
    const QByteArray request =
        (SharePassword + "|UPLOAD|" + path("a")).toUtf8() + QByteArray(nulTail, sizeof nulTail - 1);
    const QByteArray reply = RawPeer::exchange({request});
    QCOMPARE(reply, QByteArray("ERROR: Cannot open file for writing.\n"));
    QVERIFY(!QFile::exists(path("a")));
}

// Opening a FIFO for reading waits for a writer: the server's one thread would wait with it.
// The server runs in its own process here, so that this test does not freeze with it.
void TestUnusualNames::fileRequestForFifoDoesNotFreezeServer()
{
    m_server.reset();
    const QString fifo = path("pipe");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    QProcess fixture;
    fixture.setWorkingDirectory(m_dir.path());
    fixture.start(QCoreApplication::applicationDirPath() + "/share-server-fixture");
    fixture.write((SharePassword + "\n").toUtf8());
    QVERIFY(fixture.waitForReadyRead(10000));
    QCOMPARE(fixture.readLine(), QByteArray("listening\n"));

    RawPeer fifoPeer;
    fifoPeer.send((SharePassword + "|" + fifo).toUtf8());
    const QByteArray reply = fifoPeer.readUntilClosed(3000);
    QCOMPARE(reply, QByteArray("ERROR: Cannot open file for reading.\n"));

    // Let a frozen server go on, so that it can stop like any other.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    fixture.closeWriteChannel();
    QVERIFY(fixture.waitForFinished(10000));
}

// Only a regular file may be replaced by an upload: a FIFO (or a device) stays what it is.
void TestUnusualNames::keepsFifoWhenUploadNamesIt()
{
    const QString fifo = path("pipe");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray request = (SharePassword + "|UPLOAD|" + fifo + "\nFILESIZE:3\nabc").toUtf8();
    QCOMPARE(RawPeer::exchange({request}), QByteArray("ERROR: Cannot open file for writing.\n"));
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(fifo).constData(), &status), 0);
    QVERIFY(S_ISFIFO(status.st_mode));
}

// Relative to the working directory, ":name" is a file of the disk, never a compiled-in resource.
void TestUnusualNames::readsRelativeNamesBeginningWithColonFromDisk()
{
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    QVERIFY(QDir().mkdir(":sub"));
    writeFile(path(":sub/a.txt"), "a");
    QCOMPARE(::mkfifo(":pipe", 0600), 0);

    const QByteArray listing = RawPeer::exchange({("LIST|" + SharePassword + "|:sub").toUtf8()});
    const QByteArray upload =
        RawPeer::exchange({(SharePassword + "|UPLOAD|:pipe\nFILESIZE:1\nx").toUtf8()});
    const QByteArray file = RawPeer::exchange({(SharePassword + "|:sub/a.txt").toUtf8()});
    struct stat status;
    const bool stillFifo = ::stat(":pipe", &status) == 0 && S_ISFIFO(status.st_mode);
    QDir::setCurrent(previous);

    QVERIFY2(listing.contains("\"name\": \"a.txt\""), listing.constData());
    QCOMPARE(upload, QByteArray("ERROR: Cannot open file for writing.\n"));
    QVERIFY(stillFifo);
    QCOMPARE(file, QByteArray("FILESIZE:1\na"));
}

QTEST_GUILESS_MAIN(TestUnusualNames)
#include "tst_unusualnames.moc"
