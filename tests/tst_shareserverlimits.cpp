// The share server in a process of its own, under limits that a test cannot put on itself: few
// descriptors, an unprivileged user, time limits shortened, other servers of the same user; and
// the slowing of password guesses, on simulated time.

#include "GuessLimiter.h"
#include "rawpeer.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    const std::function<void()> &setUp, const QProcessEnvironment &environment,
    const QStringList &options = {})
{
    server.setWorkingDirectory(workDir);
    server.setProcessEnvironment(environment);
    server.setChildProcessModifier(setUp);
    server.start(fixture, options);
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

std::set<int> openDescriptors(qint64 pid)
{
    std::set<int> open;
    const QStringList entries =
        QDir(QStringLiteral("/proc/%1/fd").arg(pid))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : entries)
        open.insert(fd.toInt());
    return open;
}

// The server's reserve and probes: descriptors of the root folder.
int placeholders(qint64 pid)
{
    const std::set<int> open = openDescriptors(pid);
    return int(std::count_if(open.cbegin(), open.cend(), [pid](int fd) {
        return QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)) == "/";
    }));
}

rlim_t softDescriptorLimit(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return line.mid(14).simplified().split(' ').first().toULongLong();
    }
    return 0;
}

// Changes the soft limit of a running server, as its own user: a test may lack the right to
// change another user's limits.
bool setDescriptorLimit(qint64 pid, rlim_t soft)
{
    QProcess prlimit;
    prlimit.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(CannotDropPrivileges);
    });
    prlimit.start(QStringLiteral("prlimit"),
        {QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--nofile=%1:").arg(soft)});
    return prlimit.waitForFinished(10000) && prlimit.exitStatus() == QProcess::NormalExit
        && prlimit.exitCode() == 0 && softDescriptorLimit(pid) == soft;
}

// How many descriptors a process may still open under its present limit.
int freeDescriptors(qint64 pid)
{
    const rlim_t limit = softDescriptorLimit(pid);
    const std::set<int> open = openDescriptors(pid);
    int free = 0;
    for (rlim_t fd = 0; fd < limit; ++fd)
        free += open.count(int(fd)) == 0;
    return free;
}

// Sets the limit of a running process so that exactly count descriptors are free to it.
bool leaveFreeDescriptors(qint64 pid, int count)
{
    const std::set<int> open = openDescriptors(pid);
    rlim_t lowest = 0;
    for (int free = 0; open.count(int(lowest)) || free < count; ++lowest)
        free += open.count(int(lowest)) == 0;
    return setDescriptorLimit(pid, lowest);
}

// The files that a process has open below the folder, unnamed ones included; folders, such as
// the one that a server holds while it lives, are none.
QStringList filesHeldIn(qint64 pid, const QString &folder)
{
    QStringList held;
    for (const int fd : openDescriptors(pid)) {
        const QString target =
            QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd));
        if (target.startsWith(folder + '/') && !QFileInfo(target).isDir())
            held << target;
    }
    return held;
}

bool holdsFileIn(qint64 pid, const QString &folder)
{
    return !filesHeldIn(pid, folder).isEmpty();
}

// The files below the folder, by their paths relative to it.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// The folders that servers of this program keep in a temporary folder.
QStringList serverFolders(const QString &temp)
{
    return QDir(temp).entryList({"tidelock-server-*"}, QDir::Dirs | QDir::Hidden);
}

// Bytes that a peer has sent and the server has not read yet, from the kernel's table of TCP
// connections.
qint64 unreadByServer(int peer)
{
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    ::getsockname(peer, reinterpret_cast<sockaddr *>(&address), &length);
    const QByteArray peerPort =
        ':' + QByteArray::number(ntohs(address.sin_port), 16).toUpper().rightJustified(4, '0');
    // The server listens on IPv6 and IPv4 alike: its side of the connection is in the IPv6 table.
    for (const char *name : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        QFile table(QString::fromLatin1(name));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 4 && fields.at(1).endsWith(":3039")
                && fields.at(2).endsWith(peerPort))
                return fields.at(4).split(':').last().toLongLong(nullptr, 16);
        }
    }
    return -1;
}

// An exclusive lock on a file, held by a process of its own as another program would hold it.
class LockHolder
{
public:
    explicit LockHolder(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(name.constData(), O_RDONLY);
            if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(ready[1], "l", 1) == 1)
                ::pause();
            ::_exit(1);
        }
        ::close(ready[1]);
        char byte = 0;
        m_held = m_pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }

    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        m_held = false;
    }

private:
    pid_t m_pid = -1;
    bool m_held = false;
};

// A share served by the unprivileged user nobody: root may create files in any folder, nobody
// only where it may. The fixture runs in base, a folder of root's outside the test's own
// temporary folder (which nobody may not enter), with these folders in it:
// - locked: a folder that nobody cannot add to, holding target.txt, which nobody may change;
// - tmp: the server's temporary folder, where it stages in-place uploads and makes archives;
// - open: a folder that anybody may add to;
// - empty: an empty folder; docs: a folder with report.txt in it.
class NobodyShare
{
public:
    enum Start { Started, CannotBecomeNobody, Failed };

    NobodyShare()
        : m_base(QStringLiteral("/tmp/tidelock-nobody-XXXXXX"))
    { }

    QString base() const { return m_base.path(); }
    QString path(const QString &name) const { return m_base.filePath(name); }
    QString target() const { return path("locked/target.txt"); }
    QString staging() const { return path("tmp"); }
    QProcess &server() { return m_server; }
    qint64 pid() const { return m_server.processId(); }

    // What the server has staged in its temporary folder, held open or named on disk: its own
    // marker aside, nothing should stay there once an upload has ended.
    QStringList stagedCopies() const
    {
        QStringList copies = filesBelow(staging());
        copies.erase(std::remove_if(copies.begin(), copies.end(),
                         [](const QString &file) { return file.endsWith("/.tidelock-server"); }),
            copies.end());
        return copies + filesHeldIn(pid(), staging());
    }

    Start start(const QStringList &options = {})
    {
        if (!m_base.isValid())
            return Failed;
        QDir base(m_base.path());
        for (const char *folder : {"locked", "tmp", "open", "empty", "docs"})
            base.mkdir(folder);
        writeFile(target(), "original");
        writeFile(path("docs/report.txt"), "report");
        const QString fixture = path("share-server-fixture");
        QFile::copy(fixturePath(), fixture);
        const std::pair<QString, mode_t> modes[] = {{m_base.path(), 0755}, {path("locked"), 0755},
            {target(), 0666}, {staging(), 0777}, {path("open"), 0777}, {path("empty"), 0755},
            {path("docs"), 0755}, {path("docs/report.txt"), 0644}, {fixture, 0755}};
        for (const auto &[name, mode] : modes) {
            if (::chmod(QFile::encodeName(name).constData(), mode) != 0)
                return Failed;
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", staging());
        environment.insert("HOME", staging());
        const bool started = startFixture(
            m_server, m_base.path(), fixture,
            [] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                    ::_exit(CannotDropPrivileges);
            },
            environment, options);
        if (started)
            return Started;
        if (m_server.waitForFinished(5000) && m_server.exitCode() == CannotDropPrivileges)
            return CannotBecomeNobody;
        return Failed;
    }

    bool stop()
    {
        m_server.closeWriteChannel();
        return m_server.waitForFinished(10000);
    }

private:
    QTemporaryDir m_base;
    QProcess m_server;
};

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QByteArray uploadHeader(const QString &target, qsizetype size)
{
    return (SharePassword + "|UPLOAD|" + target + "\nFILESIZE:").toUtf8() + QByteArray::number(size)
        + '\n';
}

const QByteArray RootReply("{\n    \"root\": \"/\"\n}\n");

// Guessing peers on simulated time: each connection sends a request, waits for its reply and
// sends the next after intervalMs; one turned away tries again 10 ms later.
struct SimulatedPeer
{
    QString address;
    bool passwordRight;
    int connections;
    qint64 intervalMs;
};

struct PeerFigures
{
    int verdicts = 0;
    int turnedAway = 0;
    qint64 longestWaitMs = 0; // from a request to its verdict
    qint64 longestDelayMs = 0; // of a reply after its verdict
};

QList<PeerFigures> simulate(const QList<SimulatedPeer> &peers, qint64 durationMs)
{
    GuessLimiter limiter;
    std::multimap<qint64, int> sends;
    for (int peer = 0; peer < peers.size(); ++peer) {
        for (int i = 0; i < peers.at(peer).connections; ++i)
            sends.emplace(0, peer);
    }
    std::map<quint64, std::pair<int, qint64>> waiting;
    QList<PeerFigures> figures(peers.size());
    quint64 lastId = 0;
    const auto giveTurns = [&](qint64 now) {
        for (const GuessLimiter::Turn &turn : limiter.takeDue(now)) {
            const auto [peer, sentAt] = waiting.at(turn.id);
            waiting.erase(turn.id);
            PeerFigures &f = figures[peer];
            ++f.verdicts;
            f.longestWaitMs = std::max(f.longestWaitMs, now - sentAt);
            f.longestDelayMs = std::max(f.longestDelayMs, turn.replyDelayMs);
            sends.emplace(now + turn.replyDelayMs + peers.at(peer).intervalMs, peer);
        }
    };
    for (;;) {
        const qint64 due = limiter.nextDueMs();
        const qint64 send = sends.empty() ? -1 : sends.begin()->first;
        if (due >= 0 && (send < 0 || due <= send)) {
            if (due > durationMs)
                break;
            giveTurns(due);
            continue;
        }
        if (send < 0 || send > durationMs)
            break;
        const int peer = sends.begin()->second;
        sends.erase(sends.begin());
        const SimulatedPeer &p = peers.at(peer);
        if (!limiter.add(++lastId, QHostAddress(p.address), p.passwordRight, send)) {
            ++figures[peer].turnedAway;
            sends.emplace(send + 10, peer);
            continue;
        }
        waiting[lastId] = {peer, send};
        giveTurns(send);
    }
    return figures;
}

// Plays events ("TIME ADDRESS wrong", "TIME ADDRESS right", "TIME leave ID"; A, B and C stand
// for 10.0.0.1 to 10.0.0.3) to a limiter with small limits, and tells when each request had its
// verdict: "ID at TIME", with " held DELAY" for a reply held back, and " slowing starts".
QStringList playTurns(const QStringList &events)
{
    GuessLimiter::Limits limits;
    limits.freeFailures = 2;
    limits.firstDelayMs = 100;
    limits.maxDelayMs = 400;
    limits.maxWaiting = 2;
    limits.forgetAfterMs = 1000;
    limits.maxAddresses = 2;
    GuessLimiter limiter(limits);
    QStringList verdicts;
    const auto giveTurns = [&](qint64 now) {
        for (const GuessLimiter::Turn &turn : limiter.takeDue(now)) {
            QString verdict = QStringLiteral("%1 at %2").arg(turn.id).arg(now);
            if (turn.replyDelayMs > 0)
                verdict += QStringLiteral(" held %1").arg(turn.replyDelayMs);
            if (turn.slowingStarts)
                verdict += QStringLiteral(" slowing starts");
            verdicts << verdict;
        }
    };
    const auto giveTurnsUntil = [&](qint64 time) {
        for (qint64 due = limiter.nextDueMs(); due >= 0 && due <= time; due = limiter.nextDueMs())
            giveTurns(due);
    };
    const QMap<QString, QString> names {{"A", "10.0.0.1"}, {"B", "10.0.0.2"}, {"C", "10.0.0.3"}};
    quint64 lastId = 0;
    for (const QString &event : events) {
        const QStringList fields = event.split(' ');
        const qint64 time = fields.at(0).toLongLong();
        giveTurnsUntil(time);
        if (fields.at(1) == "leave") {
            limiter.remove(fields.at(2).toULongLong());
        } else {
            const QHostAddress address(names.value(fields.at(1), fields.at(1)));
            if (!limiter.add(++lastId, address, fields.at(2) == "right", time))
                verdicts << QStringLiteral("%1 turned away").arg(lastId);
        }
        giveTurns(time);
    }
    giveTurnsUntil(std::numeric_limits<qint64>::max());
    return verdicts;
}

} // namespace

// Root is needed to start the server as nobody, and to change its limits.
#define START_AS_NOBODY(share, ...)                                                                \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            QSKIP("needs root, to start the server as the unprivileged user nobody");              \
        const NobodyShare::Start started = (share).start(__VA_ARGS__);                             \
        if (started == NobodyShare::CannotBecomeNobody)                                            \
            QSKIP("cannot become the unprivileged user nobody here");                              \
        QVERIFY2(                                                                                  \
            started == NobodyShare::Started, (share).server().readAllStandardError().constData()); \
    } while (false)

class TestShareServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void answersTrulyWhenOutOfDescriptors();
    void stagesUploadsWhereFolderTakesNoNewFile_data();
    void stagesUploadsWhereFolderTakesNoNewFile();
    void holdsUpOnlyTheUploadWaitingForLock_data();
    void holdsUpOnlyTheUploadWaitingForLock();
    void answersTrulyAfterWaitingForDescriptor_data();
    void answersTrulyAfterWaitingForDescriptor();
    void removesWhatServersThatAreGoneLeft_data();
    void removesWhatServersThatAreGoneLeft();

    void limitsGuessingPerAddress_data();
    void limitsGuessingPerAddress();
    void givesVerdictsInTurn_data();
    void givesVerdictsInTurn();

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

// Root may create files in any folder, so the server runs as nobody here, writing a file that
// nobody may change in a folder that nobody cannot add to.
void TestShareServerLimits::stagesUploadsWhereFolderTakesNoNewFile()
{
    QFETCH(int, peers);
    QFETCH(bool, cutShort);
    NobodyShare share;
    START_AS_NOBODY(share);
    const QString target = share.target();

    constexpr qsizetype Size = 256 * 1024;
    std::vector<std::unique_ptr<RawPeer>> uploads;
    QList<QByteArray> contents;
    for (int i = 0; i < peers; ++i) {
        contents << QByteArray(Size, char('a' + i));
        uploads.push_back(std::make_unique<RawPeer>());
        uploads.back()->send(uploadHeader(target, Size) + contents.last().left(Size / 2));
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

    // The staged copy goes once the server has seen the connection end.
    QTRY_COMPARE(share.stagedCopies(), QStringList {});
    const QByteArray stored = readFile(target);
    if (cutShort)
        QCOMPARE(stored, QByteArray("original"));
    else
        QVERIFY2(contents.contains(stored), "the target holds a mix of uploads");
    QCOMPARE(entries(share.path("locked")), QStringList {"target.txt"});
    QVERIFY(share.stop());
}

void TestShareServerLimits::holdsUpOnlyTheUploadWaitingForLock_data()
{
    QTest::addColumn<bool>("halfCloses");
    QTest::addColumn<int>("leavers");
    QTest::addColumn<bool>("lockOutlivesWait");

    QTest::newRow("upload lands once the lock is free") << false << 0 << false;
    // As scripts, nc -N and socat do once they have sent everything.
    QTest::newRow("upload of a peer that half-closes during the wait lands") << true << 0 << false;
    QTest::newRow("lock held past the bound refuses the uploads and lets go of their copies")
        << false << 3 << true;
}

// Another program's lock on the target holds up only the upload that would rewrite it, and not
// for good: past the bound the target keeps its content, and whoever still waits is told.
void TestShareServerLimits::holdsUpOnlyTheUploadWaitingForLock()
{
    QFETCH(bool, halfCloses);
    QFETCH(int, leavers);
    QFETCH(bool, lockOutlivesWait);
    NobodyShare share;
    START_AS_NOBODY(
        share, lockOutlivesWait ? QStringList {"--lock-wait-ms", "3000"} : QStringList {});
    const qint64 pid = share.pid();
    // Under the sanitizers, the first upload that the server meets needs descriptors of its own.
    QCOMPARE(RawPeer::exchange({uploadHeader(share.target(), 4) + "warm"}), QByteArray());
    writeFile(share.target(), "original");
    const std::size_t descriptorsBefore = openDescriptors(pid).size();
    LockHolder lock(share.target());
    QVERIFY(lock.isHeld());

    const QByteArray content = randomBytes(256 * 1024);
    const QByteArray upload = uploadHeader(share.target(), content.size()) + content;
    const auto sendUpload = [&] {
        const int peer = connectToServer();
        if (peer >= 0
            && ::send(peer, upload.constData(), size_t(upload.size()), MSG_NOSIGNAL)
                != ssize_t(upload.size())) {
            ::close(peer);
            return -1;
        }
        // Every byte has been read, and so staged, before the server asks for the lock.
        return waitUntil([&] { return unreadByServer(peer) == 0; }) ? peer : -1;
    };
    const int uploader = sendUpload();
    QVERIFY2(uploader >= 0, "the upload was not read");
    if (halfCloses)
        QCOMPARE(::shutdown(uploader, SHUT_WR), 0);
    // Whole uploads whose peers do not stay for the end.
    for (int i = 0; i < leavers; ++i) {
        const int leaver = sendUpload();
        QVERIFY2(leaver >= 0, "the upload was not read");
        ::close(leaver);
    }

    QCOMPARE(RawPeer::exchange({"LIST|ROOT"}), RootReply);
    QCOMPARE(RawPeer::exchange({(SharePassword + "|" + share.path("docs/report.txt")).toUtf8()}),
        QByteArray("FILESIZE:6\nreport"));
    QVERIFY(!readable(uploader));
    QCOMPARE(readFile(share.target()), QByteArray("original"));
    QCOMPARE(share.stagedCopies().size(), 1 + leavers);

    if (!lockOutlivesWait)
        lock.release();
    const QList<PeerReply> replies = readReplies({uploader}, 10000);
    QVERIFY2(replies.first().end.startsWith("closed by the server"), replies.first().end);
    if (lockOutlivesWait) {
        QCOMPARE(replies.first().bytes, QByteArray("ERROR: Cannot open file for writing.\n"));
        QCOMPARE(readFile(share.target()), QByteArray("original"));
    } else {
        QCOMPARE(replies.first().bytes, QByteArray());
        QVERIFY(readFile(share.target()) == content);
    }
    QTRY_COMPARE(share.stagedCopies(), QStringList {});
    QVERIFY2(waitUntil([&] { return openDescriptors(pid).size() == descriptorsBefore; }),
        qPrintable(QString("%1 descriptors open, %2 before")
                       .arg(openDescriptors(pid).size())
                       .arg(descriptorsBefore)));
    lock.release();
    QVERIFY(share.stop());
}

void TestShareServerLimits::answersTrulyAfterWaitingForDescriptor_data()
{
    QTest::addColumn<QByteArray>("early");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("free");
    QTest::addColumn<bool>("targetBecomesFolder");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("landed");
    QTest::addColumn<QByteArray>("content");

    const QByteArray pw = SharePassword.toUtf8();
    const QByteArray staged(64 * 1024, 's');
    const QByteArray stagedUpload = uploadHeader("%1/locked/target.txt", staged.size()) + staged;
    const QByteArray early = stagedUpload.chopped(staged.size() / 2);
    const QByteArray rest = stagedUpload.right(staged.size() / 2);

    QTest::newRow("listing of an empty folder is empty only once the folder opens")
        << QByteArray() << "LIST|" + pw + "|%1/empty" << 0 << false << QByteArray("[\n]\n")
        << QString() << QByteArray();
    QTest::newRow("upload lands once its file can be made")
        << QByteArray() << uploadHeader("%1/open/new.txt", 5) + "hello" << 0 << false
        << QByteArray() << "open/new.txt" << QByteArray("hello");
    // In a folder of its own, within the server's own folder: the reply is a pattern.
    QTest::newRow("archive is made once the archiver can run")
        << QByteArray() << "ZIP|" + pw + "|%1/docs" << 0 << false
        << QByteArray("%1/tmp/tidelock-server-*/archive-*/docs_compressed.zip") << "*"
        << QByteArray();
    QTest::newRow("reply whose connection cannot be duplicated is held back")
        << QByteArray() << QByteArray("LIST|ROOT") << 0 << false << RootReply << QString()
        << QByteArray();
    QTest::newRow("staged upload completes once its target opens")
        << early << rest << 1 << false << QByteArray() << "locked/target.txt" << staged;
    QTest::newRow("staged upload whose target went meanwhile is refused")
        << early << rest << 1 << true << QByteArray("ERROR: Cannot open file for writing.\n")
        << QString() << QByteArray();
}

// Out of descriptors, with its reserve given up already, the server holds each kind of request
// back instead of answering it falsely, and answers it truly once descriptors are free again.
void TestShareServerLimits::answersTrulyAfterWaitingForDescriptor()
{
    QFETCH(QByteArray, early);
    QFETCH(QByteArray, request);
    QFETCH(int, free);
    QFETCH(bool, targetBecomesFolder);
    QFETCH(QByteArray, reply);
    QFETCH(QString, landed);
    QFETCH(QByteArray, content);
    NobodyShare share;
    START_AS_NOBODY(share);
    const QByteArray base = QFile::encodeName(share.base());
    early.replace("%1", base);
    request.replace("%1", base);
    reply.replace("%1", base);
    const qint64 pid = share.pid();
    const rlim_t limit = softDescriptorLimit(pid);
    QVERIFY(limit > 0);

    // A whole in-place upload first: under the sanitizers, the first check of each type that the
    // server meets needs descriptors of its own.
    QCOMPARE(RawPeer::exchange({uploadHeader(share.target(), 4) + "warm"}), QByteArray());
    QCOMPARE(readFile(share.target()), QByteArray("warm"));

    const std::size_t before = openDescriptors(pid).size();
    const int peer = connectToServer();
    QVERIFY(peer >= 0);
    QVERIFY2(waitUntil([&] { return openDescriptors(pid).size() > before; }), "not accepted");
    if (!early.isEmpty()) {
        QCOMPARE(::send(peer, early.constData(), size_t(early.size()), MSG_NOSIGNAL),
            ssize_t(early.size()));
        QVERIFY2(waitUntil([&] { return holdsFileIn(pid, share.staging()); }), "not staged");
    }

    // A peer that comes now is not accepted: the server gives up its reserve to the peer it
    // has. Kept out of descriptors, it cannot take the reserve back.
    QVERIFY(leaveFreeDescriptors(pid, 0));
    const int knocker = connectToServer();
    QVERIFY(knocker >= 0);
    QCOMPARE(::send(knocker, "LIST|ROOT", 9, MSG_NOSIGNAL), ssize_t(9));
    bool exhausted = false;
    for (int attempt = 0; attempt < 10 && !exhausted; ++attempt) {
        QVERIFY(waitUntil([&] { return placeholders(pid) == 0; }));
        QVERIFY(leaveFreeDescriptors(pid, 0));
        exhausted =
            waitUntil([&] { return placeholders(pid) == 0 && freeDescriptors(pid) == 0; }, 300);
    }
    QVERIFY2(exhausted, "the server kept taking its reserve back");
    QVERIFY(leaveFreeDescriptors(pid, free));

    QCOMPARE(::send(peer, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
        ssize_t(request.size()));
    QVERIFY2(waitUntil([&] { return unreadByServer(peer) == 0; }), "the request was not read");
    QVERIFY2(waitUntil([&] { return !readable(peer); }, 300), "answered without descriptors");
    if (targetBecomesFolder) {
        QVERIFY(QFile::remove(share.target()));
        QVERIFY(QDir().mkdir(share.target()));
    }

    QVERIFY(setDescriptorLimit(pid, limit));
    const QList<PeerReply> replies = readReplies({peer, knocker}, 30000);
    if (reply.contains('*')) {
        const QRegularExpression pattern(
            QRegularExpression::wildcardToRegularExpression(QString::fromUtf8(reply)));
        QVERIFY2(pattern.match(QString::fromUtf8(replies.at(0).bytes)).hasMatch(),
            replies.at(0).bytes.constData());
        landed = QDir(share.base()).relativeFilePath(QString::fromUtf8(replies.at(0).bytes));
    } else {
        QCOMPARE(replies.at(0).bytes, reply);
    }
    QVERIFY2(replies.at(0).end.startsWith("closed by the server"), replies.at(0).end);
    QCOMPARE(replies.at(1).bytes, RootReply);
    if (!landed.isEmpty())
        QVERIFY(QFileInfo(share.path(landed)).isFile());
    if (!content.isEmpty())
        QCOMPARE(readFile(share.path(landed)), content);
    if (targetBecomesFolder)
        QCOMPARE(entries(share.target()), QStringList {});
    QVERIFY(share.stop());
}

void TestShareServerLimits::removesWhatServersThatAreGoneLeft_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("removed");

    QTest::newRow("folder of a server that was killed goes at the next start") << "killed" << true;
    QTest::newRow("folder of a server still running stays") << "running" << false;
    QTest::newRow("folder of another user stays") << "other user" << false;
    QTest::newRow("folder that no server made stays") << "unmarked" << false;
}

// Servers of one user share a temporary folder here, as they may across sessions.
void TestShareServerLimits::removesWhatServersThatAreGoneLeft()
{
    QFETCH(QString, left);
    QFETCH(bool, removed);
    if (left == "other user" && ::geteuid() != 0)
        QSKIP("needs root, to give a folder to the unprivileged user nobody");
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temp.path());

    QProcess first;
    QString folder;
    if (left == "killed" || left == "running") {
        QVERIFY(startFixture(first, m_dir.path(), fixturePath(), {}, environment));
        const QByteArray archive =
            RawPeer::exchange({("ZIP|" + SharePassword + "|" + path("docs")).toUtf8()});
        QVERIFY2(archive.endsWith("/docs_compressed.zip"), archive.constData());
        QCOMPARE(serverFolders(temp.path()).size(), 1);
        folder = temp.filePath(serverFolders(temp.path()).first());
        QVERIFY(QFile::exists(QString::fromUtf8(archive)));
        if (left == "killed") {
            ::kill(pid_t(first.processId()), SIGKILL);
            QVERIFY(first.waitForFinished(10000));
        }
    } else {
        folder = temp.filePath("tidelock-server-Ab12Cd");
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        if (left == "other user") {
            writeFile(folder + "/.tidelock-server", "1\n");
            QVERIFY(::chown(QFile::encodeName(folder).constData(), Nobody, Nobody) == 0);
        }
    }

    // With one running, the next cannot listen and ends at once, but not before it has looked.
    QProcess next;
    const bool listening = startFixture(next, m_dir.path(), fixturePath(), {}, environment);
    QCOMPARE(listening, left != "running");
    if (!listening)
        QVERIFY(next.state() == QProcess::NotRunning || next.waitForFinished(10000));
    QCOMPARE(QFileInfo::exists(folder), !removed);

    for (QProcess *server : {&next, &first}) {
        server->closeWriteChannel();
        QVERIFY(server->state() == QProcess::NotRunning || server->waitForFinished(10000));
    }
    // Stopped in order, a server takes its own folder with it.
    const QStringList stay = QFileInfo::exists(folder) && left != "running"
        ? QStringList {QFileInfo(folder).fileName()}
        : QStringList {};
    QCOMPARE(serverFolders(temp.path()), stay);
}

void TestShareServerLimits::limitsGuessingPerAddress_data()
{
    QTest::addColumn<int>("guessers");
    QTest::addColumn<int>("mappedGuessers");
    QTest::addColumn<bool>("rightPasswordsMeanwhile");

    QTest::newRow("one connection gets at most about one verdict a second") << 1 << 0 << false;
    QTest::newRow("fifty connections at once get no more") << 50 << 0 << false;
    QTest::newRow("IPv4-mapped connections guess as the IPv4 address") << 1 << 1 << false;
    QTest::newRow("right passwords of a second address wait for nothing meanwhile")
        << 50 << 0 << true;
}

// A simulated minute of guessing from 10.0.0.1, at the server's own limits.
void TestShareServerLimits::limitsGuessingPerAddress()
{
    QFETCH(int, guessers);
    QFETCH(int, mappedGuessers);
    QFETCH(bool, rightPasswordsMeanwhile);
    constexpr qint64 Minute = 60 * 1000;
    QList<SimulatedPeer> peers {{"10.0.0.1", false, guessers, 0},
        {"::ffff:10.0.0.1", false, mappedGuessers, 0},
        {"10.0.0.2", true, rightPasswordsMeanwhile ? 1 : 0, 1000}};
    const QList<PeerFigures> figures = simulate(peers, Minute);

    const int guesses = figures.at(0).verdicts + figures.at(1).verdicts;
    QVERIFY2(guesses <= 5 + 60, qPrintable(QString("%1 verdicts in a minute").arg(guesses)));
    // Later and later, to at least a second.
    QVERIFY(std::max(figures.at(0).longestDelayMs, figures.at(1).longestDelayMs) >= 1000);
    if (guessers > 8)
        QVERIFY(figures.at(0).turnedAway > 0);
    if (rightPasswordsMeanwhile) {
        QCOMPARE(figures.at(2).verdicts, 61);
        QCOMPARE(figures.at(2).longestWaitMs, 0);
        QCOMPARE(figures.at(2).longestDelayMs, 0);
    }
}

void TestShareServerLimits::givesVerdictsInTurn_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("verdicts");

    QTest::newRow("the first few wrong passwords are answered at once")
        << QStringList {"0 A wrong", "0 A wrong"} << QStringList {"1 at 0", "2 at 0"};
    QTest::newRow("each further one is held back longer, up to a bound")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "100 A wrong", "300 A wrong",
               "700 A wrong"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "4 at 100 held 200",
               "5 at 300 held 400", "6 at 700 held 400"};
    QTest::newRow("requests of one address at once are decided one turn after another")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "0 A wrong", "0 A wrong"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "4 at 100 held 200",
               "5 at 300 held 400"};
    QTest::newRow("past a few waiting, an address's requests are turned away")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "0 A wrong", "0 A right",
               "0 A wrong"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "6 turned away",
               "4 at 100 held 200", "5 at 300"};
    QTest::newRow("a right password waits its turn, and ends the slowing")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "50 A right", "150 A wrong"}
        << QStringList {
               "1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "4 at 100", "5 at 150"};
    QTest::newRow("a second address is not held up")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "0 A wrong", "10 B wrong",
               "20 B right"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "5 at 10", "6 at 20",
               "4 at 100 held 200"};
    QTest::newRow("a peer that leaves gives its turn away")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "10 A wrong", "20 A wrong",
               "30 leave 4"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "5 at 100 held 200"};
    QTest::newRow("failures are forgotten after a quiet time")
        << QStringList {"0 A wrong", "0 A wrong", "0 A wrong", "2000 A wrong"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts", "4 at 2000"};
    QTest::newRow("an IPv4-mapped address is the IPv4 one")
        << QStringList {"0 10.0.0.1 wrong", "0 ::ffff:10.0.0.1 wrong", "0 10.0.0.1 wrong"}
        << QStringList {"1 at 0", "2 at 0", "3 at 0 held 100 slowing starts"};
    QTest::newRow("with too many addresses known, the quietest makes way")
        << QStringList {"0 A wrong", "0 A wrong", "10 B wrong", "10 B wrong", "20 C wrong",
               "30 A wrong"}
        << QStringList {"1 at 0", "2 at 0", "3 at 10", "4 at 10", "5 at 20", "6 at 30"};
}

void TestShareServerLimits::givesVerdictsInTurn()
{
    QFETCH(QStringList, events);
    QTEST(playTurns(events), "verdicts");
}

QTEST_GUILESS_MAIN(TestShareServerLimits)
#include "tst_shareserverlimits.moc"
