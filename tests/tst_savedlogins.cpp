/*
 * Tests saving, reading and clearing logins, where a host's text goes to the group "logins" of a
 * settings file and its password to the desktop's secret store, checked here with secret-tool.
 * Most tests drive a MainWindow in this process through Form, with ConnectionRecorder answering
 * the Connect that picking a host with a password starts, while init and cleanup empty store and
 * settings. Tests that need a store in another state or an unwritable folder use ChildSandbox,
 * which runs this executable with "--child" under the session script; runChild applies the steps
 * and prints what the window showed, which ChildSandbox::run parses into a ChildRun.
 */
#include "mainwindow.h"
#include "modaldialogs.h"
#include "savedlogins.h"
#include "secretstore.h"

#include <QApplication>
#include <QComboBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTextStream>

#include <algorithm>
#include <memory>

namespace {

// The service attribute under which every test entry is stored, searched and cleared with
// secret-tool.
const QString Service = QStringLiteral("Tidelock");
// The session script named at build time; ChildSandbox::run passes it a store state, then this
// executable and its arguments.
const QString SessionScript = QStringLiteral(SECRET_STORE_SESSION);
using Entries = QMap<QString, QString>;

// The widgets that the saved logins use, found by their object names.
struct Form
{
    // The widgets are looked up once, when the Form is made; the pointers belong to the window and
    // are valid only while it lives.
    explicit Form(MainWindow *window)
        : hostBox(window->findChild<QComboBox *>(QStringLiteral("ipLineEdit")))
        , password(window->findChild<QLineEdit *>(QStringLiteral("clientPasswordLineEdit")))
        , save(window->findChild<QPushButton *>(QStringLiteral("saveLoginButton")))
        , clear(window->findChild<QPushButton *>(QStringLiteral("clearLoginsButton")))
        , log(window->findChild<QTextEdit *>(QStringLiteral("logTextEdit")))
    { }

    QStringList items() const
    {
        QStringList texts;
        for (int i = 0; i < hostBox->count(); ++i)
            texts << hostBox->itemText(i);
        return texts;
    }

    QStringList logLines() const
    {
        const QString text = log->toPlainText();
        // An empty log gives an empty list, where split alone would give one empty line.
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    // A window must not go while a Connect is under way: wait for its reply to be shown.
    int listingsShown() const
    {
        return logLines().count(QStringLiteral("Remote file list loaded."));
    }

    // Returns every box that the save opened.
    QList<SeenDialog> saveLogin(const QString &host, const QString &text)
    {
        // Made before the click so that it sees every box the save opens.
        ModalDialogs dialogs;
        hostBox->setCurrentText(host);
        password->setText(text);
        save->click();
        return dialogs.seen();
    }

    QComboBox *hostBox;
    QLineEdit *password;
    QPushButton *save;
    QPushButton *clear;
    QTextEdit *log;
};

// The group "logins" of a settings file, as Qt's own reader sees it.
Entries settingsEntries(const QString &file)
{
    // Read through QSettings, so the file's escapes are undone; childKeys lists only direct keys,
    // so a host that the file holds as a subgroup is missing here.
    QSettings settings(file, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("logins"));
    Entries entries;
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys)
        entries[key] = settings.value(key).toString();
    return entries;
}

// Also the keys that the settings filed in groups below "logins".
QStringList loginKeysAtAnyDepth(const QString &file)
{
    QSettings settings(file, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("logins"));
    return settings.allKeys();
}

QString settingsFile()
{
    // The file QSettings picks for the window's organization and application names, below the
    // XDG_CONFIG_HOME that main set before any test ran.
    return QSettings(QStringLiteral("Quillbay"), QStringLiteral("LoginStorage")).fileName();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Makes the parent folders first, as the file is one that an earlier run would have left.
    // QVERIFY and QCOMPARE here return from this helper only; the calling test goes on.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The keyring of the test session, as secret-tool sees it.
QProcess *secretTool(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    // The caller owns the returned process. Closing standard input after the write lets "store"
    // read the secret to its end; the wait is bounded at 10 seconds and its result is not checked,
    // so callers judge by exit code or output.
    auto *tool = new QProcess;
    tool->start(QStringLiteral("secret-tool"), arguments);
    tool->write(input);
    tool->closeWriteChannel();
    tool->waitForFinished(10000);
    return tool;
}

QStringList keyringHosts()
{
    // With --all, the attributes of each match come on standard error, one "attribute.user = HOST"
    // line each, which is why standard error is read; sorting makes the store's order irrelevant.
    std::unique_ptr<QProcess> tool(secretTool(
        {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), Service}));
    QStringList hosts;
    const QString prefix = QStringLiteral("attribute.user = ");
    const QStringList lines = QString::fromUtf8(tool->readAllStandardError()).split('\n');
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            hosts << line.mid(prefix.size());
    }
    hosts.sort();
    return hosts;
}

QString keyringPassword(const QString &host)
{
    std::unique_ptr<QProcess> tool(secretTool({QStringLiteral("lookup"), QStringLiteral("server"),
        Service, QStringLiteral("user"), host}));
    // The secret comes on standard output as stored, with no line end; no match gives an empty
    // text.
    return QString::fromUtf8(tool->readAllStandardOutput());
}

// Files an entry the way QtKeychain does, for a store that another run left behind.
void writeKeyring(const QString &host, const QString &password)
{
    // The attributes server, user and type match a saved entry, so lookups by server and user find
    // it; the secret goes in on standard input, not as an argument.
    std::unique_ptr<QProcess> tool(
        secretTool({QStringLiteral("store"), QStringLiteral("--label=") + Service,
                       QStringLiteral("server"), Service, QStringLiteral("user"), host,
                       QStringLiteral("type"), QStringLiteral("plaintext")},
            password.toUtf8()));
    QCOMPARE(tool->exitCode(), 0);
}

void clearKeyring()
{
    // Removes every entry with this service attribute; the process is deleted as soon as its
    // bounded wait returns.
    delete secretTool({QStringLiteral("clear"), QStringLiteral("server"), Service});
}

// Every file below the roots that holds the needle, leaving out the keyring's own folders.
QStringList filesHolding(
    const QByteArray &needle, const QStringList &roots, const QStringList &keyringFolders)
{
    // Hidden and system files are read too, each whole; a path counts as inside a keyring folder
    // only below "folder/", so a sibling folder with the same beginning is still searched.
    QStringList holding;
    for (const QString &root : roots) {
        QDirIterator files(
            root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const bool inKeyring = std::any_of(keyringFolders.begin(), keyringFolders.end(),
                [&path](const QString &folder) { return path.startsWith(folder + '/'); });
            if (!inKeyring && fileBytes(path).contains(needle))
                holding << path;
        }
    }
    return holding;
}

QString listingRequest(const QString &password)
{
    // The request the window sends for the root folder, as ConnectionRecorder records it, such as
    // "LIST|pw|/".
    return QStringLiteral("LIST|") + password + QStringLiteral("|/");
}

} // namespace

Q_DECLARE_METATYPE(ModalDialogs::Answer)

// Stands in for a share server on every loopback address: records each request and answers it
// with an empty listing. Tests name loopback hosts only, so no password leaves the machine.
class ConnectionRecorder : public QObject
{
    Q_OBJECT

public:
    // QHostAddress::Any covers every loopback address; port 0, used by runChild, lets the system
    // pick a free port.
    bool listen(quint16 port = 12345) { return m_server.listen(QHostAddress::Any, port); }
    quint16 port() const { return m_server.serverPort(); }
    QStringList requests;

    ConnectionRecorder()
    {
        // Takes every pending connection, since one signal may stand for several.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

private:
    void serve(QTcpSocket *socket)
    {
        // The socket deletes itself once it is disconnected, by the peer or by disconnectFromHost;
        // the server keeps no pointer to it.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // Bytes may come in pieces, so they gather in a property of the socket until the text
            // ends with "|/", the end of a request for the root folder; only then is it recorded
            // and answered.
            socket->setProperty(
                "request", socket->property("request").toByteArray() + socket->readAll());
            const QByteArray request = socket->property("request").toByteArray();
            if (!request.endsWith("|/"))
                return;
            requests << QString::fromUtf8(request);
            // An empty listing, then the connection is closed, which ends the window's exchange.
            socket->write("[]");
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
};

// What a window in a child process showed: its boxes, log lines, host list and password field,
// and what the keyring held afterwards.
struct ChildRun
{
    // Stays -1 when the child crashed or was killed after the time limit.
    int exitCode = -1;
    QList<QStringList> dialogs; // title, text
    QStringList log;
    QStringList items;
    QString passwordField;
    QStringList stored;
    QStringList storeErrors;
    QStringList clearBounds; // how long a Clear took, in secret-store bounds
    QStringList requests; // what the window sent to the child's stand-in server
    QString errorOutput;
};

// A child process with a home, configuration and data folder of its own, run against a secret
// store in the state that secret-store-session.sh gives it.
class ChildSandbox
{
public:
    // m_dir is declared before m_config, so the temporary folder exists when path builds the
    // configuration path in the initialiser list.
    ChildSandbox()
        : m_config(path("config"))
    {
        for (const char *folder : {"home", "config", "runtime"})
            QDir().mkpath(path(folder));
        // Owner-only access, as the XDG base directory rules require of a runtime folder.
        QFile::setPermissions(path("runtime"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    QString config() const { return m_config; }
    void setConfig(const QString &folder) { m_config = folder; }
    // Where QSettings puts the file below the configuration folder; it follows setConfig, so a
    // test that moves the folder reads the moved path.
    QString settingsFile() const
    {
        return m_config + QStringLiteral("/Quillbay/LoginStorage.conf");
    }
    QString keyringFolder() const
    {
        return path("home") + QStringLiteral("/.local/share/keyrings");
    }
    QStringList plainFilesHolding(const QString &password) const
    {
        // Searches home and configuration but not the keyring folder, where the password is
        // expected to lie.
        return filesHolding(password.toUtf8(), {path("home"), m_config}, {keyringFolder()});
    }

    // With readOnlyConfig, the configuration folder is mounted read-only for the child.
    ChildRun run(const QString &state, const QStringList &steps, bool readOnlyConfig = false)
    {
        QStringList command = {SessionScript, state, QCoreApplication::applicationFilePath(),
            QStringLiteral("--child")};
        command += steps;
        if (readOnlyConfig) {
            // For a read-only run the command becomes unshare -m sh -c SCRIPT CONFIG followed by
            // the session command: in the new mount namespace the shell binds the configuration
            // folder onto itself, remounts that bind read-only and execs the rest, with $0 the
            // folder and "$@" the session command. Only the child sees the folder read-only.
            command = QStringList {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount --bind \"$0\" \"$0\" && "
                                         "mount -o remount,bind,ro \"$0\" && exec \"$@\""),
                          m_config}
                + command;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Home, configuration, data and runtime folders all point into the sandbox, so the child's
        // settings and keyring files land there; the rest of the environment is this process's.
        environment.insert(QStringLiteral("HOME"), path("home"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config);
        environment.insert(
            QStringLiteral("XDG_DATA_HOME"), path("home") + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        // takeFirst removes the script from the argument list in the plain case; in the read-only
        // case the whole list is unshare's arguments.
        const QString program = readOnlyConfig ? QStringLiteral("unshare") : command.takeFirst();
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(program, command);
        ChildRun run;
        // On timeout the child is killed and waited for, and the run returns with exit code -1 and
        // that text as its only output.
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
            run.errorOutput = QStringLiteral("the child did not end within a minute");
            return run;
        }
        run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        run.errorOutput = QString::fromUtf8(child.readAllStandardError());
        const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
        for (const QString &line : lines) {
            // Each line's kind is the text before its first tab; a dialog's rest splits again into
            // title and text, and lines of no known kind, such as the empty last one, are dropped.
            const QString kind = line.section('\t', 0, 0);
            const QString rest = line.section('\t', 1);
            if (kind == QLatin1String("dialog"))
                run.dialogs << rest.split('\t');
            else if (kind == QLatin1String("log"))
                run.log << rest;
            else if (kind == QLatin1String("item"))
                run.items << rest;
            else if (kind == QLatin1String("password"))
                run.passwordField = rest;
            else if (kind == QLatin1String("stored"))
                run.stored << rest;
            else if (kind == QLatin1String("store-error"))
                run.storeErrors << rest;
            else if (kind == QLatin1String("clear-bounds"))
                run.clearBounds << rest;
            else if (kind == QLatin1String("request"))
                run.requests << rest;
        }
        return run;
    }

private:
    QTemporaryDir m_dir;
    QString m_config;
};

class TestSavedLogins : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void saveAndLookUpAcrossWindows();
    void savedPasswordIsInNoPlainFile();
    void unsavableLoginSavesNothing_data();
    void unsavableLoginSavesNothing();
    void savingTwiceKeepsOneEntryWithTheSecondPassword();
    void hostsDifferingByBlankOrCaseAreSeparate_data();
    void hostsDifferingByBlankOrCaseAreSeparate();
    void startupListsHostsInPlainTextOrder();
    void startupConnect_data();
    void startupConnect();
    void inlineCompletionConnects();
    void clearLogins_data();
    void clearLogins();
    void clearTellsOfHostsTheSettingsChanged_data();
    void clearTellsOfHostsTheSettingsChanged();
    void plainFormPassword_data();
    void plainFormPassword();

    void unavailableStoreSavesNothing_data();
    void unavailableStoreSavesNothing();
    void refusedSaveKeepsAPlainFormPassword();
    void unreachableStoreIsToldInTheLog_data();
    void unreachableStoreIsToldInTheLog();
    void hostTextsComeBackAfterARestart_data();
    void hostTextsComeBackAfterARestart();
    void settingsThatCannotBeWrittenFailTheSave_data();
    void settingsThatCannotBeWrittenFailTheSave();
    void settingsThatCannotBeWrittenAreToldOnClear();
    void storeThatDoesNotAnswerIsBounded();
    void clearWithAStoreThatDoesNotAnswerIsBoundedAsAWhole();

private:
    // Waits 300 ms so that a Connect under way can arrive, then requires none.
    void expectNoConnection()
    {
        QTest::qWait(300);
        QCOMPARE(m_server.requests, QStringList());
    }

    ConnectionRecorder m_server;
};

void TestSavedLogins::initTestCase()
{
    // The recorder listens on port 12345 by default for the whole test case; a port taken by
    // another program fails here.
    QVERIFY(m_server.listen());
}

void TestSavedLogins::init()
{
    // Every test starts and ends with an empty store, no settings file and no recorded requests.
    clearKeyring();
    QFile::remove(settingsFile());
    m_server.requests.clear();
}

void TestSavedLogins::cleanup()
{
    init();
}

void TestSavedLogins::saveAndLookUpAcrossWindows()
{
    // The non-ASCII letter checks that the password comes back from the store in the same UTF-8
    // form.
    const QString password = QStringLiteral("tide-across-ü7Q");
    {
        MainWindow window;
        Form form(&window);
        QCOMPARE(form.saveLogin(QStringLiteral("127.0.0.2"), password).size(), 0);
        QCOMPARE(form.logLines(), QStringList {QStringLiteral("Saved login for: 127.0.0.2")});
        QCOMPARE(form.items(), QStringList {QStringLiteral("127.0.0.2")});
        // The host is kept as a key with an empty value; the password is in the store alone.
        QCOMPARE(settingsEntries(settingsFile()), (Entries {{"127.0.0.2", ""}}));
        QCOMPARE(keyringPassword(QStringLiteral("127.0.0.2")), password);
    }

    MainWindow window;
    Form form(&window);
    QCOMPARE(form.items(), QStringList {QStringLiteral("127.0.0.2")});
    QCOMPARE(form.hostBox->currentText(), QStringLiteral("127.0.0.1"));
    QCOMPARE(form.password->text(), QString());

    // Picking the host from the list.
    form.hostBox->setCurrentIndex(0);
    QCOMPARE(form.hostBox->currentText(), QStringLiteral("127.0.0.2"));
    QCOMPARE(form.password->text(), password);
    // Picking the host fills the password in and connects with it, which the recorder sees as one
    // root request.
    QTRY_COMPARE(m_server.requests, QStringList {listingRequest(password)});
    QTRY_COMPARE(form.listingsShown(), 1);
}

void TestSavedLogins::savedPasswordIsInNoPlainFile()
{
    const QString password = QStringLiteral("tide-nowhere-4Rk");
    {
        MainWindow window;
        Form form(&window);
        form.saveLogin(QStringLiteral("127.0.0.1"), password);
        form.saveLogin(QStringLiteral("127.0.0.2"), password);
        form.saveLogin(QStringLiteral("127.0.0.2"), password);
    }
    {
        // A start that fills the password in and connects with it.
        MainWindow window;
        QTRY_COMPARE(m_server.requests, QStringList {listingRequest(password)});
        QTRY_COMPARE(Form(&window).listingsShown(), 1);
    }

    // The settings must hold the group and the host but no copy of the password.
    const QByteArray settings = fileBytes(settingsFile());
    QVERIFY(settings.contains("[logins]"));
    QVERIFY(settings.contains("127.0.0.2"));
    QVERIFY(!settings.contains(password.toUtf8()));
    // The keyrings below GenericDataLocation, that is XDG_DATA_HOME, and below the home's default
    // data folder are both left out of the search; every other file under home and configuration
    // must lack the password.
    const QString keyrings = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/keyrings");
    QVERIFY(QDir(keyrings).exists());
    QCOMPARE(
        filesHolding(password.toUtf8(), {QDir::homePath(), qEnvironmentVariable("XDG_CONFIG_HOME")},
            {keyrings, QDir::homePath() + QStringLiteral("/.local/share/keyrings")}),
        QStringList());
}

void TestSavedLogins::unsavableLoginSavesNothing_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("text");
    // An empty host or password is refused before anything is stored.
    const QString empty = QStringLiteral("IP and password cannot be empty.");
    QTest::newRow("empty host") << QString() << QStringLiteral("tide-empty-1") << empty;
    QTest::newRow("empty password") << QStringLiteral("127.0.0.2") << QString() << empty;
    QTest::newRow("both empty") << QString() << QString() << empty;

    // "/" would be read back as a group separator and "\\" is one on other platforms, so such a
    // host could not be found again and is refused with its text quoted.
    const QString unkept = QStringLiteral("Cannot save a login for \"%1\": the settings file "
                                          "cannot keep a host text holding \"/\" or \"\\\" as "
                                          "typed.");
    const QString password = QStringLiteral("tide-unkept-5Hs");
    QTest::newRow("a URL, whose slashes the settings read as groups, is refused")
        << QStringLiteral("http://127.0.0.9") << password << unkept.arg("http://127.0.0.9");
    QTest::newRow("a trailing slash, which the settings drop, is refused")
        << QStringLiteral("127.0.0.9/") << password << unkept.arg("127.0.0.9/");
    QTest::newRow("a backslash, a group separator on other platforms, is refused")
        << QStringLiteral("127.0.0.9\\share") << password << unkept.arg("127.0.0.9\\share");
}

void TestSavedLogins::unsavableLoginSavesNothing()
{
    QFETCH(QString, host);
    QFETCH(QString, password);
    QFETCH(QString, text);
    MainWindow window;
    Form form(&window);

    const QList<SeenDialog> boxes = form.saveLogin(host, password);
    // Exactly one error box, with the window as parent, and nothing in the log, the list, the
    // settings at any depth or the store.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].className, QStringLiteral("QMessageBox"));
    QCOMPARE(boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(boxes[0].text, text);
    QVERIFY(boxes[0].hasParent);
    QCOMPARE(form.logLines(), QStringList());
    QCOMPARE(form.items(), QStringList());
    QCOMPARE(loginKeysAtAnyDepth(settingsFile()), QStringList());
    QCOMPARE(keyringHosts(), QStringList());
}

void TestSavedLogins::savingTwiceKeepsOneEntryWithTheSecondPassword()
{
    const QString host = QStringLiteral("127.0.0.2");
    {
        MainWindow window;
        Form form(&window);
        form.saveLogin(host, QStringLiteral("tide-first-8Lp"));
        form.saveLogin(host, QStringLiteral("tide-second-8Lp"));
        // Within the running window each save adds the host to the list again; after a restart the
        // list comes from the settings and holds it once.
        QCOMPARE(form.items(), (QStringList {host, host}));
        QCOMPARE(form.logLines(), QStringList(2, QStringLiteral("Saved login for: 127.0.0.2")));
    }
    // The second save replaces the store's entry, so one entry holds the second password.
    QCOMPARE(settingsEntries(settingsFile()), (Entries {{host, ""}}));
    QCOMPARE(keyringHosts(), QStringList {host});
    QCOMPARE(keyringPassword(host), QStringLiteral("tide-second-8Lp"));

    MainWindow window;
    Form form(&window);
    QCOMPARE(form.items(), QStringList {host});
    form.hostBox->setCurrentIndex(0);
    QTRY_COMPARE(m_server.requests, QStringList {listingRequest("tide-second-8Lp")});
    QTRY_COMPARE(form.listingsShown(), 1);
}

void TestSavedLogins::hostsDifferingByBlankOrCaseAreSeparate_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // Hosts are compared as typed, with no trimming or case folding, so each text has its own
    // settings key and store entry.
    QTest::newRow("a leading blank makes another host")
        << QStringLiteral("127.0.0.2") << QStringLiteral(" 127.0.0.2");
    QTest::newRow("case makes another host")
        << QStringLiteral("localhost") << QStringLiteral("LocalHost");
}

void TestSavedLogins::hostsDifferingByBlankOrCaseAreSeparate()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    {
        MainWindow window;
        Form form(&window);
        form.saveLogin(first, QStringLiteral("tide-first-3Vb"));
        form.saveLogin(second, QStringLiteral("tide-second-3Vb"));
    }
    QCOMPARE(settingsEntries(settingsFile()), (Entries {{first, ""}, {second, ""}}));
    QCOMPARE(keyringPassword(first), QStringLiteral("tide-first-3Vb"));
    QCOMPARE(keyringPassword(second), QStringLiteral("tide-second-3Vb"));

    MainWindow window;
    Form form(&window);
    QCOMPARE(form.items().size(), 2);
    // Setting the text fills that host's password in and starts a Connect each time.
    form.hostBox->setCurrentText(second);
    QCOMPARE(form.password->text(), QStringLiteral("tide-second-3Vb"));
    form.hostBox->setCurrentText(first);
    QCOMPARE(form.password->text(), QStringLiteral("tide-first-3Vb"));
    QTRY_VERIFY(m_server.requests.contains(listingRequest("tide-first-3Vb")));
    // The second Connect ends the first where it still runs: only the last one must be shown.
    QTRY_VERIFY(form.listingsShown() >= 1 && window.findChildren<QTcpSocket *>().isEmpty());
}

void TestSavedLogins::startupListsHostsInPlainTextOrder()
{
    {
        MainWindow window;
        Form form(&window);
        for (const char *host : {"alpha", "Zeta", "127.0.0.5", "127.0.0.12"})
            form.saveLogin(QLatin1String(host), QStringLiteral("tide-order-5Tn"));
    }
    MainWindow window;
    Form form(&window);
    QCOMPARE(form.items(), (QStringList {"127.0.0.12", "127.0.0.5", "Zeta", "alpha"}));
    QCOMPARE(form.hostBox->currentText(), QStringLiteral("127.0.0.1"));
    QCOMPARE(form.password->text(), QString());
    expectNoConnection();
}

void TestSavedLogins::startupConnect_data()
{
    QTest::addColumn<QStringList>("saved");
    QTest::addColumn<Entries>("written");
    QTest::addColumn<QString>("expected");
    const QString saved = QStringLiteral("tide-start-9Wd");
    QTest::newRow("no saved logins: no connect") << QStringList() << Entries() << QString();
    QTest::newRow("a login under exactly 127.0.0.1 connects")
        << QStringList {"127.0.0.5", "127.0.0.1"} << Entries() << saved;
    QTest::newRow("logins under other hosts only: no connect")
        << QStringList {"localhost", "127.0.0.2"} << Entries() << QString();
    QTest::newRow("127.0.0.1 with a trailing blank: no connect")
        << QStringList {"127.0.0.1 "} << Entries() << QString();
    // A key with an empty value and no store entry gives no password.
    QTest::newRow("a key 127.0.0.1 without a password: no connect")
        << QStringList() << Entries {{"127.0.0.1", ""}} << QString();
    QTest::newRow("a plain-form password under 127.0.0.1 connects")
        << QStringList() << Entries {{"127.0.0.1", "tide-plain-9Wd"}}
        << QStringLiteral("tide-plain-9Wd");
}

void TestSavedLogins::startupConnect()
{
    QFETCH(QStringList, saved);
    QFETCH(Entries, written);
    QFETCH(QString, expected);
    {
        MainWindow window;
        Form form(&window);
        for (const QString &host : saved)
            form.saveLogin(host, QStringLiteral("tide-start-9Wd"));
    }
    {
        QSettings settings(QStringLiteral("Quillbay"), QStringLiteral("LoginStorage"));
        // Written directly through QSettings after the saving windows are gone; the end of the
        // block writes the settings out before the window below reads them.
        for (auto entry = written.cbegin(); entry != written.cend(); ++entry)
            settings.setValue(QStringLiteral("logins/") + entry.key(), entry.value());
    }
    // Drops the requests of the windows that saved, so only start-up's Connect is counted.
    m_server.requests.clear();

    // Never shown: a Connect that arrives comes from the constructor.
    MainWindow window;
    Form form(&window);
    QCOMPARE(form.hostBox->currentText(), QStringLiteral("127.0.0.1"));
    // The echo mode stays Password whether or not a password was filled in.
    QCOMPARE(form.password->echoMode(), QLineEdit::Password);
    QCOMPARE(form.password->text(), expected);
    if (expected.isEmpty()) {
        expectNoConnection();
        return;
    }
    QTRY_COMPARE(m_server.requests, QStringList {listingRequest(expected)});
    QTRY_COMPARE(form.listingsShown(), 1);
    // A further wait shows that start-up connects once, not again.
    QTest::qWait(200);
    QCOMPARE(m_server.requests.size(), 1);
    QVERIFY(!window.isVisible());
}

void TestSavedLogins::inlineCompletionConnects()
{
    {
        MainWindow window;
        Form form(&window);
        form.saveLogin(QStringLiteral("127.0.0.5"), QStringLiteral("tide-other-2Hc"));
        form.saveLogin(QStringLiteral("localhost"), QStringLiteral("tide-inline-2Hc"));
    }
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Form form(&window);
    // The keys go to the combo box's line edit, as a user's typing would, which is why the window
    // is shown first.
    QLineEdit *edit = form.hostBox->lineEdit();
    edit->setFocus();
    edit->selectAll();
    // Selecting all and pressing Backspace empties the text, so the next key starts a fresh
    // completion.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(form.hostBox->currentText(), QString());

    QTest::keyClick(edit, Qt::Key_L);
    QCOMPARE(form.hostBox->currentText(), QStringLiteral("localhost"));
    // Typing "l" completes to "localhost" inline with the completed rest selected; the completion
    // counts as picking that host, so its password is filled in and a Connect follows.
    QCOMPARE(edit->selectedText(), QStringLiteral("ocalhost"));
    QCOMPARE(form.password->text(), QStringLiteral("tide-inline-2Hc"));
    QTRY_COMPARE(m_server.requests, QStringList {listingRequest("tide-inline-2Hc")});
    QTRY_COMPARE(form.listingsShown(), 1);
}

void TestSavedLogins::clearLogins_data()
{
    QTest::addColumn<ModalDialogs::Answer>("answer");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("Yes forgets every login") << ModalDialogs::press(QMessageBox::Yes) << true;
    QTest::newRow("No keeps them") << ModalDialogs::press(QMessageBox::No) << false;
    QTest::newRow("closing the box keeps them") << ModalDialogs::reject() << false;
}

void TestSavedLogins::clearLogins()
{
    QFETCH(ModalDialogs::Answer, answer);
    QFETCH(bool, cleared);
    const QStringList hosts = {"127.0.0.2", "localhost"};
    MainWindow window;
    Form form(&window);
    for (const QString &host : hosts)
        form.saveLogin(host, QStringLiteral("tide-clear-6Md"));
    // A password typed by hand, which a Clear must leave in the field whatever the answer.
    form.password->setText(QStringLiteral("typed-by-hand"));
    const QStringList logBefore = form.logLines();

    ModalDialogs dialogs;
    // The answer is set before the click, since the question box is modal.
    dialogs.answerNext(answer);
    form.clear->click();
    QCOMPARE(dialogs.seen().size(), 1);
    QCOMPARE(dialogs.seen()[0].title, QStringLiteral("Clear Saved Logins"));
    QCOMPARE(dialogs.seen()[0].text,
        QStringLiteral("Are you sure you want to delete all saved logins?"));
    QVERIFY(dialogs.seen()[0].hasParent);
    QCOMPARE(form.password->text(), QStringLiteral("typed-by-hand"));

    if (!cleared) {
        QCOMPARE(form.logLines(), logBefore);
        QCOMPARE(form.items(), hosts);
        // QMap keys come sorted, which matches the order of hosts.
        QCOMPARE(settingsEntries(settingsFile()).keys(), hosts);
        QCOMPARE(keyringHosts(), hosts);
        return;
    }
    QCOMPARE(
        form.logLines(), logBefore + QStringList {QStringLiteral("All saved logins cleared.")});
    QCOMPARE(form.items(), QStringList());
    QCOMPARE(settingsEntries(settingsFile()), Entries());
    QCOMPARE(keyringHosts(), QStringList());

    // After a Clear the host no longer fills a password in: the typed one stays and nothing
    // connects.
    form.hostBox->setCurrentText(QStringLiteral("127.0.0.2"));
    QCOMPARE(form.password->text(), QStringLiteral("typed-by-hand"));
    expectNoConnection();
}

void TestSavedLogins::clearTellsOfHostsTheSettingsChanged_data()
{
    QTest::addColumn<QByteArray>("settings"); // as an earlier run left them
    QTest::addColumn<QString>("host"); // as it was saved
    QTest::addColumn<QString>("read"); // as the settings give it back
    QTest::addColumn<QStringList>("keyringLeft");

    QTest::newRow("a URL, filed as a group: its password cannot be found")
        << QByteArray("[logins]\nhttp%3A\\127.0.0.9=\n127.0.0.2=\n")
        << QStringLiteral("http://127.0.0.9") << QStringLiteral("http:/127.0.0.9")
        << QStringList {"http://127.0.0.9"};
    // Tried as it reads, which is also how it may have been saved: still no certainty.
    QTest::newRow("a host with one slash inside: its password is tried as it reads")
        << QByteArray("[logins]\n127.0.0.9\\a=\n127.0.0.2=\n") << QStringLiteral("127.0.0.9/a")
        << QStringLiteral("127.0.0.9/a") << QStringList();
}

// An earlier run saved a host whose text the settings changed: Clear cannot be sure that its
// password is gone, and says so instead of "All saved logins cleared.".
void TestSavedLogins::clearTellsOfHostsTheSettingsChanged()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, host);
    QFETCH(QString, read);
    QFETCH(QStringList, keyringLeft);
    writeFile(settingsFile(), settings);
    // The store holds the changed host's password and the listed host's, as an earlier run would
    // have left them.
    writeKeyring(host, QStringLiteral("tide-changed-3Dq"));
    writeKeyring(QStringLiteral("127.0.0.2"), QStringLiteral("tide-listed-3Dq"));
    MainWindow window;
    Form form(&window);
    // The host held as a subgroup is not listed; only the direct key is.
    QCOMPARE(form.items(), QStringList {"127.0.0.2"});

    ModalDialogs dialogs;
    dialogs.answerNext(ModalDialogs::press(QMessageBox::Yes));
    form.clear->click();

    // The warning takes the place of "All saved logins cleared.": it is the only log line.
    QCOMPARE(form.logLines(),
        QStringList {QStringLiteral("Cannot remove the saved password of ") + read
            + QStringLiteral(": the settings file changed this host text when it was saved, so "
                             "its password may stay in the secret store.")});
    QCOMPARE(form.items(), QStringList());
    // Every key goes, including the one held as a subgroup.
    QCOMPARE(loginKeysAtAnyDepth(settingsFile()), QStringList());
    QCOMPARE(keyringHosts(), keyringLeft);
}

void TestSavedLogins::plainFormPassword_data()
{
    QTest::addColumn<QString>("inKeyring");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a plain-form password is used as it stands")
        << QString() << QStringLiteral("tide-plain-1Jz");
    QTest::newRow("an entry of the secret store wins over the plain form")
        << QStringLiteral("tide-store-1Jz") << QStringLiteral("tide-store-1Jz");
}

void TestSavedLogins::plainFormPassword()
{
    QFETCH(QString, inKeyring);
    QFETCH(QString, expected);
    const QString host = QStringLiteral("127.0.0.3");
    // The password stands in the settings file as the host's value, in the plain form.
    writeFile(settingsFile(), "[logins]\n127.0.0.3=tide-plain-1Jz\n");
    if (!inKeyring.isEmpty())
        writeKeyring(host, inKeyring);

    MainWindow window;
    Form form(&window);
    QCOMPARE(form.items(), QStringList {host});
    form.hostBox->setCurrentIndex(0);
    QCOMPARE(form.password->text(), expected);
    QTRY_COMPARE(m_server.requests, QStringList {listingRequest(expected)});
    QTRY_COMPARE(form.listingsShown(), 1);

    // Saving it again moves the password into the secret store.
    QCOMPARE(form.saveLogin(host, expected).size(), 0);
    // After the new save the value is empty and the plain text is gone from the file.
    QCOMPARE(settingsEntries(settingsFile()), (Entries {{host, ""}}));
    QVERIFY(!fileBytes(settingsFile()).contains("tide-plain-1Jz"));
    QCOMPARE(keyringPassword(host), expected);
}

// The stores that cannot be reached at all, and what each says.
static void addUnreachableStoreRows()
{
    // Shared by two data functions; each state is passed to the session script, and storeText is
    // the error the store gives in that state.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("storeText");
    QTest::newRow("no D-Bus session") << QStringLiteral(
        "no-bus") << QStringLiteral("Cannot autolaunch D-Bus without X11 $DISPLAY");
    QTest::newRow("a bus without a secret service")
        << QStringLiteral("no-service")
        << QStringLiteral(
               "The name org.freedesktop.secrets was not provided by any .service files");
}

void TestSavedLogins::unavailableStoreSavesNothing_data()
{
    addUnreachableStoreRows();
    QTest::newRow("a locked keyring and no display to ask for its password") << QStringLiteral(
        "locked") << QStringLiteral("Cannot create an item in a locked collection");
}

void TestSavedLogins::unavailableStoreSavesNothing()
{
    QFETCH(QString, state);
    QFETCH(QString, storeText);
    const QString password = QStringLiteral("tide-refused-7Gx");
    ChildSandbox child;
    // The child sets host and password and presses Save; with the store refusing, nothing of the
    // login may stay anywhere.
    const ChildRun run = child.run(state,
        {QStringLiteral("host=127.0.0.2"), QStringLiteral("password=") + password,
            QStringLiteral("save")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    // One error box, with the store's text after a fixed beginning.
    QCOMPARE(run.dialogs,
        (QList<QStringList> {{"Error", QStringLiteral("Cannot save the password: ") + storeText}}));
    QCOMPARE(run.log, QStringList());
    QCOMPARE(run.items, QStringList());
    QCOMPARE(settingsEntries(child.settingsFile()), Entries());
    QCOMPARE(run.stored, QStringList());
    QCOMPARE(child.plainFilesHolding(password), QStringList());
}

void TestSavedLogins::refusedSaveKeepsAPlainFormPassword()
{
    ChildSandbox child;
    // An earlier run left a plain-form password for this host.
    writeFile(child.settingsFile(), "[logins]\n127.0.0.7=tide-plain-4Lm\n");
    const ChildRun run = child.run(QStringLiteral("locked"),
        {QStringLiteral("host=127.0.0.7"), QStringLiteral("password=tide-new-4Lm"),
            QStringLiteral("save")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    QCOMPARE(run.dialogs,
        (QList<QStringList> {
            {"Error", "Cannot save the password: Cannot create an item in a locked collection"}}));
    QCOMPARE(run.stored, QStringList());
    // Setting the host still fills the plain-form password in and connects with it; the refused
    // save leaves that value in the settings rather than emptying it.
    QCOMPARE(run.requests, QStringList {listingRequest("tide-plain-4Lm")});
    QCOMPARE(settingsEntries(child.settingsFile()), (Entries {{"127.0.0.7", "tide-plain-4Lm"}}));
}

void TestSavedLogins::unreachableStoreIsToldInTheLog_data()
{
    addUnreachableStoreRows();
}

void TestSavedLogins::unreachableStoreIsToldInTheLog()
{
    QFETCH(QString, state);
    QFETCH(QString, storeText);
    ChildSandbox child;
    writeFile(child.settingsFile(), "[logins]\n127.0.0.1=\n127.0.0.7=tide-plain-5Qe\n");

    // Start-up looks 127.0.0.1 up; typed texts that are not listed never reach the store.
    const ChildRun run = child.run(state,
        {QStringLiteral("type=0.9"), QStringLiteral("host=127.0.0.7"), QStringLiteral("clear")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    const QString read = QStringLiteral("Cannot read the saved password: ") + storeText;
    QCOMPARE(run.log,
        (QStringList {read, read,
            QStringLiteral("Cannot remove the saved password of 127.0.0.1: ") + storeText,
            QStringLiteral("Cannot remove the saved password of 127.0.0.7: ") + storeText}));
    QCOMPARE(run.passwordField, QString());
    QCOMPARE(run.requests, QStringList());
    QCOMPARE(run.dialogs.size(), 1); // the Clear question
    QCOMPARE(run.items, QStringList());
    // Both stay listed for a later Clear, and the plain-form password is gone.
    QCOMPARE(
        settingsEntries(child.settingsFile()), (Entries {{"127.0.0.7", ""}, {"127.0.0.1", ""}}));
    QCOMPARE(child.plainFilesHolding(QStringLiteral("tide-plain-5Qe")), QStringList());
}

void TestSavedLogins::hostTextsComeBackAfterARestart_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("an IPv6 address, whose colons the file escapes") << QStringLiteral("::1");
    QTest::newRow("a zone index, whose percent sign the file escapes") << QStringLiteral("::1%lo");
    QTest::newRow("a blank on either side, which the file escapes")
        << QStringLiteral(" 127.0.0.2 ");
}

// Each run of the window is a process of its own, so the second one reads the file anew.
void TestSavedLogins::hostTextsComeBackAfterARestart()
{
    QFETCH(QString, host);
    const QString password = QStringLiteral("tide-restart-6Tc");
    ChildSandbox child;
    // The first child saves into an unlocked store; the second, a process of its own, only sets
    // the host.
    const ChildRun first = child.run(QStringLiteral("unlocked"),
        {QStringLiteral("host=") + host, QStringLiteral("password=") + password,
            QStringLiteral("save")});
    QVERIFY2(first.exitCode == 0, qPrintable(first.errorOutput));
    QCOMPARE(first.log, QStringList {QStringLiteral("Saved login for: ") + host});
    QCOMPARE(first.stored, QStringList {host});

    const ChildRun later = child.run(QStringLiteral("unlocked"), {QStringLiteral("host=") + host});
    QVERIFY2(later.exitCode == 0, qPrintable(later.errorOutput));
    QCOMPARE(later.items, QStringList {host});
    // Filled in from the secret store, so the host text came back exactly as it was saved.
    QCOMPARE(later.passwordField, password);
}

// How a row makes the settings file unwritable for the child.
enum class Unwritable { ConfigIsAFile, SettingsIsAFolder, ReadOnlyConfig };
// Lets the enum serve as a QTest column.
Q_DECLARE_METATYPE(Unwritable)

void TestSavedLogins::settingsThatCannotBeWrittenFailTheSave_data()
{
    QTest::addColumn<Unwritable>("unwritable");
    QTest::addColumn<QString>("earlier");
    QTest::newRow("a configuration folder that is a file: nothing stored")
        << Unwritable::ConfigIsAFile << QString();
    QTest::newRow("a settings file that is a folder: nothing stored")
        << Unwritable::SettingsIsAFolder << QString();
    QTest::newRow("a read-only settings file: a host saved before keeps its password")
        << Unwritable::ReadOnlyConfig << QStringLiteral("tide-earlier-2Ny");
}

void TestSavedLogins::settingsThatCannotBeWrittenFailTheSave()
{
    QFETCH(Unwritable, unwritable);
    QFETCH(QString, earlier);
    const QString host = QStringLiteral("127.0.0.7");
    const QString password = QStringLiteral("tide-unwritable-2Ny");
    ChildSandbox child;
    const bool readOnly = unwritable == Unwritable::ReadOnlyConfig;
    // Tried once with a command that does nothing: a failure means this process may not make a
    // mount namespace, so the read-only row cannot run.
    if (readOnly && QProcess::execute(QStringLiteral("unshare"), {"-m", "true"}) != 0)
        QSKIP("needs a mount namespace of its own for a read-only folder (root ignores modes)");
    if (unwritable == Unwritable::ConfigIsAFile) {
        // The configuration folder is placed below a regular file, so no folder can be made there.
        writeFile(child.path("not-a-folder"), "a regular file\n");
        child.setConfig(child.path("not-a-folder") + QStringLiteral("/config"));
    } else if (unwritable == Unwritable::SettingsIsAFolder) {
        // A folder takes the settings file's path, so the file can be neither made nor replaced.
        QVERIFY(QDir().mkpath(child.settingsFile()));
    }
    const QStringList saveSteps = {QStringLiteral("host=") + host,
        QStringLiteral("password=") + password, QStringLiteral("save")};
    // The earlier save runs with a writable folder; only the later run asks for a read-only one.
    if (!earlier.isEmpty()) {
        const ChildRun first = child.run(QStringLiteral("unlocked"),
            {QStringLiteral("host=") + host, QStringLiteral("password=") + earlier,
                QStringLiteral("save")});
        QCOMPARE(first.stored, QStringList {host});
    }
    // The settings as they stand, which the refused save must leave unchanged.
    const Entries before = settingsEntries(child.settingsFile());

    const ChildRun run = child.run(QStringLiteral("unlocked"), saveSteps, readOnly);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    // Exactly one error box, naming the settings file.
    QCOMPARE(run.dialogs,
        (QList<QStringList> {{QStringLiteral("Error"),
            QStringLiteral("Cannot write the settings file %1.").arg(child.settingsFile())}}));
    // Picking a host saved before connects, which the log tells; the save logs nothing.
    QCOMPARE(run.log.filter(QStringLiteral("Saved login")), QStringList());
    // With an earlier save the host stays listed, its store entry stays, and setting its text
    // connects with the earlier password.
    QCOMPARE(run.items, earlier.isEmpty() ? QStringList() : QStringList {host});
    QCOMPARE(run.stored, earlier.isEmpty() ? QStringList() : QStringList {host});
    QCOMPARE(
        run.requests, earlier.isEmpty() ? QStringList() : QStringList {listingRequest(earlier)});
    QCOMPARE(settingsEntries(child.settingsFile()), before);
    QCOMPARE(child.plainFilesHolding(password), QStringList());
    if (earlier.isEmpty())
        return;
    // A later start still fills in the password saved before.
    const ChildRun later = child.run(QStringLiteral("unlocked"), {QStringLiteral("host=") + host});
    // The refused save left the earlier store entry in place, so a later start fills it in.
    QCOMPARE(later.passwordField, earlier);
    QCOMPARE(later.requests, QStringList {listingRequest(earlier)});
}

void TestSavedLogins::settingsThatCannotBeWrittenAreToldOnClear()
{
    if (QProcess::execute(QStringLiteral("unshare"), {"-m", "true"}) != 0)
        QSKIP("needs a mount namespace of its own for a read-only folder (root ignores modes)");
    ChildSandbox child;
    writeFile(child.settingsFile(), "[logins]\n127.0.0.7=\n");

    // Clear runs against a read-only configuration folder.
    const ChildRun run = child.run(QStringLiteral("unlocked"), {QStringLiteral("clear")}, true);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    QCOMPARE(run.log,
        QStringList {QStringLiteral("Cannot clear the saved logins: Cannot write the settings "
                                    "file %1.")
                         .arg(child.settingsFile())});
    // The list is emptied in the window even though the file keeps its entry.
    QCOMPARE(run.items, QStringList());
    QCOMPARE(settingsEntries(child.settingsFile()), (Entries {{"127.0.0.7", ""}}));
}

void TestSavedLogins::storeThatDoesNotAnswerIsBounded()
{
    ChildSandbox child;
    // The "silent" state gives a store that never answers; "bounded-store" tries a save and a
    // lookup, each bounded at 300 ms.
    const ChildRun run = child.run(QStringLiteral("silent"), {QStringLiteral("bounded-store")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    // The lookup waits behind the store's unanswered job, and is bounded all the same.
    QCOMPARE(run.storeErrors,
        QStringList(2, QStringLiteral("The secret store did not answer in time.")));
}

void TestSavedLogins::clearWithAStoreThatDoesNotAnswerIsBoundedAsAWhole()
{
    ChildSandbox child;
    // Three listed hosts, one of them with a plain-form password.
    writeFile(child.settingsFile(), "[logins]\n127.0.0.7=\n127.0.0.8=\n127.0.0.9=tide-plain-8Wc\n");
    const ChildRun run = child.run(QStringLiteral("silent"), {QStringLiteral("bounded-clear")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    // Every host is named, each stays listed for a later Clear, and the plain form is gone.
    const QString late = QStringLiteral(": The secret store did not answer in time.");
    QCOMPARE(run.storeErrors,
        (QStringList {"127.0.0.7" + late, "127.0.0.8" + late, "127.0.0.9" + late}));
    QCOMPARE(settingsEntries(child.settingsFile()),
        (Entries {{"127.0.0.7", ""}, {"127.0.0.8", ""}, {"127.0.0.9", ""}}));
    // One bound for the three, where a bound each would take three; the limit leaves a whole
    // bound to spare.
    QCOMPARE(run.clearBounds.size(), 1);
    // Each clear-bounds value is the elapsed time divided by the bound: 1300 ms with a bound of
    // 1000 ms prints 1.3, where one bound per host would print at least 3.
    QVERIFY2(run.clearBounds[0].toDouble() < 2, qPrintable(run.clearBounds[0]));
}

namespace {

// A window in this process, driven by steps such as "host=TEXT", "type=TEXT", "password=TEXT",
// "save" and "clear" (answered Yes); prints what the user saw, one "kind<TAB>text" line each.
int runChild(int argc, char *argv[])
{
    // argv[1] is "--child"; the steps follow from index 2.
    QApplication app(argc, argv);
    QTextStream out(stdout);
    // Picking a host with a password connects: to a server of the child's own, answered in full
    // before the next step, so that what the user sees does not hang on timing.
    ConnectionRecorder server;
    // Port 0 lets the system pick a free port, so a child never clashes with the parent's recorder
    // on 12345; exit code 3 tells of a failure to listen.
    if (!server.listen(0))
        return 3;
    // Made before the window, so it sees every box from construction on.
    ModalDialogs dialogs;
    MainWindow window;
    window.show();
    Form form(&window);
    // The window's port field gets the recorder's port, so the child's Connects reach its own
    // recorder.
    window.findChild<QLineEdit *>(QStringLiteral("portLineEdit"))
        ->setText(QString::number(server.port()));
    // Waits up to 10 s until the window holds no socket, that is until any exchange the step
    // started has ended.
    const auto settle = [&window] {
        return QTest::qWaitFor(
            [&window] { return window.findChildren<QTcpSocket *>().isEmpty(); }, 10000);
    };
    for (int i = 2; i < argc; ++i) {
        const QString step = QString::fromLocal8Bit(argv[i]);
        const QString name = step.section('=', 0, 0);
        // The value is everything after the first '=', so it may itself hold '='.
        const QString value = step.section('=', 1);
        if (name == QLatin1String("host")) {
            form.hostBox->setCurrentText(value);
        } else if (name == QLatin1String("type")) {
            // Typed key by key into the line edit, so completion runs as for a user; "host" sets
            // the whole text at once instead.
            QTest::keyClicks(form.hostBox->lineEdit(), value);
        } else if (name == QLatin1String("password")) {
            form.password->setText(value);
        } else if (name == QLatin1String("save")) {
            form.save->click();
        } else if (name == QLatin1String("clear")) {
            // The Yes answer is queued before the modal question opens.
            dialogs.answerNext(ModalDialogs::press(QMessageBox::Yes));
            form.clear->click();
        } else if (name == QLatin1String("bounded-clear")) {
            const std::chrono::milliseconds bound(1000);
            SecretStore secrets(bound);
            QElapsedTimer clock;
            clock.start();
            // SavedLogins::clear is called on its own, without the window, so the measured time is
            // that of the store calls alone.
            const SavedLogins::Cleared cleared = SavedLogins::clear(secrets);
            out << "clear-bounds\t" << double(clock.elapsed()) / double(bound.count()) << '\n';
            for (const QString &failure : cleared.failures)
                out << "store-error\t" << failure << '\n';
        } else if (name == QLatin1String("bounded-store")) {
            // A store call and then a lookup on the same store; the lookup's error text is printed
            // even when it is empty.
            SecretStore secrets(std::chrono::milliseconds(300));
            if (!secrets.store(QStringLiteral("127.0.0.7"), QStringLiteral("tide-bounded-3Ka")))
                out << "store-error\t" << secrets.errorString() << '\n';
            out << "store-error\t" << secrets.lookUp(QStringLiteral("127.0.0.7")).error << '\n';
        }
        // Every step must settle before the next, or the child ends with exit code 4.
        if (!settle()) {
            qWarning("an exchange of the window did not end within 10 s");
            return 4;
        }
    }
    // Everything is printed after the last step; ChildSandbox::run sorts the lines by kind, so the
    // order between kinds does not matter.
    for (const QString &request : std::as_const(server.requests))
        out << "request\t" << request << '\n';
    for (const SeenDialog &dialog : dialogs.seen())
        out << "dialog\t" << dialog.title << '\t' << dialog.text << '\n';
    for (const QString &line : form.logLines())
        out << "log\t" << line << '\n';
    for (const QString &item : form.items())
        out << "item\t" << item << '\n';
    out << "password\t" << form.password->text() << '\n';
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // The child branch runs before the temporary folder below is made, so a child keeps the
    // configuration folder that ChildSandbox gave it.
    if (argc >= 2 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    // A settings file of this test's own: other tests open windows meanwhile and must not
    // see these logins.
    QTemporaryDir config;
    // Set before QApplication and before any settingsFile call, so the window and the helpers
    // agree on the file; the folder is removed when main returns.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    TestSavedLogins test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_savedlogins.moc"
