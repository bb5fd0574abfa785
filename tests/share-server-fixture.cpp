// Runs one share server in the current directory for tests and benchmarks in other processes.
// The share password is the first line of standard input; closing standard input or SIGTERM
// stops the server. Options shorten the server's time limits for tests:
//   --lock-wait-ms N  --request-ms N  --upload-stall-ms N

#include "FileSharingServer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// A self-pipe: the signal handler only writes a byte to it, and the event loop sees the read end
// become readable.
int quitPipe[2];

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(quitPipe[1], &byte, 1);
}

bool applyOptions(const QStringList &arguments)
{
    // Arguments come in option-value pairs after the program name; each value is split on ',', and
    // once one part fails to parse the rest are not parsed, so ok stays false.
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &option = arguments.at(i);
        const QStringList values = arguments.at(i + 1).split(QLatin1Char(','));
        bool ok = true;
        QList<int> numbers;
        for (const QString &value : values)
            numbers << (ok ? value.toInt(&ok) : 0);
        if (!ok)
            return false;
        if (option == "--lock-wait-ms" && numbers.size() == 1)
            FileSharingServer::setLockWaitTimeoutForTests(numbers.at(0));
        else if (option == "--request-ms" && numbers.size() == 1)
            FileSharingServer::setRequestTimeoutForTests(numbers.at(0));
        else if (option == "--upload-stall-ms" && numbers.size() == 1)
            FileSharingServer::setUploadStallTimeoutForTests(numbers.at(0));
        else
            return false;
    }
    // An odd count means no option is left without its value: ["fixture", "--request-ms", "200"]
    // passes, ["fixture", "--request-ms"] fails.
    return arguments.size() % 2 == 1;
}

} // namespace

int main(int argc, char *argv[])
{
    FileSharingServer::raiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    if (!applyOptions(app.arguments())) {
        std::fprintf(stderr, "share-server-fixture: unknown or malformed option\n");
        return 2;
    }

    std::string password;
    // Only end of input with nothing read fails; an empty first line yields an empty password.
    if (!std::getline(std::cin, password) && password.empty()) {
        std::fprintf(stderr, "share-server-fixture: no password on standard input\n");
        return 2;
    }

    if (::pipe(quitPipe) != 0)
        return 1;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A write to a peer that has gone then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    FileSharingServer server;
    if (!server.isListening()) {
        std::fprintf(stderr, "share-server-fixture: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.setPassword(QString::fromStdString(password));

    QSocketNotifier onQuit(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&onQuit, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    QSocketNotifier onInput(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&onInput, &QSocketNotifier::activated, &app, [&] {
        char discard[256];
        // Anything more on standard input is discarded; end of input or a read error quits.
        if (::read(STDIN_FILENO, discard, sizeof discard) <= 0)
            app.quit();
    });

    std::printf("listening\n");
    // Standard output to a pipe is block-buffered, so the flush makes the line visible to a
    // waiting reader at once.
    std::fflush(stdout);
    return app.exec();
}
