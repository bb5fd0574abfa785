/*
 * Tests the local and remote file list panes: their drag-and-drop settings after construction, the
 * MIME data each builds for dragging its current item, and how each reacts when something is
 * dropped on it. Helpers create a pane, fill it with a parent, a folder and a file item, and
 * deliver synthetic enter, move and drop events to its viewport. Default-category debug output is
 * captured into one shared log that is cleared before each test. Tests compare that log, or a
 * signal spy, against the exact lines and signals they expect, and some also write into the log.
 * The capturing handler is installed in initTestCase and restored in cleanupTestCase.
 */
#include "localfilelistwidget.h"
#include "paneitem.h"
#include "remotefilelistwidget.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Debug lines of the panes and their signals, in the order they happened.
QStringList eventLog;
// Saved in initTestCase and called for every message that is not captured, so it must be set
// before any pane logs anything.
QtMessageHandler previousMessageHandler = nullptr;

void recordDebugLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only plain qDebug lines of the default category are captured; warnings and categorized
    // output still reach the previous handler, so QtTest failures stay visible.
    if (type == QtDebugMsg && qstrcmp(context.category, "default") == 0) {
        eventLog.append(message);
        return;
    }
    previousMessageHandler(type, context, message);
}

// The string "local" gives a local pane and any other string a remote one; the result is returned
// as a QListWidget so tests can use qobject_cast to reach pane-specific members.
std::unique_ptr<QListWidget> makePane(const QString &pane)
{
    if (pane == QLatin1String("local"))
        return std::make_unique<LocalFileListWidget>();
    return std::make_unique<RemoteFileListWidget>();
}

// The items the window puts into a pane: the parent item, one folder, one file.
void fillPane(QListWidget *pane)
{
    // Each item's kind goes into Qt::UserRole, where the tests expect the panes to look for it.
    const std::pair<QString, QString> entries[] = {
        {"..", PaneItem::ParentKind},
        {"docs", PaneItem::DirKind},
        {"report.txt", PaneItem::FileKind},
    };
    for (const auto &[name, kind] : entries) {
        auto *item = new QListWidgetItem(name, pane);
        item->setData(Qt::UserRole, kind);
    }
    // Showing the pane at a fixed size gives items real geometry, so visualItemRect and pointOn
    // land on the intended item.
    pane->resize(240, 320);
    pane->show();
    QVERIFY(QTest::qWaitForWindowExposed(pane));
}

QListWidgetItem *itemNamed(QListWidget *pane, const QString &name)
{
    // Returns the first exact match or nullptr; callers pass names that fillPane created.
    const QList<QListWidgetItem *> found = pane->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

// Viewport position of an item by its text, or of empty space below the items.
QPoint pointOn(QListWidget *pane, const QString &where)
{
    // An empty name gives a point 10 pixels in from the viewport's bottom-left corner, which with
    // three items in a 320-pixel pane lies below them all.
    if (where.isEmpty())
        return QPoint(10, pane->viewport()->height() - 10);
    return pane->visualItemRect(itemNamed(pane, where)).center();
}

// Holds the accepted flag and drop action read after each of the three events, so a test can check
// each stage on its own; the defaults read as refused with IgnoreAction.
struct DragResult
{
    bool enterAccepted = false;
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool moveAccepted = false;
    Qt::DropAction moveAction = Qt::IgnoreAction;
    bool dropAccepted = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

// Enter, move and drop at one position, as the toolkit delivers a drag to the pane.
// Shift makes the toolkit propose a move, which the panes must turn into a copy.
DragResult dragAndDrop(QListWidget *pane, const QMimeData *data, const QPoint &position)
{
    // Both copy and move are offered, so the pane has to choose copy itself.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    DragResult result;

    // Events are sent synchronously to the viewport, where the item view handles drags, and are
    // read back as soon as sendEvent returns.
    QDragEnterEvent enter(position, offered, data, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(pane->viewport(), &enter);
    result.enterAccepted = enter.isAccepted();
    result.enterAction = enter.dropAction();

    QDragMoveEvent move(position, offered, data, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(pane->viewport(), &move);
    result.moveAccepted = move.isAccepted();
    result.moveAction = move.dropAction();

    // The drop is sent even when enter or move was refused, so refusal tests check the drop stage
    // too.
    QDropEvent drop(position, offered, data, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(pane->viewport(), &drop);
    result.dropAccepted = drop.isAccepted();
    result.dropAction = drop.dropAction();
    return result;
}

std::unique_ptr<QMimeData> remotePathData(const QByteArray &path)
{
    auto data = std::make_unique<QMimeData>();
    // The path bytes are stored unchanged under the remote-path type, with no URL alongside.
    data->setData(PaneItem::RemotePathMimeType, path);
    return data;
}

std::unique_ptr<QMimeData> urlData(const QList<QUrl> &urls)
{
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

// Lets a test call the drop handler with data that the toolkit would never deliver to it.
class RemotePaneHandlers : public RemoteFileListWidget
{
public:
    using RemoteFileListWidget::dropEvent;
};

} // namespace

// QtTest runs init before each test function and runs the data functions to supply the rows of
// their matching tests.
class TestFilePanes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void constructionSettings_data();
    void constructionSettings();

    void remoteDragCarriesRemotePathOnly_data();
    void remoteDragCarriesRemotePathOnly();
    void localDragCarriesOneFileUrl_data();
    void localDragCarriesOneFileUrl();
    void onlyFileItemsAreDragged_data();
    void onlyFileItemsAreDragged();

    void localPaneDownloadsDroppedRemoteFile_data();
    void localPaneDownloadsDroppedRemoteFile();
    void localPaneRefusesOtherDrags_data();
    void localPaneRefusesOtherDrags();

    void remotePaneUploadsDroppedFiles_data();
    void remotePaneUploadsDroppedFiles();
    void remotePaneRefusesDragsWithoutUrls();
    void remoteDropHandlerIgnoresDataWithoutUrls();
    void dropTargetOutlivesDragLeave();
};

void TestFilePanes::initTestCase()
{
    // Saves the default handler so non-captured messages and cleanupTestCase can use it.
    previousMessageHandler = qInstallMessageHandler(recordDebugLine);
}

void TestFilePanes::init()
{
    // Clearing here keeps each test and each data row to its own log lines.
    eventLog.clear();
}

void TestFilePanes::cleanupTestCase()
{
    qInstallMessageHandler(previousMessageHandler);
}

void TestFilePanes::constructionSettings_data()
{
    QTest::addColumn<QString>("pane");
    QTest::addColumn<int>("selectionMode");

    // The selection mode travels as an int because the column is declared as int.
    QTest::newRow("local pane") << "local" << int(QAbstractItemView::SingleSelection);
    QTest::newRow("remote pane") << "remote" << int(QAbstractItemView::SingleSelection);
}

void TestFilePanes::constructionSettings()
{
    QFETCH(QString, pane);
    QFETCH(int, selectionMode);

    const std::unique_ptr<QListWidget> list = makePane(pane);
    QVERIFY(list->acceptDrops());
    QVERIFY(list->showDropIndicator());
    QVERIFY(list->dragEnabled());
    QCOMPARE(list->dragDropMode(), QAbstractItemView::DragDrop);
    QCOMPARE(list->defaultDropAction(), Qt::CopyAction);
    QVERIFY(list->viewport()->acceptDrops());
    QVERIFY(list->hasAutoScroll());
    QCOMPARE(int(list->selectionMode()), selectionMode);
    QCOMPARE(list->count(), 0);

    // Only the remote pane has a drop target path, and it starts empty.
    if (auto *remote = qobject_cast<RemoteFileListWidget *>(list.get()))
        QVERIFY(remote->currentDropTargetPath.isEmpty());
}

void TestFilePanes::remoteDragCarriesRemotePathOnly_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("expectedPath");

    // The path is directory plus a slash plus name; for the root "/" with "name" the result is
    // "/name", not "//name".
    QTest::newRow("file in a folder carries its full path")
        << "/docs"
        << "report.txt" << QByteArray("/docs/report.txt");
    QTest::newRow("file in the root directory gets one slash") << "/"
                                                               << "name" << QByteArray("/name");
    // The expected bytes are the UTF-8 encoding of the directory and name.
    QTest::newRow("non-ASCII name travels as UTF-8")
        << "/docs" << QString::fromUtf8("r\u00e9sum\u00e9 \u65e5\u672c.txt")
        << QByteArray("/docs/r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt");
    QTest::newRow("name beginning with a colon is joined like any other")
        << "/docs"
        << ":notes.txt" << QByteArray("/docs/:notes.txt");
}

void TestFilePanes::remoteDragCarriesRemotePathOnly()
{
    QFETCH(QString, directory);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, expectedPath);

    RemoteFileListWidget pane;
    pane.setCurrentRemotePath(directory);
    auto *item = new QListWidgetItem(fileName, &pane);
    item->setData(Qt::UserRole, QString(PaneItem::FileKind));
    pane.setCurrentItem(item);

    const std::unique_ptr<QMimeData> data(pane.mimeDataForCurrentItem());
    QVERIFY(data);
    // Exactly one format is expected, with no URL list; the remote pane later refuses this same
    // data when it is dropped back on it.
    QCOMPARE(data->formats(), QStringList {PaneItem::RemotePathMimeType});
    QCOMPARE(data->data(PaneItem::RemotePathMimeType), expectedPath);
}

void TestFilePanes::localDragCarriesOneFileUrl_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("expectedPath");

    QTest::newRow("file in a folder") << "/data"
                                      << "a.txt"
                                      << "/data/a.txt";
    QTest::newRow("name with URL-special characters") << "/data"
                                                      << "my file #1?.txt"
                                                      << "/data/my file #1?.txt";
    QTest::newRow("name beginning with a colon is joined like any other") << "/data"
                                                                          << ":a.txt"
                                                                          << "/data/:a.txt";
}

void TestFilePanes::localDragCarriesOneFileUrl()
{
    QFETCH(QString, directory);
    QFETCH(QString, fileName);
    QFETCH(QString, expectedPath);

    LocalFileListWidget pane;
    pane.setCurrentLocalPath(directory);
    auto *item = new QListWidgetItem(fileName, &pane);
    item->setData(Qt::UserRole, QString(PaneItem::FileKind));
    pane.setCurrentItem(item);

    const std::unique_ptr<QMimeData> data(pane.mimeDataForCurrentItem());
    QVERIFY(data);
    QCOMPARE(data->formats(), QStringList {"text/uri-list"});
    QCOMPARE(data->urls(), QList<QUrl> {QUrl::fromLocalFile(expectedPath)});
    QCOMPARE(data->urls().first().toLocalFile(), expectedPath);
}

void TestFilePanes::onlyFileItemsAreDragged_data()
{
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QString>("current");

    // Every case runs for both panes, and the row names are built with %s.
    for (const char *pane : {"local", "remote"}) {
        QTest::addRow("%s folder item", pane) << pane << "docs";
        QTest::addRow("%s parent item", pane) << pane << "..";
        QTest::addRow("%s no current item", pane) << pane << "";
        // This row makes the extra item with kind string "File" current, and it must produce no
        // drag data either.
        QTest::addRow("%s kind compared case-sensitively", pane) << pane << "Shouting.txt";
    }
}

void TestFilePanes::onlyFileItemsAreDragged()
{
    QFETCH(QString, pane);
    QFETCH(QString, current);

    const std::unique_ptr<QListWidget> list = makePane(pane);
    fillPane(list.get());
    auto *shouting = new QListWidgetItem("Shouting.txt", list.get());
    shouting->setData(Qt::UserRole, QStringLiteral("File"));
    // An empty name leaves the pane with no current item.
    list->setCurrentItem(current.isEmpty() ? nullptr : itemNamed(list.get(), current));

    std::unique_ptr<QMimeData> data;
    // mimeDataForCurrentItem is not a QListWidget member, so the concrete pane type is recovered;
    // the unique_ptr takes ownership of whatever is returned.
    if (auto *local = qobject_cast<LocalFileListWidget *>(list.get()))
        data.reset(local->mimeDataForCurrentItem());
    else
        data.reset(qobject_cast<RemoteFileListWidget *>(list.get())->mimeDataForCurrentItem());
    QVERIFY(!data);
}

void TestFilePanes::localPaneDownloadsDroppedRemoteFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QByteArray>("dragged");
    QTest::addColumn<QString>("expectedRemotePath");

    // Wherever the drop lands, the download goes into the pane's own local path.
    QTest::newRow("dropped on empty space")
        << "" << QByteArray("/docs/report.txt") << "/docs/report.txt";
    QTest::newRow("dropped on a folder item still goes to the pane's directory")
        << "docs" << QByteArray("/docs/report.txt") << "/docs/report.txt";
    QTest::newRow("dropped on a file item")
        << "report.txt" << QByteArray("/other.bin") << "/other.bin";
    QTest::newRow("UTF-8 path is decoded") << "" << QByteArray("/d/\xc3\xa9t\xc3\xa9.txt")
                                           << QString::fromUtf8("/d/\u00e9t\u00e9.txt");
    // An empty byte array is still emitted, as an empty remote path.
    QTest::newRow("empty path is passed on unchecked") << "" << QByteArray() << "";
}

void TestFilePanes::localPaneDownloadsDroppedRemoteFile()
{
    QFETCH(QString, where);
    QFETCH(QByteArray, dragged);
    QFETCH(QString, expectedRemotePath);

    LocalFileListWidget pane;
    fillPane(&pane);
    pane.setCurrentLocalPath("/home/user/work");
    QSignalSpy downloads(&pane, &LocalFileListWidget::requestFileDownload);

    const std::unique_ptr<QMimeData> data = remotePathData(dragged);
    const DragResult result = dragAndDrop(&pane, data.get(), pointOn(&pane, where));

    QVERIFY(result.enterAccepted);
    // Shift makes the toolkit propose a move, yet every stage must end as a copy.
    QCOMPARE(result.enterAction, Qt::CopyAction);
    QVERIFY(result.moveAccepted);
    QCOMPARE(result.moveAction, Qt::CopyAction);
    QVERIFY(result.dropAccepted);
    QCOMPARE(result.dropAction, Qt::CopyAction);
    QCOMPARE(downloads.count(), 1);
    // The spy's first emission holds the remote path, then the local directory.
    QCOMPARE(downloads.first(), (QVariantList {expectedRemotePath, "/home/user/work"}));
    // The local pane writes no default-category debug lines on this path.
    QCOMPARE(eventLog, QStringList());
}

void TestFilePanes::localPaneRefusesOtherDrags_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("local file dropped back on the local pane") << "urls";
    QTest::newRow("plain text") << "text";
}

void TestFilePanes::localPaneRefusesOtherDrags()
{
    QFETCH(QString, kind);

    LocalFileListWidget pane;
    fillPane(&pane);
    pane.setCurrentLocalPath("/data");
    QSignalSpy downloads(&pane, &LocalFileListWidget::requestFileDownload);

    // The URL list is the default; the text case replaces it with plain text only.
    std::unique_ptr<QMimeData> data = urlData({QUrl::fromLocalFile("/data/report.txt")});
    if (kind == QLatin1String("text")) {
        data = std::make_unique<QMimeData>();
        data->setText("/docs/report.txt");
    }
    const DragResult result = dragAndDrop(&pane, data.get(), pointOn(&pane, "docs"));

    // All three stages must be refused, so no download is requested.
    QVERIFY(!result.enterAccepted);
    QVERIFY(!result.moveAccepted);
    QVERIFY(!result.dropAccepted);
    QCOMPARE(downloads.count(), 0);
    QCOMPARE(eventLog, QStringList());
}

void TestFilePanes::remotePaneUploadsDroppedFiles_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("expectedPaths");
    QTest::addColumn<QString>("expectedTarget");

    // The third URL names a folder, and it is passed on in order like the files.
    const QList<QUrl> threeFiles {QUrl::fromLocalFile("/data/a.txt"),
        QUrl::fromLocalFile("/data/b c.txt"), QUrl::fromLocalFile("/data/sub")};
    const QStringList threePaths {"/data/a.txt", "/data/b c.txt", "/data/sub"};

    // The expected target is the folder item's text "docs"; an empty target stands for the pane's
    // current directory.
    QTest::newRow("three files on folder docs upload in order into docs")
        << "docs" << threeFiles << threePaths << "docs";
    QTest::newRow("files on a file item go to the current directory")
        << "report.txt" << threeFiles << threePaths << "";
    QTest::newRow("files on the parent item go to the current directory, not the parent")
        << ".." << threeFiles << threePaths << "";
    QTest::newRow("files on empty space go to the current directory")
        << "" << threeFiles << threePaths << "";
    QTest::newRow("non-local URLs among files are skipped")
        << "docs"
        << QList<QUrl> {QUrl::fromLocalFile("/data/a.txt"), QUrl("https://example.org/page"),
               QUrl::fromLocalFile("/data/z.txt")}
        << QStringList {"/data/a.txt", "/data/z.txt"} << "docs";
    // The drop is still accepted as a copy even though no upload signal fires.
    QTest::newRow("only non-local URLs emit nothing but the drop is accepted")
        << "docs" << QList<QUrl> {QUrl("https://example.org/page"), QUrl("ftp://host/file")}
        << QStringList() << "docs";
}

void TestFilePanes::remotePaneUploadsDroppedFiles()
{
    QFETCH(QString, where);
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, expectedPaths);
    QFETCH(QString, expectedTarget);

    RemoteFileListWidget pane;
    fillPane(&pane);
    pane.setCurrentRemotePath("/srv");
    // Writing the signal into the same log shows that each debug line is emitted just before its
    // signal.
    connect(&pane, &RemoteFileListWidget::fileDroppedForUploadTo,
        [](const QString &localFilePath, const QString &remoteTargetDir) {
            eventLog.append("signal " + localFilePath + " -> " + remoteTargetDir);
        });

    const std::unique_ptr<QMimeData> data = urlData(urls);
    const DragResult result = dragAndDrop(&pane, data.get(), pointOn(&pane, where));

    QVERIFY(result.enterAccepted);
    QCOMPARE(result.enterAction, Qt::CopyAction);
    QVERIFY(result.moveAccepted);
    QCOMPARE(result.moveAction, Qt::CopyAction);
    QVERIFY(result.dropAccepted);
    QCOMPARE(result.dropAction, Qt::CopyAction);
    // The target is read after the drop, so a drop on a folder leaves it set.
    QCOMPARE(pane.currentDropTargetPath, expectedTarget);

    // One enter line with the MIME list, one drop line, then a debug line and a signal per
    // uploaded path; moves log nothing, and the raw strings keep the quoted values.
    QStringList expectedLog {R"([DRAG ENTER] mime: QList("text/uri-list"))", "[DROP EVENT]"};
    for (const QString &path : expectedPaths) {
        expectedLog
            << QString(R"(Emitting upload from: "%1" to folder: "%2")").arg(path, expectedTarget)
            << "signal " + path + " -> " + expectedTarget;
    }
    QCOMPARE(eventLog, expectedLog);
}

void TestFilePanes::remotePaneRefusesDragsWithoutUrls()
{
    RemoteFileListWidget pane;
    fillPane(&pane);
    pane.setCurrentRemotePath("/docs");
    QSignalSpy uploads(&pane, &RemoteFileListWidget::fileDroppedForUploadTo);

    // The remote pane's own drag, dropped back on it over a folder. The toolkit hands move
    // and drop only to the widget that accepted the enter, so the refused drag ends there.
    pane.setCurrentItem(itemNamed(&pane, "report.txt"));
    const std::unique_ptr<QMimeData> data(pane.mimeDataForCurrentItem());
    QVERIFY(data);
    const DragResult result = dragAndDrop(&pane, data.get(), pointOn(&pane, "docs"));

    // The move result is not checked, because the toolkit would never deliver it here.
    QVERIFY(!result.enterAccepted);
    QVERIFY(!result.dropAccepted);
    QCOMPARE(uploads.count(), 0);
    // Only the enter line is logged; the move and drop sent after it leave no line.
    QCOMPARE(eventLog, QStringList {R"([DRAG ENTER] mime: QList("application/x-remote-path"))"});
}

void TestFilePanes::remoteDropHandlerIgnoresDataWithoutUrls()
{
    // The subclass exposes the protected drop handler, so it can be called without the enter check
    // that would refuse this data.
    RemotePaneHandlers pane;
    fillPane(&pane);
    QSignalSpy uploads(&pane, &RemoteFileListWidget::fileDroppedForUploadTo);

    const std::unique_ptr<QMimeData> data = remotePathData("/docs/report.txt");
    QDropEvent drop(
        pointOn(&pane, "docs"), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    pane.dropEvent(&drop);

    QVERIFY(!drop.isAccepted());
    QCOMPARE(uploads.count(), 0);
    // The handler logs its entry line, then the "No URLs" line, and leaves the event unaccepted
    // and emits nothing.
    QCOMPARE(eventLog, (QStringList {"[DROP EVENT]", "[DROP EVENT] No URLs"}));
}

// Shows that the target folder is set by moves, kept through a leave and a fresh enter, and
// replaced only by the next move.
void TestFilePanes::dropTargetOutlivesDragLeave()
{
    RemoteFileListWidget pane;
    fillPane(&pane);
    const std::unique_ptr<QMimeData> data = urlData({QUrl::fromLocalFile("/data/a.txt")});
    QWidget *viewport = pane.viewport();

    QDragEnterEvent enter(
        pointOn(&pane, "docs"), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    QDragMoveEvent overFolder(
        pointOn(&pane, "docs"), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &overFolder);
    QCOMPARE(pane.currentDropTargetPath, "docs");

    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(viewport, &leave);
    // Leaving does not clear the folder.
    QCOMPARE(pane.currentDropTargetPath, "docs");

    // The next drag's first move replaces the stale folder.
    QDragEnterEvent nextEnter(
        pointOn(&pane, ""), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &nextEnter);
    // An enter alone keeps the stale folder.
    QCOMPARE(pane.currentDropTargetPath, "docs");
    QDragMoveEvent overEmptySpace(
        pointOn(&pane, ""), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &overEmptySpace);
    // A move over empty space resets the target to an empty string, meaning the current directory.
    QCOMPARE(pane.currentDropTargetPath, QString());
}

// QTEST_MAIN creates the application the widgets need; the moc include is required because the
// Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(TestFilePanes)
#include "tst_filepanes.moc"
