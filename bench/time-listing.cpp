// Times a double-click on a folder item in each pane of the window until the pane has painted the
// folder's whole listing: the remote pane through the share server, the local pane from disk.
// Usage: time-listing PARENT FOLDER PASSWORD [RUNS]
// Needs a share server on 127.0.0.1:12345 behind PASSWORD that can read PARENT/FOLDER. Runs the
// window on the offscreen platform unless QT_QPA_PLATFORM says otherwise. After one untimed run
// of each pane, prints "remote SECONDS" and "local SECONDS" once per run.

#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

namespace {

// Sees the first paint of a pane that shows the expected number of items, and notes the time
// once that paint has finished.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QListWidget *pane)
        : m_pane(pane)
    {
        pane->viewport()->installEventFilter(this);
    }

    void arm(int expectedCount)
    {
        m_expected = expectedCount;
        m_done = false;
        m_clock.start();
    }
    bool done() const { return m_done; }
    qint64 elapsedNs() const { return m_elapsedNs; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_expected >= 0 && m_pane->count() == m_expected) {
            m_expected = -1;
            QTimer::singleShot(0, this, [this] {
                m_elapsedNs = m_clock.nsecsElapsed();
                m_done = true;
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QListWidget *m_pane;
    QElapsedTimer m_clock;
    int m_expected = -1;
    bool m_done = false;
    qint64 m_elapsedNs = 0;
};

bool fail(const char *what)
{
    std::fprintf(stderr, "time-listing: %s\n", what);
    return false;
}

void doubleClick(QWidget *window, QListWidget *pane, QListWidgetItem *item)
{
    pane->scrollToItem(item);
    const QPoint point = (pane->visualItemRect(item) & pane->viewport()->rect()).center();
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
        pane->viewport()->mapTo(window, point));
}

// One double-click on folder in pane, timed until the pane has painted expectedCount items; then
// back up with "..". Returns seconds, or a negative number when the listing never came.
double timeFolder(QWidget *window, QListWidget *pane, const QString &folder, int expectedCount)
{
    const QList<QListWidgetItem *> found = pane->findItems(folder, Qt::MatchExactly);
    if (found.isEmpty())
        return -1;
    PaintWatch watch(pane);
    watch.arm(expectedCount);
    doubleClick(window, pane, found.first());
    if (!QTest::qWaitFor([&] { return watch.done(); }, 60000))
        return -1;
    const double seconds = double(watch.elapsedNs()) / 1e9;

    doubleClick(window, pane, pane->item(0));
    if (!QTest::qWaitFor([&] { return !pane->findItems(folder, Qt::MatchExactly).isEmpty(); }))
        return -1;
    return seconds;
}

bool run(const QString &parent, const QString &folder, const QString &password, int runs)
{
    const int expectedCount =
        int(QDir(parent + QLatin1Char('/') + folder)
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort)
                .size())
        + 1;
    // The local pane starts in the home folder.
    qputenv("HOME", QFile::encodeName(parent));
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window was never shown");

    auto *local = window.findChild<QListWidget *>(QStringLiteral("localFileListWidget"));
    auto *remote = window.findChild<QListWidget *>(QStringLiteral("remoteFileListWidget"));
    auto *log = window.findChild<QTextEdit *>(QStringLiteral("logTextEdit"));
    window.findChild<QLineEdit *>(QStringLiteral("clientPasswordLineEdit"))->setText(password);
    window.findChild<QPushButton *>(QStringLiteral("connectToServerButton"))->click();
    if (!QTest::qWaitFor(
            [&] { return log->toPlainText().contains(QLatin1String("Remote file list loaded.")); },
            10000))
        return fail("Connect did not list the share server's root");
    // Where a double-click would have brought the user: the remote pane showing parent.
    QMetaObject::invokeMethod(&window, "refreshRemoteDirectory", Q_ARG(QString, parent));
    if (!QTest::qWaitFor([&] { return !remote->findItems(folder, Qt::MatchExactly).isEmpty(); }))
        return fail("the remote pane never showed the folder's parent");

    for (int i = 0; i <= runs; ++i) {
        const double remoteSeconds = timeFolder(&window, remote, folder, expectedCount);
        const double localSeconds = timeFolder(&window, local, folder, expectedCount);
        if (remoteSeconds < 0 || localSeconds < 0)
            return fail("a listing never reached the pane");
        if (i == 0)
            continue;
        std::printf("remote %.6f\nlocal %.6f\n", remoteSeconds, localSeconds);
        std::fflush(stdout);
    }
    return true;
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
        std::fprintf(stderr, "usage: time-listing PARENT FOLDER PASSWORD [RUNS]\n");
        return 2;
    }
    const int runs = args.size() > 4 ? args.at(4).toInt() : 1;
    return run(QDir(args.at(1)).absolutePath(), args.at(2), args.at(3), qMax(1, runs)) ? 0 : 1;
}
