// The window's resident memory and its longest event-loop stall during one exchange with a
// hostile-server in a process of its own on 127.0.0.1:12345.
// Usage: time-hostile SCENARIO SECONDS MAX_RSS_MIB
//   idle            the window shown, doing nothing for SECONDS (the reference)
//   flood-connect   a Connect whose reply never ends (the server runs with --flood-root)
//   flood-listing   after a Connect, a listing of "/flood", whose reply never ends
//   listing:N       after a Connect, a listing of "/entries", a valid listing of N entries
//   list:PATH       after a Connect, a listing of PATH, whatever it brings
//   connect-root:X  a Connect whose reply is a root reply (the server runs with --long-root)
//   upload-error:X  after a Connect, an upload of a small file to "/", answered with an error
//                   line (the server runs with --error-line)
//   archive-error:X after a Connect, an archive of the first item, answered likewise
// (X is a label only.) A flood ends when the window has released the exchange's socket, a
// listing:N once the pane holds every entry; the others once the window has released every
// socket and its pane, its log and its boxes have not changed for 300 ms, and the times stop at
// the last change. A run that is still going after SECONDS, or whose resident memory passes
// MAX_RSS_MIB, stops there and says so. Prints one line of key=value pairs; the window's debug
// output goes to stderr.

#include "mainwindow.h"

#include <QAbstractSocket>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double cpuSeconds()
{
    timespec spent = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

// A field of /proc/self/status (VmRSS, VmHWM) in MiB.
double statusMib(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == std::string(field) + ":") {
            status >> kib;
            return double(kib) / 1024.0;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

double currentRssMib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What one run measures; the watch thread and the GUI thread both may end it.
class Probe
{
public:
    void start()
    {
        // Peak from here on: the scenario's own, not the start-up's.
        std::ofstream("/proc/self/clear_refs") << "5";
        m_rssBefore = statusMib("VmRSS");
        m_cpuBefore = cpuSeconds();
        m_startNs = nowNs();
        m_lastTickNs = m_startNs;
        m_maxGapNs = 0;
        m_started = true;
    }

    // Called by the 1 ms timer in the window's event loop.
    void tick()
    {
        const qint64 now = nowNs();
        const qint64 gap = now - m_lastTickNs.exchange(now);
        if (m_started && gap > m_maxGapNs)
            m_maxGapNs = gap;
    }

    qint64 elapsedNs() const { return nowNs() - m_startNs; }
    bool hasEnded() const { return m_endNs != 0; }

    // Wall and CPU time stop here; memory and stalls go on being watched.
    void markEnd() { markEndAt(nowNs(), cpuSeconds()); }
    void markEndAt(qint64 ns, double cpu)
    {
        m_endNs = ns;
        m_cpuEnd = cpu;
    }

    // Prints the line once, from whichever thread ends the run first.
    void report(const char *scenario, const char *ended, double rssAfter, const QString &seen)
    {
        std::lock_guard<std::mutex> lock(m_reporting);
        if (m_reported)
            return;
        m_reported = true;
        const qint64 now = nowNs();
        // A stall still under way when the run is cut short counts as well.
        const qint64 stall = std::max<qint64>(m_maxGapNs, now - m_lastTickNs);
        const qint64 endNs = m_endNs ? m_endNs.load() : now;
        const double cpuEnd = m_endNs ? m_cpuEnd.load() : cpuSeconds();
        std::printf("scenario=%s ended=%s wall_s=%.3f cpu_s=%.3f rss_before_mib=%.1f "
                    "rss_peak_mib=%.1f rss_after_mib=%.1f stall_max_ms=%.1f seen=\"%s\"\n",
            scenario, ended, double(endNs - m_startNs) / 1e9, cpuEnd - m_cpuBefore, m_rssBefore,
            statusMib("VmHWM"), rssAfter, double(stall) / 1e6,
            seen.toUtf8().replace('"', '\'').constData());
        std::fflush(stdout);
    }

private:
    std::atomic<qint64> m_lastTickNs {0};
    std::atomic<qint64> m_maxGapNs {0};
    std::atomic<bool> m_started {false};
    qint64 m_startNs = 0;
    std::atomic<qint64> m_endNs {0};
    std::atomic<double> m_cpuEnd {0};
    double m_rssBefore = 0;
    double m_cpuBefore = 0;
    std::mutex m_reporting;
    bool m_reported = false;
};

// Watches what the user can see of the window; settled once every socket is released and
// nothing has changed for a while.
class Settling
{
public:
    Settling(QWidget *window, QListWidget *remote, QTextEdit *log, const QStringList &boxes)
        : m_window(window)
        , m_remote(remote)
        , m_log(log)
        , m_boxes(boxes)
    { }

    bool settled()
    {
        const QList<qint64> now = {m_remote->count(), m_log->document()->characterCount(),
            m_boxes.size(), m_window->findChildren<QAbstractSocket *>().size()};
        if (now != m_seen || m_lastChangeNs == 0) {
            m_seen = now;
            m_lastChangeNs = nowNs();
            m_lastChangeCpu = cpuSeconds();
        }
        return now.last() == 0 && nowNs() - m_lastChangeNs >= QuietNs;
    }

    qint64 lastChangeNs() const { return m_lastChangeNs; }
    double lastChangeCpu() const { return m_lastChangeCpu; }

private:
    static constexpr qint64 QuietNs = 300 * 1000 * 1000;
    QWidget *m_window;
    QListWidget *m_remote;
    QTextEdit *m_log;
    const QStringList &m_boxes;
    QList<qint64> m_seen;
    qint64 m_lastChangeNs = 0;
    double m_lastChangeCpu = 0;
};

int fail(const char *what)
{
    std::fprintf(stderr, "time-hostile: %s\n", what);
    return 1;
}

// What the user saw since the given log length: new log lines and the titles of boxes.
QString seenSince(QTextEdit *log, int logLength, const QStringList &boxes)
{
    QStringList seen = log->toPlainText().mid(logLength).split('\n', Qt::SkipEmptyParts);
    for (const QString &box : boxes)
        seen << QStringLiteral("box: ") + box;
    for (QString &line : seen)
        line = line.left(160);
    return seen.join(QStringLiteral(" | "));
}

int run(const QString &scenario, int seconds, double maxRssMib)
{
    const QByteArray name = scenario.toUtf8();
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window was never shown");
    auto *remote = window.findChild<QListWidget *>(QStringLiteral("remoteFileListWidget"));
    auto *log = window.findChild<QTextEdit *>(QStringLiteral("logTextEdit"));
    window.findChild<QLineEdit *>(QStringLiteral("clientPasswordLineEdit"))
        ->setText(QStringLiteral("bench"));
    auto *connectButton = window.findChild<QPushButton *>(QStringLiteral("connectToServerButton"));

    // Boxes are answered as a user would, and noted.
    QStringList boxes;
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [&boxes] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->windowTitle() + QStringLiteral(": ") + box->text().left(120);
            box->done(QMessageBox::Ok);
        }
    });
    boxCloser.start(20);

    const QString kind = scenario.section(QLatin1Char(':'), 0, 0);
    const QString argument = scenario.section(QLatin1Char(':'), 1);
    const bool flood = scenario.startsWith(QLatin1String("flood-"));
    const bool listing = kind == QLatin1String("listing");
    const bool settling = kind == QLatin1String("list") || kind == QLatin1String("connect-root")
        || kind == QLatin1String("upload-error") || kind == QLatin1String("archive-error");
    if (!flood && !listing && !settling && scenario != QLatin1String("idle"))
        return fail("unknown scenario");
    const bool connectsFirst = scenario != QLatin1String("flood-connect")
        && scenario != QLatin1String("idle") && kind != QLatin1String("connect-root");
    if (connectsFirst) {
        connectButton->click();
        if (!QTest::qWaitFor(
                [&] {
                    return log->toPlainText().contains(QLatin1String("Remote file list loaded."));
                },
                10000))
            return fail("Connect did not list the server's root");
    }
    QTest::qWait(200);

    Probe probe;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&probe] { probe.tick(); });
    ticker.start(1);
    const int logLength = log->toPlainText().size();
    boxes.clear();
    probe.start();

    // Cuts a run short that the window does not end by itself.
    std::atomic<bool> finished {false};
    std::thread watch([&] {
        // An idle run ends by itself after SECONDS.
        const qint64 limitNs =
            qint64(seconds + (flood || listing || settling ? 0 : 5)) * 1000000000;
        while (!finished) {
            const char *ended = nullptr;
            if (currentRssMib() > maxRssMib)
                ended = "capped-memory";
            else if (!probe.hasEnded() && probe.elapsedNs() > limitNs)
                ended = "capped-time";
            if (ended) {
                probe.report(name.constData(), ended, -1, QStringLiteral("(cut short)"));
                std::_Exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const QString upload = QDir::home().filePath(QStringLiteral("up.txt"));
    if (kind == QLatin1String("upload-error")) {
        QFile file(upload);
        if (!file.open(QIODevice::WriteOnly) || file.write("up\n") != 3)
            return fail("cannot write the file to upload");
    }

    const char *ended = "idle";
    if (scenario == QLatin1String("flood-connect") || kind == QLatin1String("connect-root")) {
        connectButton->click();
    } else if (kind == QLatin1String("list")) {
        QMetaObject::invokeMethod(&window, "refreshRemoteDirectory", Q_ARG(QString, argument));
    } else if (kind == QLatin1String("upload-error")) {
        QMetaObject::invokeMethod(
            &window, "uploadFile", Q_ARG(QString, upload), Q_ARG(QString, QStringLiteral("/")));
    } else if (kind == QLatin1String("archive-error")) {
        remote->setCurrentRow(0);
        QMetaObject::invokeMethod(&window, "compressAndDownloadSelectedRemoteItems");
    } else if (scenario == QLatin1String("flood-listing")) {
        QMetaObject::invokeMethod(&window, "refreshRemoteDirectory", Q_ARG(QString, "/flood"));
    } else if (listing) {
        QMetaObject::invokeMethod(&window, "refreshRemoteDirectory", Q_ARG(QString, "/entries"));
    }
    // The watch thread cuts these waits short.
    const int waitMs = (seconds + 60) * 1000;
    if (flood) {
        // The exchange has ended once its socket is released.
        ended = QTest::qWaitFor(
                    [&] { return window.findChildren<QAbstractSocket *>().isEmpty(); }, waitMs)
            ? "socket-released"
            : "never-ended";
    } else if (listing) {
        const int expected = argument.toInt() + 1; // and ".."
        ended = QTest::qWaitFor([&] { return remote->count() == expected; }, waitMs)
            ? "listed"
            : "never-listed";
    } else if (settling) {
        Settling screen(&window, remote, log, boxes);
        ended =
            QTest::qWaitFor([&] { return screen.settled(); }, waitMs) ? "settled" : "never-settled";
        probe.markEndAt(screen.lastChangeNs(), screen.lastChangeCpu());
    } else {
        QTest::qWait(seconds * 1000);
    }
    if (!probe.hasEnded())
        probe.markEnd();
    // Whatever the exchange left behind is released by now.
    QTest::qWait(1000);
    finished = true;
    probe.report(name.constData(), ended, currentRssMib(), seenSince(log, logLength, boxes));
    watch.join();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resources);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: time-hostile SCENARIO SECONDS MAX_RSS_MIB\n");
        return 2;
    }
    return run(args.at(1), qMax(1, args.at(2).toInt()), args.at(3).toDouble());
}
