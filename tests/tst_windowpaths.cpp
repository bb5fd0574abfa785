/*
 * Table-driven checks of WindowPaths, the path arithmetic behind the window's panes: joining a
 * folder and a name, moving up to or into a remote folder, working out download, upload and drop
 * targets, and reading a port number from text. Each _data function lists inputs with the expected
 * result, and its paired test calls one WindowPaths function, or for downloads two in sequence,
 * and compares. join is also compared with QDir::filePath, which it must match for every name that
 * does not begin with ":".
 */
#include "windowpaths.h"

#include <QDir>
#include <QTest>

// One slot pair per function under test: QTest runs each test slot once for each row that the
// matching _data slot adds.
class TestWindowPaths : public QObject
{
    Q_OBJECT

private slots:
    void join_data();
    void join();
    void remoteParent_data();
    void remoteParent();
    void remoteFolder_data();
    void remoteFolder();
    void downloadPaths_data();
    void downloadPaths();
    void uploadTarget_data();
    void uploadTarget();
    void dropDirectory_data();
    void dropDirectory();
    void portNumber_data();
    void portNumber();
};

void TestWindowPaths::join_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("one slash between folder and name") << "/docs"
                                                       << "a.txt"
                                                       << "/docs/a.txt";
    QTest::newRow("no second slash after the root") << "/"
                                                    << "a.txt"
                                                    << "/a.txt";
    QTest::newRow("no second slash after a folder ending in one") << "/docs/"
                                                                  << "a.txt"
                                                                  << "/docs/a.txt";
    // An empty directory becomes ".", so the result stays relative instead of being rooted at "/".
    QTest::newRow("empty directory counts as dot") << ""
                                                   << "a.txt"
                                                   << "./a.txt";
    QTest::newRow("relative directory stays relative") << "srv/data"
                                                       << "a.txt"
                                                       << "srv/data/a.txt";
    // An absolute name replaces the directory entirely, as QDir::filePath does.
    QTest::newRow("absolute name comes back unchanged") << "/docs"
                                                        << "/etc/hosts"
                                                        << "/etc/hosts";
    // join only adds a separator: ".." stays in the result, unlike remoteFolder, which resolves
    // dot components.
    QTest::newRow("result is not cleaned") << "/docs"
                                           << ".."
                                           << "/docs/..";
    // An empty name gives the directory itself, with no trailing slash added.
    QTest::newRow("empty name gives the directory") << "/docs"
                                                    << ""
                                                    << "/docs";
    // From here on the names begin with ":", which QDir::filePath would return unchanged as a
    // resource path; join puts them under the directory like any other name.
    QTest::newRow("colon name is joined like any other") << "/docs"
                                                         << ":notes.txt"
                                                         << "/docs/:notes.txt";
    QTest::newRow("colon name in the root") << "/"
                                            << ":notes.txt"
                                            << "/:notes.txt";
    QTest::newRow("colon name in an empty directory") << ""
                                                      << ":a"
                                                      << "./:a";
    // Even ":/images/x.png", shaped like a compiled-in resource path, is joined as a relative file
    // name with its slash kept.
    QTest::newRow("colon resource-like name is still a file name") << "/data"
                                                                   << ":/images/x.png"
                                                                   << "/data/:/images/x.png";
}

void TestWindowPaths::join()
{
    QFETCH(QString, directory);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    // Every row is checked against its expected column; QDir(directory).filePath(name) then serves
    // as a second reference, including for the empty directory and the absolute name.
    const QString joined = WindowPaths::join(directory, name);
    QCOMPARE(joined, expected);
    // Names without a leading ":" join exactly as Qt's own join does.
    if (!name.startsWith(QLatin1Char(':')))
        QCOMPARE(joined, QDir(directory).filePath(name));
}

void TestWindowPaths::remoteParent_data()
{
    QTest::addColumn<QString>("currentRemotePath");
    QTest::addColumn<QString>("expected");

    // Both the root and an empty path give "/", so going up never yields an empty path.
    QTest::newRow("root stays at the root") << "/"
                                            << "/";
    QTest::newRow("empty goes to the root") << ""
                                            << "/";
    QTest::newRow("folder in the root goes to the root") << "/srv"
                                                         << "/";
    QTest::newRow("deeper folder loses its last component") << "/srv/data"
                                                            << "/srv";
    // One trailing slash is removed before the last component, so "/srv/data/" goes up to "/srv",
    // not to "/srv/data".
    QTest::newRow("one trailing slash is dropped first") << "/srv/data/"
                                                         << "/srv";
    QTest::newRow("relative path loses its last component") << "srv/data"
                                                            << "srv";
    // A single relative component has no parent in the text, and goes to "/" rather than to "." or
    // the empty path.
    QTest::newRow("single relative component goes to the root") << "srv"
                                                                << "/";
    // The parent comes from the text alone: a folder reached through a symbolic link goes up to
    // its textual parent, not the link target's.
    QTest::newRow("folder entered through a link goes up textually") << "/srv/link"
                                                                     << "/srv";
    QTest::newRow("colon folder") << "/srv/:box"
                                  << "/srv";
}

void TestWindowPaths::remoteParent()
{
    QFETCH(QString, currentRemotePath);
    QFETCH(QString, expected);

    QCOMPARE(WindowPaths::remoteParent(currentRemotePath), expected);
}

void TestWindowPaths::remoteFolder_data()
{
    QTest::addColumn<QString>("currentRemotePath");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // The root plus a name gives a single slash, not two.
    QTest::newRow("from the root with a single slash") << "/"
                                                       << "etc"
                                                       << "/etc";
    QTest::newRow("from a deeper folder") << "/srv"
                                          << "data"
                                          << "/srv/data";
    QTest::newRow("trailing slash is merged") << "/srv/"
                                              << "data"
                                              << "/srv/data";
    // Before any listing the current remote path is empty and the name is made absolute under "/";
    // join with an empty directory would give "./docs" instead.
    QTest::newRow("before any listing the slash makes it absolute") << ""
                                                                    << "docs"
                                                                    << "/docs";
    QTest::newRow("relative folder stays relative") << "srv"
                                                    << "data"
                                                    << "srv/data";
    QTest::newRow("colon folder") << "/srv"
                                  << ":box"
                                  << "/srv/:box";
    // Unlike join, remoteFolder cleans the result: "/srv/./a/../b" reduces to "/srv/b" before "c"
    // is added.
    QTest::newRow("dot components are resolved") << "/srv/./a/../b"
                                                 << "c"
                                                 << "/srv/b/c";
}

void TestWindowPaths::remoteFolder()
{
    QFETCH(QString, currentRemotePath);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    QCOMPARE(WindowPaths::remoteFolder(currentRemotePath, name), expected);
}

// A double-click on a remote file item downloads the remote directory joined with the item's
// text into the local directory joined with the text's last component.
void TestWindowPaths::downloadPaths_data()
{
    QTest::addColumn<QString>("currentRemotePath");
    QTest::addColumn<QString>("currentLocalPath");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("remoteFilePath");
    QTest::addColumn<QString>("savePath");

    QTest::newRow("file in a remote folder") << "/srv/data"
                                             << "/home/u"
                                             << "a.txt"
                                             << "/srv/data/a.txt"
                                             << "/home/u/a.txt";
    QTest::newRow("file in the remote root") << "/"
                                             << "/home/u"
                                             << "a.txt"
                                             << "/a.txt"
                                             << "/home/u/a.txt";
    QTest::newRow("into the local root") << "/srv"
                                         << "/"
                                         << "a.txt"
                                         << "/srv/a.txt"
                                         << "/a.txt";
    QTest::newRow("colon name on both sides") << "/docs"
                                              << "/data"
                                              << ":notes.txt"
                                              << "/docs/:notes.txt"
                                              << "/data/:notes.txt";
    // Only the remote side keeps "sub/": the local file is named by fileName(text), so "sub/a.txt"
    // lands as "/home/u/a.txt".
    QTest::newRow("text with a folder part is saved under its last component") << "/srv"
                                                                               << "/home/u"
                                                                               << "sub/a.txt"
                                                                               << "/srv/sub/a.txt"
                                                                               << "/home/u/a.txt";
}

void TestWindowPaths::downloadPaths()
{
    QFETCH(QString, currentRemotePath);
    QFETCH(QString, currentLocalPath);
    QFETCH(QString, text);
    QFETCH(QString, remoteFilePath);
    QFETCH(QString, savePath);

    // Both checks use only join and fileName, so this table tests the composition a double-click
    // performs, first the remote path, then the local save path.
    QCOMPARE(WindowPaths::join(currentRemotePath, text), remoteFilePath);
    QCOMPARE(WindowPaths::join(currentLocalPath, WindowPaths::fileName(text)), savePath);
}

void TestWindowPaths::uploadTarget_data()
{
    QTest::addColumn<QString>("remoteDir");
    QTest::addColumn<QString>("localFilePath");
    QTest::addColumn<QString>("expected");

    // The target is the remote folder joined with the local file's last component; the local
    // folder part never reaches the server.
    QTest::newRow("into a remote folder") << "/srv"
                                          << "/home/u/a.txt"
                                          << "/srv/a.txt";
    QTest::newRow("into the remote root") << "/"
                                          << "/home/u/a.txt"
                                          << "/a.txt";
    // An empty remote folder gives "./a.txt", the same rule as join with an empty directory, so
    // the name is taken relative to the server's working directory.
    QTest::newRow("before any listing the server's working directory") << ""
                                                                       << "/home/u/a.txt"
                                                                       << "./a.txt";
    QTest::newRow("colon name") << "/srv"
                                << "/home/u/:notes.txt"
                                << "/srv/:notes.txt";
}

void TestWindowPaths::uploadTarget()
{
    QFETCH(QString, remoteDir);
    QFETCH(QString, localFilePath);
    QFETCH(QString, expected);

    QCOMPARE(WindowPaths::uploadTarget(remoteDir, localFilePath), expected);
}

void TestWindowPaths::dropDirectory_data()
{
    QTest::addColumn<QString>("remoteDir");
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("expected");

    // An empty folder name means the drop landed on no folder item, so the directory the pane
    // shows is the target.
    QTest::newRow("no folder item: the directory shown") << "/srv"
                                                         << ""
                                                         << "/srv";
    QTest::newRow("onto a folder item") << "/srv"
                                        << "docs"
                                        << "/srv/docs";
    QTest::newRow("onto a folder item in the root") << "/"
                                                    << "docs"
                                                    << "/docs";
    QTest::newRow("onto a colon folder item") << "/srv"
                                              << ":box"
                                              << "/srv/:box";
}

void TestWindowPaths::dropDirectory()
{
    QFETCH(QString, remoteDir);
    QFETCH(QString, folderName);
    QFETCH(QString, expected);

    QCOMPARE(WindowPaths::dropDirectory(remoteDir, folderName), expected);
}

void TestWindowPaths::portNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");

    // The result is cast to int for comparison; each invalid text gives 0 rather than a partial or
    // clamped value.
    QTest::newRow("default port") << "12345" << 12345;
    QTest::newRow("lowest") << "0" << 0;
    QTest::newRow("highest") << "65535" << 65535;
    // 65536 gives 0 as a failure, the same result as words or empty text, so a 0 cannot tell an
    // invalid text from the text "0".
    QTest::newRow("one past the highest gives 0") << "65536" << 0;
    QTest::newRow("negative gives 0") << "-1" << 0;
    QTest::newRow("empty gives 0") << "" << 0;
    QTest::newRow("words give 0") << "port" << 0;
    // Only decimal digits are read: "0x10" fails instead of giving 16, and "010" gives 10, not
    // octal 8.
    QTest::newRow("hexadecimal is not read") << "0x10" << 0;
    QTest::newRow("leading zero is still decimal") << "010" << 10;
    // Blanks around the number are ignored, but any trailing letter, as in "80a", makes the whole
    // text fail.
    QTest::newRow("blanks around the number are ignored") << " 80 " << 80;
    QTest::newRow("trailing letters give 0") << "80a" << 0;
}

void TestWindowPaths::portNumber()
{
    QFETCH(QString, text);
    QFETCH(int, expected);

    QCOMPARE(int(WindowPaths::portNumber(text)), expected);
}

QTEST_GUILESS_MAIN(TestWindowPaths)
#include "tst_windowpaths.moc"
