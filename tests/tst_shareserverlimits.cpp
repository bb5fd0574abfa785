// The share server in a process of its own, under limits that a test cannot put on itself: few
// descriptors, and an unprivileged user.

#include "rawpeer.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestFiles;

namespace {

const QString SharePassword = QStringLiteral("tide-s3cret");
// Room for the server's own descriptors and a score of connections.
constexpr rlim_t DescriptorLimit = 40;
constexpr uid_t Nobody = 65534;
// What the child exits with when it cannot become the unprivileged user.
constexpr int CannotDropPrivileges = 77;

QString fixturePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/share-server-fixture");
}

// Starts the fixture with the share password; setUp runs in the child before the fixture does.
bool startFixture(QProcess &server, const QString &workDir, const QString &fixture,
    const std::function<void()> &setUp, const QProcessEnvironment &environment)
{
    server.setWorkingDirectory(workDir);
    server.setProcessEnvironment(environment);
    server.setChildProcessModifier(setUp);
    server.start(fixture);
    server.write((SharePassword + "\n").toUtf8());
    return server.waitForReadyRead(10000) && server.readLine() == "listening\n";
}

// The CPU time, user and system, that a process has used so far.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command's name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// How many of the descriptors that the limit allows a process has open: those above the limit
// were inherited and take no room.
int descriptorsInUse(qint64 pid)
{
    const QStringList entries =
        QDir(QStringLiteral("/proc/%1/fd").arg(pid))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return int(std::count_if(entries.cbegin(), entries.cend(),
        [](const QString &fd) { return fd.toULongLong() < DescriptorLimit; }));
}

// Waits until the condition has held for holdMs on end. Looks often: the server retries a
// waiting request a tenth of a second later.
bool waitUntil(const std::function<bool()> &condition, int holdMs = 0)
{
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer held;
    while (timer.elapsed() < 5000) {
        if (!condition())
            held.invalidate();
        else if (!held.isValid())
            held.start();
        if (held.isValid() && held.elapsed() >= holdMs)
            return true;
        QThread::msleep(1);
    }
    return false;
}

bool readable(int fd)
{
    pollfd peer = {fd, POLLIN, 0};
    return ::poll(&peer, 1, 0) > 0;
}

int connectToServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(12345);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What one peer received, and how its connection ended.
struct PeerReply
{
    QByteArray bytes;
    QByteArray end = "still open at the deadline";
};

// Reads every peer's reply until the server closes it, or until the time is up.
QList<PeerReply> readReplies(const std::vector<int> &peers, int timeoutMs)
{
    QList<PeerReply> replies(qsizetype(peers.size()));
    std::vector<pollfd> open;
    for (const int fd : peers)
        open.push_back({fd, POLLIN, 0});
    QElapsedTimer timer;
    timer.start();
    std::size_t closed = 0;
    while (closed < open.size() && timer.elapsed() < timeoutMs) {
        ::poll(open.data(), open.size(), 100);
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || !(open[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(open[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
            PeerReply &reply = replies[qsizetype(i)];
            if (n > 0) {
                reply.bytes.append(chunk, n);
                continue;
            }
            reply.end = n == 0 ? QByteArray("closed by the server") : QByteArray(strerror(errno));
            reply.end += " after " + QByteArray::number(timer.elapsed()) + " ms";
            // The peer closes as soon as its reply is whole, as a client would.
            ::close(open[i].fd);
            open[i].fd = -1;
            ++closed;
        }
    }
    for (const pollfd &peer : open) {
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
    return replies;
}

} // namespace

class TestShareServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void answersTrulyWhenOutOfDescriptors();
    void stagesUploadsWhereFolderTakesNoNewFile_data();
    void stagesUploadsWhereFolderTakesNoNewFile();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

void TestShareServerLimits::initTestCase()
{
    QVERIFY(m_dir.isValid());
    writeFile(path("hello.txt"), "Hello, tide.\n");
    QVERIFY(QDir(m_dir.path()).mkdir("docs"));
    writeFile(path("docs/report.txt"), "report");
}

// Out of descriptors, Qt's server either spins on accept or stops accepting for good, and a
// request answered then would get "cannot open" for a file that exists, or an empty listing.
void TestShareServerLimits::answersTrulyWhenOutOfDescriptors()
{
    QProcess server;
    const bool started = startFixture(
        server, m_dir.path(), fixturePath(),
        [] {
            const rlimit limit = {DescriptorLimit, DescriptorLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        },
        QProcessEnvironment::systemEnvironment());
    QVERIFY2(started, server.readAllStandardError().constData());

    // Peers one at a time, each accepted before the next, so that the server meets an empty
    // queue of connections, until one takes its last descriptor. Out of descriptors at its next
    // accept, the server gives its reserve up to the connections it has, and takes it back a
    // moment later, with no peer left to accept: all its descriptors are in use then, for as
    // long as no peer comes, and it accepts again.
    const int limit = int(DescriptorLimit);
    const auto inUse = [pid = server.processId()] { return descriptorsInUse(pid); };
    std::vector<int> peers;
    for (int before = inUse(); before < limit - 1; before = inUse()) {
        peers.push_back(connectToServer());
        QVERIFY(peers.back() >= 0);
        QVERIFY2(waitUntil([&] { return inUse() > before; }), "a peer was not accepted");
    }
    peers.push_back(connectToServer());
    QVERIFY(peers.back() >= 0);
    QVERIFY2(waitUntil([&] { return inUse() == limit; }, 50), "the reserve was not taken back");

    // A request that finds no descriptor free waits, and the reserve goes to it. The peers that
    // come meanwhile, up to three times as many as the server has descriptors, must not take
    // it: every descriptor would then be held by a connection waiting for one. (A test held up
    // for longer than the wait finds the request answered already.)
    const QByteArray fileRequest = (SharePassword + "|" + path("hello.txt")).toUtf8();
    const QByteArray listingRequest = ("LIST|" + SharePassword + "|" + path("docs")).toUtf8();
    const auto sendRequest = [&](std::size_t i) {
        const QByteArray &request = i % 2 ? listingRequest : fileRequest;
        return ::send(peers[i], request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    };
    QCOMPARE(sendRequest(0), ssize_t(fileRequest.size()));
    QVERIFY2(waitUntil([&] { return inUse() < limit || readable(peers[0]); }),
        "the waiting request did not get the reserve");
    while (peers.size() < 3 * DescriptorLimit) {
        peers.push_back(connectToServer());
        QVERIFY(peers.back() >= 0);
    }
    QThread::msleep(300);

    // Exhausted, it waits without spinning: a spinning server would use about a second.
    const double before = cpuSeconds(server.processId());
    QThread::msleep(1000);
    const double used = cpuSeconds(server.processId()) - before;
    QVERIFY2(before >= 0 && used < 0.25, qPrintable(QString("used %1 s of CPU").arg(used)));

    // A request that does not go out, to a server that has gone, shows in its reply below.
    for (std::size_t i = 1; i < peers.size(); ++i)
        sendRequest(i);

    // Every peer gets an answer, and a true one, once others have been answered and closed.
    const QList<PeerReply> replies = readReplies(peers, 30000);
    const QByteArray file("FILESIZE:13\nHello, tide.\n");
    const QByteArray listing("[\n    {\n        \"isDir\": false,\n        \"name\": "
                             "\"report.txt\",\n        \"size\": \"6\"\n    }\n]\n");
    // Stopped first, so that all of its debug output can be shown.
    server.closeWriteChannel();
    const bool finished = server.waitForFinished(10000);
    for (qsizetype i = 0; i < replies.size(); ++i) {
        const QByteArray &expected = i % 2 ? listing : file;
        if (replies.at(i).bytes != expected) {
            qWarning("Peer %lld: %s. The server said:\n%s", qlonglong(i),
                replies.at(i).end.constData(), server.readAllStandardError().constData());
        }
        QCOMPARE(replies.at(i).bytes, expected);
    }
    QVERIFY(finished);
}

void TestShareServerLimits::stagesUploadsWhereFolderTakesNoNewFile_data()
{
    QTest::addColumn<int>("peers");
    QTest::addColumn<bool>("cutShort");

    QTest::newRow("ten peers at once leave exactly one peer's bytes") << 10 << false;
    QTest::newRow("an upload cut short leaves the target as it was") << 1 << true;
}

// Root may create files in any folder, so the server runs as nobody here, in a folder of root's
// that nobody can add to, writing a file that nobody may change.
void TestShareServerLimits::stagesUploadsWhereFolderTakesNoNewFile()
{
    QFETCH(int, peers);
    QFETCH(bool, cutShort);
    if (::geteuid() != 0)
        QSKIP("needs root, to start the server as the unprivileged user nobody");

    // Outside the test's own temporary folder, which nobody may not enter.
    QTemporaryDir base(QStringLiteral("/tmp/tidelock-nobody-XXXXXX"));
    QVERIFY(base.isValid());
    const QString locked = base.filePath("locked");
    const QString target = locked + "/target.txt";
    const QString staging = base.filePath("tmp");
    const QString fixture = base.filePath("share-server-fixture");
    QVERIFY(QDir(base.path()).mkdir("locked"));
    QVERIFY(QDir(base.path()).mkdir("tmp"));
    writeFile(target, "original");
    QVERIFY(QFile::copy(fixturePath(), fixture));
    QCOMPARE(::chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0666), 0);
    QCOMPARE(::chmod(QFile::encodeName(staging).constData(), 0777), 0);
    QCOMPARE(::chmod(QFile::encodeName(fixture).constData(), 0755), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", staging);
    environment.insert("HOME", staging);
    QProcess server;
    const bool started = startFixture(
        server, base.path(), fixture,
        [] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(CannotDropPrivileges);
        },
        environment);
    if (!started && server.waitForFinished(5000) && server.exitCode() == CannotDropPrivileges)
        QSKIP("cannot become the unprivileged user nobody here");
    QVERIFY2(started, server.readAllStandardError().constData());

    constexpr qsizetype Size = 256 * 1024;
    std::vector<std::unique_ptr<RawPeer>> uploads;
    QList<QByteArray> contents;
    for (int i = 0; i < peers; ++i) {
        contents << QByteArray(Size, char('a' + i));
        uploads.push_back(std::make_unique<RawPeer>());
        uploads.back()->send((SharePassword + "|UPLOAD|" + target + "\nFILESIZE:").toUtf8()
            + QByteArray::number(Size) + '\n' + contents.last().left(Size / 2));
    }
    // The second halves come in the reverse order, so that in-place writes would end mixed.
    for (int i = peers - 1; i >= 0; --i) {
        if (cutShort)
            uploads[i]->close();
        else
            uploads[i]->send(contents.at(i).mid(Size / 2));
    }
    for (auto &peer : uploads) {
        if (!cutShort) {
            QCOMPARE(peer->readUntilClosed(), QByteArray());
            QVERIFY(peer->closedByServer());
        }
    }

    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // The staged copy goes once the server has seen the connection end.
    QTRY_COMPARE(entries(staging), QStringList {});
    const QByteArray stored = readFile(target);
    if (cutShort)
        QCOMPARE(stored, QByteArray("original"));
    else
        QVERIFY2(contents.contains(stored), "the target holds a mix of uploads");
    QCOMPARE(entries(locked), QStringList {"target.txt"});

    server.closeWriteChannel();
    QVERIFY(server.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestShareServerLimits)
#include "tst_shareserverlimits.moc"
