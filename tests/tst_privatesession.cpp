/*
 * Tests PrivateSession's judgement of an environment against the session folder named by the
 * session variable, first as a plain call and then end to end. problem_data and problem change or
 * remove one variable of wholeSession per row and compare the returned text, where an empty text
 * means the environment passes. The two process tests start this executable again with
 * "--show-session", which main sends to showSession before any Qt application or test object
 * exists. The child prints the variables it got, and sessionLines turns that output back into a
 * map.
 */
#include "privatesession.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace {

// Marks a row that removes its variable instead of setting it; problem compares the row's value
// with this text to choose between erase and assignment.
const char *const Unset = "<unset>";

// An environment that passes: every folder lies below /tmp/s and the bus is a unix:path socket
// below it. DISPLAY, WAYLAND_DISPLAY and XDG_CACHE_HOME are absent, so rows that set them test
// only the value they give.
PrivateSession::Environment wholeSession()
{
    return {{"TIDELOCK_TEST_SESSION", "/tmp/s"}, {"HOME", "/tmp/s/home"},
        {"XDG_CONFIG_HOME", "/tmp/s/config"}, {"XDG_DATA_HOME", "/tmp/s/home/.local/share"},
        {"XDG_RUNTIME_DIR", "/tmp/s/runtime"}, {"TMPDIR", "/tmp/s/tmp"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/s/runtime/dbus-Ab3,guid=77"}};
}

// What the child run of this executable sees of its session, one "NAME<TAB>value" line each.
int showSession()
{
    // Each name is printed even when unset, with an empty value, so the parent finds a "DISPLAY"
    // line with an empty text rather than no line; an unset and an empty variable look alike here.
    for (const char *name :
        {"TIDELOCK_TEST_SESSION", "HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"})
        std::printf("%s\t%s\n", name, std::getenv(name) ? std::getenv(name) : "");
    // startedWithTheDevelopersEnvironment expects exit code 0 from here; a refused child must end
    // with 1 before this prints anything.
    return 0;
}

// Splits each line at its first tab: "HOME\t/tmp/x/home" gives key "HOME" and value "/tmp/x/home",
// and "DISPLAY\t" gives an empty value. Empty lines are skipped, further tabs stay in the value,
// and a repeated name keeps its last value.
QMap<QString, QString> sessionLines(const QByteArray &output)
{
    QMap<QString, QString> lines;
    for (const QString &line : QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts))
        lines.insert(line.section('\t', 0, 0), line.section('\t', 1));
    return lines;
}

} // namespace

class TestPrivateSession : public QObject
{
    Q_OBJECT

private slots:
    void problem_data();
    void problem();
    void startedWithTheDevelopersEnvironment();
    void leakingSessionIsRefused_data();
    void leakingSessionIsRefused();
};

void TestPrivateSession::problem_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("a whole session passes") << "HOME"
                                            << "/tmp/s/home"
                                            << "";
    QTest::newRow("no bus at all passes") << "DBUS_SESSION_BUS_ADDRESS" << Unset << "";
    QTest::newRow("the user's home") << "HOME"
                                     << "/root"
                                     << "HOME (/root) lies outside the session /tmp/s";
    // "/tmp/s-other/home" begins with the text "/tmp/s", so the check must compare whole path
    // components, not a text prefix.
    QTest::newRow("a folder beside the session with its name as prefix")
        << "HOME"
        << "/tmp/s-other/home"
        << "HOME (/tmp/s-other/home) lies outside the session /tmp/s";
    // The text starts with "/tmp/s/" but its ".." steps lead out to /root; the message quotes the
    // value as given, not resolved.
    QTest::newRow("a way out through ..")
        << "XDG_CONFIG_HOME"
        << "/tmp/s/../../root/.config"
        << "XDG_CONFIG_HOME (/tmp/s/../../root/.config) lies outside the session /tmp/s";
    // Unlike the bus, whose absence passes, a missing configuration folder is refused with a
    // message of its own.
    QTest::newRow("no configuration folder, so the user's ~/.config")
        << "XDG_CONFIG_HOME" << Unset << "XDG_CONFIG_HOME is not set";
    QTest::newRow("the user's cache") << "XDG_CACHE_HOME"
                                      << "/root/.cache"
                                      << "XDG_CACHE_HOME (/root/.cache) lies outside the session "
                                         "/tmp/s";
    QTest::newRow("the user's temporary folder") << "TMPDIR"
                                                 << "/tmp"
                                                 << "TMPDIR (/tmp) lies outside the session /tmp/s";
    QTest::newRow("the user's display") << "DISPLAY"
                                        << ":0"
                                        << "DISPLAY (:0) is set";
    QTest::newRow("the user's Wayland display") << "WAYLAND_DISPLAY"
                                                << "wayland-0"
                                                << "WAYLAND_DISPLAY (wayland-0) is set";
    // An abstract socket has no file path, so it cannot lie inside the folder and gets its own
    // message.
    QTest::newRow("a bus on an abstract socket")
        << "DBUS_SESSION_BUS_ADDRESS"
        << "unix:abstract=/tmp/dbus-x,guid=2"
        << "the D-Bus session unix:abstract=/tmp/dbus-x,guid=2 is not a socket of the session "
           "/tmp/s";
    QTest::newRow("the user's bus") << "DBUS_SESSION_BUS_ADDRESS"
                                    << "unix:path=/run/user/0/bus"
                                    << "the D-Bus session unix:path=/run/user/0/bus lies outside "
                                       "the session /tmp/s";
    // Several addresses separated by ";" are judged as one value: the first lies inside, the
    // second outside, and the whole list is refused and quoted.
    QTest::newRow("the user's bus as second address")
        << "DBUS_SESSION_BUS_ADDRESS"
        << "unix:path=/tmp/s/runtime/a;unix:path=/run/user/0/bus"
        << "the D-Bus session unix:path=/tmp/s/runtime/a;unix:path=/run/user/0/bus lies outside "
           "the session /tmp/s";
    // The root folder would hold every path and a relative one depends on the working folder, so
    // neither is accepted as a session.
    QTest::newRow("the root as session folder") << "TIDELOCK_TEST_SESSION"
                                                << "/"
                                                << "TIDELOCK_TEST_SESSION names no session folder";
    QTest::newRow("a relative session folder") << "TIDELOCK_TEST_SESSION"
                                               << "tmp/s"
                                               << "TIDELOCK_TEST_SESSION names no session folder";
}

void TestPrivateSession::problem()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, expected);

    PrivateSession::Environment environment = wholeSession();
    // The environment is keyed by std::string, so the row's QString name is converted before the
    // erase or the assignment.
    if (value == QLatin1String(Unset))
        environment.erase(variable.toStdString());
    else
        environment[variable.toStdString()] = value.toStdString();
    QCOMPARE(QString::fromStdString(PrivateSession::problem(environment)), expected);
}

// As from an IDE or a shell of the developer's: the test starts itself again in a fresh session.
void TestPrivateSession::startedWithTheDevelopersEnvironment()
{
    QTemporaryDir developer;
    QVERIFY(developer.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without the session variable the child cannot count itself inside a session and must start
    // again; the variables set below point into the temporary folder, outside any session the
    // child makes.
    environment.remove(QStringLiteral("TIDELOCK_TEST_SESSION"));
    environment.insert(QStringLiteral("HOME"), developer.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), developer.filePath(".config"));
    environment.insert(
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + developer.filePath("bus"));
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--show-session")});
    // A minute bounds the child, which must set up a new session before it prints.
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(child.readAllStandardError().contains("not in a private session; starting again"),
        "the child did not say that it starts again");

    const QMap<QString, QString> seen = sessionLines(child.readAllStandardOutput());
    const QString session = seen.value(QStringLiteral("TIDELOCK_TEST_SESSION"));
    // The child's session must be a new one: not empty and not the session this test itself may
    // run in.
    QVERIFY2(!session.isEmpty() && session != qEnvironmentVariable("TIDELOCK_TEST_SESSION"),
        qPrintable(session));
    // The '/' after the session keeps a sibling folder such as "/tmp/s-other" from matching
    // "/tmp/s".
    for (const char *name : {"HOME", "XDG_CONFIG_HOME"})
        QVERIFY2(seen.value(name).startsWith(session + '/'), qPrintable(seen.value(name)));
    QVERIFY2(seen.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))
                 .startsWith("unix:path=" + session + '/'),
        qPrintable(seen.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))));
    // DISPLAY ":0" must not reach the child; showSession prints an unset variable as an empty
    // value.
    QCOMPARE(seen.value(QStringLiteral("DISPLAY")), QString());
}

void TestPrivateSession::leakingSessionIsRefused_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    // The expected text is only the beginning of the message, found with contains, so the rest of
    // the message may vary.
    QTest::newRow("the developer's home") << "HOME"
                                          << "/root"
                                          << "refusing to run: HOME (/root) lies outside";
    QTest::newRow("the developer's bus") << "DBUS_SESSION_BUS_ADDRESS"
                                         << "unix:path=/run/user/0/bus"
                                         << "refusing to run: the D-Bus session "
                                            "unix:path=/run/user/0/bus lies outside";
}

void TestPrivateSession::leakingSessionIsRefused()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, expected);

    // Here the session variable of this process is kept, so the child is judged against that
    // session; with one variable pointed outside, the rows expect it to refuse with exit code 1
    // instead of starting again.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, value);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--show-session")});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 1);
    // Nothing on standard output shows that the refusal came before showSession ran.
    QCOMPARE(child.readAllStandardOutput(), QByteArray());
    const QString errors = QString::fromUtf8(child.readAllStandardError());
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

int main(int argc, char *argv[])
{
    // Checked before QCoreApplication and qExec, so the child only prints its environment and
    // returns; any other argument list runs the tests.
    if (argc == 2 && qstrcmp(argv[1], "--show-session") == 0)
        return showSession();
    QCoreApplication app(argc, argv);
    TestPrivateSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_privatesession.moc"
