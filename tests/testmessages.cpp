/*
 * Replaces the Qt message handler with one that keeps every message in a list and forwards it to
 * the handler installed before.
 */
#include "testmessages.h"

#include <algorithm>

namespace {

QStringList recorded;
QtMessageHandler previousHandler = nullptr;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    recorded << message;
    if (previousHandler && (type != QtDebugMsg || qEnvironmentVariableIsSet("TIDELOCK_TEST_DEBUG")))
        previousHandler(type, context, message);
}

} // namespace

namespace TestMessages {

void start()
{
    // start must not run twice before stop, or record would be saved as its own previous handler.
    previousHandler = qInstallMessageHandler(record);
}

void stop()
{
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

QStringList &lines()
{
    return recorded;
}

bool anyContains(const QString &text)
{
    return std::any_of(recorded.cbegin(), recorded.cend(),
        [&text](const QString &line) { return line.contains(text); });
}

} // namespace TestMessages
