// The remote pane filled with a listing a step at a time: what the pane holds right away, at the
// end, and after a later listing or a stop.

#include "paneitem.h"
#include "remotepanefill.h"
#include "testmessages.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

using RemoteListing::NonObjects;

// A listing's elements: folders and files by turns, each name a long one where longEvery says.
QJsonArray elements(const QString &prefix, int count, int longEvery = 0)
{
    // Even indexes give folders and odd ones files. With longEvery 1000 the indexes 999, 1999 and
    // so on get a name of MaxPathLength + 1 letters, one more than a path may hold; with the
    // default 0 no name is long.
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        const bool isLong = longEvery > 0 && i % longEvery == longEvery - 1;
        const QString name = isLong ? QString(RemoteListing::MaxPathLength + 1, QLatin1Char('n'))
                                    : prefix + QString::number(i);
        list.append(QJsonObject {{QStringLiteral("name"), name}, {"isDir", i % 2 == 0}});
    }
    return list;
}

// A step that is still due runs at the next pass of the event loop: a few passes show whether
// a filling goes on.
void passEventLoop()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Counts the "Adding UI item:" lines that TestMessages captured; a traced fill must write one per
// entry and none for the parent item, an untraced fill none at all.
qsizetype itemLines()
{
    const QStringList &lines = TestMessages::lines();
    return std::count_if(lines.cbegin(), lines.cend(),
        [](const QString &line) { return line.startsWith(QLatin1String("Adding UI item:")); });
}

} // namespace

class TestRemotePaneFill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fill_data();
    void fill();
    void laterListingStopsFillingUnderWay();
    void stopLeavesPaneAsItStands();
    void longNamesAreCountedOverEveryStep();

private:
    // Made anew by init for each test, so no items or fill of one test reach the next.
    std::unique_ptr<QListWidget> m_pane;
};

void TestRemotePaneFill::initTestCase()
{
    TestMessages::start();
}

void TestRemotePaneFill::init()
{
    // Only this test's captured lines count in itemLines.
    TestMessages::lines().clear();
    m_pane = std::make_unique<QListWidget>();
    // A leftover item that each fill must remove: the counts below hold only the new entries and
    // the parent.
    m_pane->addItem(QStringLiteral("stale"));
    m_pane->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pane.get()));
}

void TestRemotePaneFill::cleanup()
{
    m_pane.reset();
}

void TestRemotePaneFill::fill_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("withParent");
    QTest::addColumn<bool>("traced");
    QTest::addColumn<int>("atOnce"); // items in the pane when start returns

    const int step = int(RemotePaneFill::StepEntries);
    // Three entries and the parent make four items, all in the pane before start returns.
    QTest::newRow("listing of one step is shown before start returns") << 3 << true << true << 4;
    QTest::newRow("empty listing shows the parent item alone") << 0 << true << true << 1;
    QTest::newRow("listing of exactly one step is shown at once") << step << false << false << step;
    // The first step adds StepEntries entries after the parent, so StepEntries + 1 items are there
    // at once.
    QTest::newRow("listing of more than a step is shown a step at a time")
        << 2 * step + 500 << true << true << step + 1;
    QTest::newRow("Connect's listing of more than a step, without parent or traces")
        << step + 1 << false << false << step;
}

void TestRemotePaneFill::fill()
{
    QFETCH(int, count);
    QFETCH(bool, withParent);
    QFETCH(bool, traced);
    QFETCH(int, atOnce);

    RemotePaneFill fill;
    int filled = 0;
    fill.start(m_pane.get(), elements(QStringLiteral("e-"), count), NonObjects::ShowAsEmptyFile,
        withParent, traced, [&filled] { ++filled; });
    QCOMPARE(m_pane->count(), atOnce);
    // The fill still runs exactly when items remain beyond the first step: with 3 entries and a
    // parent, 4 < 4 is false.
    QCOMPARE(fill.isRunning(), atOnce < count + int(withParent));
    // Waits through the event loop until the done callback has run once.
    QTRY_COMPARE(filled, 1);

    QVERIFY(!fill.isRunning());
    const int offset = withParent ? 1 : 0;
    QCOMPARE(m_pane->count(), count + offset);
    if (withParent) {
        QCOMPARE(m_pane->item(0)->text(), QStringLiteral(".."));
        QCOMPARE(m_pane->item(0)->data(Qt::UserRole).toString(), PaneItem::ParentKind);
    }
    for (int i = 0; i < count; ++i) {
        const QListWidgetItem *item = m_pane->item(i + offset);
        QCOMPARE(item->text(), QStringLiteral("e-%1").arg(i));
        QCOMPARE(item->data(Qt::UserRole).toString(),
            QString(i % 2 == 0 ? PaneItem::DirKind : PaneItem::FileKind));
    }
    QCOMPARE(itemLines(), traced ? count : 0);
    // More passes must neither call the callback again nor add items.
    passEventLoop();
    QCOMPARE(filled, 1);
    QCOMPARE(m_pane->count(), count + offset);
}

// The old listing's items never follow those of the new one.
void TestRemotePaneFill::laterListingStopsFillingUnderWay()
{
    RemotePaneFill fill;
    bool oldFilled = false;
    bool newFilled = false;
    fill.start(m_pane.get(), elements(QStringLiteral("old-"), 3 * RemotePaneFill::StepEntries),
        NonObjects::ShowAsEmptyFile, true, true, [&oldFilled] { oldFilled = true; });
    QVERIFY(fill.isRunning());
    // A second start on the same pane while the first still runs, without a parent, so the result
    // holds the new names alone.
    fill.start(m_pane.get(), elements(QStringLiteral("new-"), 3), NonObjects::ShowAsEmptyFile,
        false, true, [&newFilled] { newFilled = true; });

    passEventLoop();
    QVERIFY(newFilled);
    QVERIFY(!oldFilled);
    QVERIFY(!fill.isRunning());
    QStringList shown;
    for (int i = 0; i < m_pane->count(); ++i)
        shown << m_pane->item(i)->text();
    QCOMPARE(shown, (QStringList {"new-0", "new-1", "new-2"}));
}

void TestRemotePaneFill::stopLeavesPaneAsItStands()
{
    RemotePaneFill fill;
    bool filled = false;
    fill.start(m_pane.get(), elements(QStringLiteral("e-"), 3 * RemotePaneFill::StepEntries),
        NonObjects::ShowAsEmptyFile, false, false, [&filled] { filled = true; });
    // Stopped at once after start, so only the first step, added before start returned, stays.
    fill.stop();

    passEventLoop();
    QVERIFY(!filled);
    QVERIFY(!fill.isRunning());
    QCOMPARE(m_pane->count(), int(RemotePaneFill::StepEntries));
}

void TestRemotePaneFill::longNamesAreCountedOverEveryStep()
{
    RemotePaneFill fill;
    const int count = 2 * RemotePaneFill::StepEntries + 500;
    // Skip drops elements that are not objects, and every thousandth name is too long; the long
    // names of all steps are summed, not those of the last step alone.
    fill.start(m_pane.get(), elements(QStringLiteral("e-"), count, 1000), NonObjects::Skip, false,
        false, [] {});
    QTRY_VERIFY(!fill.isRunning());
    QCOMPARE(fill.longNames(), qsizetype(20));
    // Long names are left out of the pane, not shortened.
    QCOMPARE(m_pane->count(), count - 20);
    for (int i = 0; i < m_pane->count(); ++i)
        QVERIFY(m_pane->item(i)->text().size() <= RemoteListing::MaxPathLength);
}

// QTEST_MAIN makes a QApplication, which the list widget needs.
QTEST_MAIN(TestRemotePaneFill)
#include "tst_remotepanefill.moc"
