// Times one transfer through the window's own slots, downloadFile or uploadFile, with the window
// on the offscreen platform, and measures how much the process's peak resident memory grew
// during it.
// Usage: time-transfer download|upload PORT PASSWORD SOURCE TARGET
//   download: SOURCE is the file on the share server, TARGET the local file (it must not exist);
//   upload: SOURCE is the local file, TARGET the directory on the share server.
// Needs a share server on 127.0.0.1:PORT behind PASSWORD. Connects first, as a user would, then
// prints "seconds S peak-growth-kib K" for the transfer alone, from the slot's call until the log
// pane reports the end; every box is confirmed at once.

#include "mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// One field of /proc/self/status in KiB.
long statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The peak so far becomes the resident size now.
void resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

// Waits until the log pane holds a line with one of the marks; returns that line.
QString waitForLog(const QTextEdit *log, const QStringList &marks, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            for (const QString &mark : marks) {
                if (line.contains(mark))
                    return line;
            }
        }
    }
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6 || (std::strcmp(argv[1], "download") && std::strcmp(argv[1], "upload"))) {
        std::fprintf(stderr, "usage: time-transfer download|upload PORT PASSWORD SOURCE TARGET\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.debug=false;qt.qpa.*=false");
    Q_INIT_RESOURCE(resources);
    QApplication app(argc, argv);
    const bool download = std::strcmp(argv[1], "download") == 0;
    const QString source = QString::fromLocal8Bit(argv[4]);
    const QString target = QString::fromLocal8Bit(argv[5]);

    MainWindow window;
    QTimer confirmer;
    QObject::connect(&confirmer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->defaultButton() ? box->defaultButton()->click() : box->accept();
    });
    confirmer.start(10);

    auto *log = window.findChild<QTextEdit *>(QStringLiteral("logTextEdit"));
    window.findChild<QComboBox *>(QStringLiteral("ipLineEdit"))
        ->setCurrentText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>(QStringLiteral("portLineEdit"))
        ->setText(QString::fromLocal8Bit(argv[2]));
    window.findChild<QLineEdit *>(QStringLiteral("clientPasswordLineEdit"))
        ->setText(QString::fromLocal8Bit(argv[3]));
    window.findChild<QPushButton *>(QStringLiteral("connectToServerButton"))->click();
    if (waitForLog(log, {QStringLiteral("Remote file list loaded.")}, 10000).isEmpty()) {
        std::fprintf(stderr, "time-transfer: no listing after Connect\n");
        return 1;
    }
    log->clear();

    resetPeak();
    const long before = statusKib("VmRSS");
    QElapsedTimer clock;
    clock.start();
    if (download) {
        QMetaObject::invokeMethod(
            &window, "downloadFile", Q_ARG(QString, source), Q_ARG(QString, target));
    } else {
        QMetaObject::invokeMethod(
            &window, "uploadFile", Q_ARG(QString, source), Q_ARG(QString, target));
    }
    const QString end = waitForLog(log,
        download ? QStringList {"saved successfully", "[DOWNLOAD]", "Failed to save"}
                 : QStringList {"[INFO] File uploaded:", "[ERROR]", "[UPLOAD]"},
        600000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const long peak = statusKib("VmHWM");

    const bool ok = end.contains(QLatin1String("saved successfully"))
        || end.startsWith(QLatin1String("[INFO] File uploaded:"));
    if (!ok) {
        std::fprintf(stderr, "time-transfer: %s\n", end.isEmpty() ? "no end" : qPrintable(end));
        return 1;
    }
    std::printf("seconds %.3f peak-growth-kib %ld\n", seconds, peak - before);
    return 0;
}
