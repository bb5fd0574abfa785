/*
 * Qt Test suite that builds a fresh MainWindow for each test and checks its form: widget classes,
 * parents, layout slots and size limits, layout nesting, window size and tab order, style sheets,
 * images, startup defaults and the table of private slots. The share server tests press the toggle
 * button through a helper that queues an answer for the password dialog before the click and then
 * reports which dialogs appeared. RawPeer probes the share port to see whether a server is
 * listening. The banner tests send synthetic mouse events to the banner label, and a URL handler
 * registered for https in initTestCase catches whatever is opened. init clears captured messages
 * and URLs, then creates and shows the window; cleanup destroys it and waits until the share port
 * is closed, so each test starts with no server.
 */
#include "FileSharingServer.h"
#include "ShareProtocol.h"
#include "localfilelistwidget.h"
#include "mainwindow.h"
#include "modaldialogs.h"
#include "rawpeer.h"
#include "remotefilelistwidget.h"
#include "testmessages.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>

#include <memory>

namespace {

// Record of the password input dialog, if one opened; seen stays false otherwise, and the other
// fields keep their defaults.
struct PasswordDialog
{
    bool seen = false;
    QString title;
    QString label;
    QLineEdit::EchoMode echoMode = QLineEdit::Normal;
};

// Record of a message box that opened during the click; seen stays false when none did.
struct MessageBox
{
    bool seen = false;
    QString title;
    QString text;
};

// Outcome of one server button click, holding both records, each of which starts as not seen.
struct ServerButtonClick
{
    PasswordDialog dialog;
    MessageBox box;
};

// Clicks the share server button, types text into the password dialog and accepts or cancels
// it; a message box that opens afterwards is recorded and confirmed.
ServerButtonClick clickServerButton(QPushButton *button, const QString &text, bool accept = true)
{
    // The answer is queued before click() because the button's handler runs inside click(), and
    // any dialog it opens must be answered while that call is still running.
    ModalDialogs dialogs;
    dialogs.answerNext(accept ? ModalDialogs::enterText(text) : ModalDialogs::reject());
    button->click();

    ServerButtonClick seen;
    // Each seen dialog is sorted by class name into a record; if two dialogs of one kind appear,
    // the later one overwrites the earlier.
    for (const SeenDialog &dialog : dialogs.seen()) {
        if (dialog.className == QLatin1String("QInputDialog"))
            seen.dialog = {true, dialog.title, dialog.text, dialog.echoMode};
        else if (dialog.className == QLatin1String("QMessageBox"))
            seen.box = {true, dialog.title, dialog.text};
    }
    return seen;
}

// True when something on the share port accepts a RawPeer connection; tests use it to prove that
// no server is left listening.
bool sharePortOpen()
{
    return RawPeer(ShareProtocol::ServerPort).isConnected();
}

QStringList logLines(const QTextEdit *log)
{
    const QString text = log->toPlainText();
    // QString::split on an empty string gives one empty entry, so an empty log is mapped to an
    // empty list; "Server started.\nServer closed." gives two entries.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

using StyleRules = QMap<QString, QMap<QString, QString>>;

// Reads "selector { property: value; ... }" blocks; text outside a block lands under "?".
StyleRules parseStyleSheet(const QString &sheet)
{
    StyleRules rules;
    // Splitting on '}' yields one piece per block plus the text after the last brace; for "A { x:
    // 1; } B { y: 2; }" the pieces are "A { x: 1; ", " B { y: 2; " and "", and the last is skipped
    // as blank.
    for (const QString &block : sheet.split(QLatin1Char('}'))) {
        const qsizetype brace = block.indexOf(QLatin1Char('{'));
        if (brace < 0) {
            if (!block.trimmed().isEmpty())
                rules[QStringLiteral("?")][block.trimmed()] = QString();
            continue;
        }
        // The trimmed selector is the key; a repeated selector merges into the same map, and a
        // later property overwrites an earlier one of the same name.
        auto &properties = rules[block.left(brace).trimmed()];
        const QStringList declarations = block.mid(brace + 1).split(QLatin1Char(';'));
        for (const QString &declaration : declarations) {
            if (declaration.trimmed().isEmpty())
                continue;
            // Only the first colon splits, so a value keeps any later colons. With no colon,
            // indexOf gives -1, left(-1) and mid(0) both return the whole text, and the
            // declaration maps to itself.
            const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
            properties[declaration.left(colon).trimmed()] = declaration.mid(colon + 1).trimmed();
        }
    }
    return rules;
}

// Builds the expected parse of a styled push button: a base block with radius, background, white
// text and padding, bold only when asked, and one background colour each for hover and pressed.
StyleRules buttonRules(const QString &radius, const QString &background, const QString &padding,
    bool bold, const QString &hover, const QString &pressed)
{
    StyleRules rules;
    rules[QStringLiteral("QPushButton")] = {{"border-radius", radius},
        {"background-color", background}, {"color", "white"}, {"padding", padding}};
    if (bold)
        rules[QStringLiteral("QPushButton")][QStringLiteral("font-weight")] =
            QStringLiteral("bold");
    rules[QStringLiteral("QPushButton:hover")] = {{"background-color", hover}};
    rules[QStringLiteral("QPushButton:pressed")] = {{"background-color", pressed}};
    return rules;
}

// Searches every layout below root, at any depth, for one whose direct items include the widget or
// sub-layout, and returns the first match. A layout installed directly on a widget is no other
// layout's item, so it yields nullptr.
QLayout *layoutHolding(QWidget *root, const QObject *itemOwner)
{
    const auto layouts = root->findChildren<QLayout *>();
    for (QLayout *layout : layouts) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem *item = layout->itemAt(i);
            if (item->widget() == itemOwner || item->layout() == itemOwner)
                return layout;
        }
    }
    return nullptr;
}

// Position of the owner among the layout's direct items, counting spacers and sub-layouts; -1 when
// it is not a direct item.
int indexInLayout(const QLayout *layout, const QObject *itemOwner)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == itemOwner || item->layout() == itemOwner)
            return i;
    }
    return -1;
}

// Expected URL of a banner release, compared with what UrlCatcher collects.
const QString BannerAddress = QStringLiteral("https://tidelock.example.org/");

} // namespace

// Receives URLs that QDesktopServices routes to the registered handler, so no browser is launched.
// open must be a slot because the handler is invoked by its name.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // URLs in the order they were opened; cleared before every test.
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void formWidgets_data();
    void formWidgets();
    void formLayouts_data();
    void formLayouts();
    void windowSizeAndFocusChain();
    void formStyleSheets_data();
    void formStyleSheets();
    void constructorStyleSheets_data();
    void constructorStyleSheets();
    void resources_data();
    void resources();
    void startupDefaults();
    void serverButtonShowsWholeText_data();
    void serverButtonShowsWholeText();
    void slotTable();

    void serverStartsStopsAndStartsAgain();
    void cancelledPasswordDialogStartsNothing();
    void emptyPasswordStartsNothing();
    void serverThatCannotListenIsReported();
    void closingWindowStopsServer();

    void bannerReleaseOpensAddress_data();
    void bannerReleaseOpensAddress();
    void bannerPressOpensNothing();

private:
    // Finds a descendant of the window by object name at any depth; returns null when the name is
    // missing or the object is not a T.
    template<typename T>
    T *widget(const char *name) const
    {
        return m_window->findChild<T *>(QLatin1String(name));
    }
    // Same as the free helper, bound to this window's server toggle button.
    ServerButtonClick clickServerButton(const QString &password, bool accept = true)
    {
        return ::clickServerButton(widget<QPushButton>("serverToggleButton"), password, accept);
    }

    // Recreated by init for every test; reset() destroys the window together with its children,
    // including any running server.
    std::unique_ptr<MainWindow> m_window;
    // A member, so it outlives every window and stays registered as the https handler for the
    // whole run.
    UrlCatcher m_urls;
};

void TestMainWindow::initTestCase()
{
    // Registers the compiled resources so that ":/images" and ":/icons" paths load.
    Q_INIT_RESOURCE(resources);
    TestMessages::start();
    // From here on, every https URL opened through QDesktopServices goes to m_urls.open instead of
    // the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
}

void TestMainWindow::cleanupTestCase()
{
    // Removed before m_urls is destroyed along with the test object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void TestMainWindow::init()
{
    // Captured messages from earlier tests are dropped, so anyContains only sees this test's
    // output.
    TestMessages::lines().clear();
    m_urls.opened.clear();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    // Geometry, focus and coordinate mapping are only meaningful once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestMainWindow::cleanup()
{
    m_window.reset();
    // QTRY_VERIFY polls until the port refuses connections, so a server still shutting down cannot
    // leak into the next test's port checks.
    QTRY_VERIFY(!sharePortOpen());
}

void TestMainWindow::formWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("index");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");

    // QWIDGETSIZE_MAX means no limit in that direction.
    const int max = QWIDGETSIZE_MAX;
    // The row tag equals the object name, so a failing row names the widget. index counts every
    // item of the holding layout, spacers included; label_2 is at 1 because horizontalLayout opens
    // with a spacer.
    const auto row = [](const char *name, const char *className, const char *layout, int index,
                         QSize minimum, QSize maximum) {
        QTest::newRow(name) << name << className << layout << index << minimum << maximum;
    };
    row("label_title", "QLabel", "titleLayout", 1, {0, 0}, {max, 50});
    row("label_2", "QLabel", "horizontalLayout", 1, {175, 25}, {max, 25});
    row("label_3", "QLabel", "horizontalLayout", 2, {175, 25}, {max, 25});
    row("ipLineEdit", "QComboBox", "leftLayout", 0, {150, 30}, {150, 30});
    row("clientPasswordLineEdit", "QLineEdit", "leftLayout", 1, {150, 0}, {175, max});
    row("clearLoginsButton", "QPushButton", "horizontalLayout_3", 1, {0, 0}, {max, max});
    row("saveLoginButton", "QPushButton", "horizontalLayout_3", 3, {0, 0}, {100, 25});
    row("portLineEdit", "QLineEdit", "horizontalLayout_3", 5, {0, 0}, {60, 25});
    // Wide enough for "Start Server" and "Stop Server" whatever the font.
    row("serverToggleButton", "QPushButton", "horizontalLayout_5", 1, {0, 25}, {max, 30});
    row("connectToServerButton", "QPushButton", "horizontalLayout_5", 2, {75, 25}, {75, 25});
    row("logTextEdit", "QTextEdit", "leftLayout", 5, {0, 0}, {max, max});
    row("localFileListWidget", "LocalFileListWidget", "horizontalLayout_4", 1, {175, 0},
        {max, max});
    row("remoteFileListWidget", "RemoteFileListWidget", "horizontalLayout_4", 2, {175, 0},
        {max, max});
    row("uploadProgressBar", "QProgressBar", "progressBarLayout", 1, {175, 25}, {1677721, 25});
    row("downloadProgressBar", "QProgressBar", "progressBarLayout", 2, {175, 25}, {1677721, 25});
    row("label", "QLabel", "verticalLayout", 2, {150, 25}, {150, 25});
}

void TestMainWindow::formWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, layout);
    QFETCH(int, index);
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);

    auto *central = widget<QWidget>("centralwidget");
    QVERIFY(central);
    // The widget named centralwidget must be the one the window actually shows.
    QCOMPARE(m_window->centralWidget(), central);
    auto *w = central->findChild<QWidget *>(name);
    QVERIFY(w);
    // Direct child of the central widget, not nested inside another container widget.
    QCOMPARE(w->parentWidget(), central);
    // Exact class name, so a subclass or base class fails the row.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QLayout *holder = layoutHolding(central, w);
    QVERIFY(holder);
    QCOMPARE(holder->objectName(), layout);
    // Checks the slot order inside the holding layout, not just membership.
    QCOMPARE(indexInLayout(holder, w), index);
    QCOMPARE(w->minimumSize(), minimum);
    QCOMPARE(w->maximumSize(), maximum);
}

void TestMainWindow::formLayouts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentLayout");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("spacers");

    const auto row = [](const char *name, const char *className, const char *parent, int index,
                         int items, int spacers) {
        QTest::newRow(name) << name << className << parent << index << items << spacers;
    };
    // An empty parent with index -1 marks the top layout, installed directly on the central
    // widget. items counts widgets, sub-layouts and spacers; for titleLayout these are 4 in all, 1
    // of them a spacer.
    row("verticalLayout", "QVBoxLayout", "", -1, 3, 0);
    row("titleLayout", "QVBoxLayout", "verticalLayout", 0, 4, 1);
    row("horizontalLayout", "QHBoxLayout", "titleLayout", 2, 4, 2);
    row("mainContentLayout", "QHBoxLayout", "titleLayout", 3, 2, 1);
    row("horizontalLayout_4", "QHBoxLayout", "mainContentLayout", 0, 3, 0);
    row("leftLayout", "QVBoxLayout", "horizontalLayout_4", 0, 6, 1);
    row("horizontalLayout_3", "QHBoxLayout", "leftLayout", 2, 6, 3);
    row("horizontalLayout_5", "QHBoxLayout", "leftLayout", 3, 3, 1);
    row("progressBarLayout", "QHBoxLayout", "verticalLayout", 1, 4, 2);
}

void TestMainWindow::formLayouts()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentLayout);
    QFETCH(int, index);
    QFETCH(int, items);
    QFETCH(int, spacers);

    auto *central = widget<QWidget>("centralwidget");
    auto *layout = central->findChild<QLayout *>(name);
    QVERIFY(layout);
    QCOMPARE(QString::fromLatin1(layout->metaObject()->className()), className);
    if (parentLayout.isEmpty()) {
        // The top layout is no layout's item, so layoutHolding cannot find it; it is compared with
        // central->layout() instead.
        QCOMPARE(central->layout(), layout);
    } else {
        QLayout *holder = layoutHolding(central, layout);
        QVERIFY(holder);
        QCOMPARE(holder->objectName(), parentLayout);
        QCOMPARE(indexInLayout(holder, layout), index);
    }
    QCOMPARE(layout->count(), items);
    int spacerCount = 0;
    // A layout item is a spacer exactly when spacerItem() is non-null.
    for (int i = 0; i < layout->count(); ++i)
        spacerCount += layout->itemAt(i)->spacerItem() ? 1 : 0;
    QCOMPARE(spacerCount, spacers);
}

void TestMainWindow::windowSizeAndFocusChain()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Tidelock"));
    QCOMPARE(m_window->size(), QSize(625, 420));
    QCOMPARE(m_window->minimumSize(), QSize(625, 420));
    QCOMPARE(m_window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    // Qt clamps a resize below the minimum size, so the window stays at 625x420.
    m_window->resize(300, 200);
    QCOMPARE(m_window->size(), QSize(625, 420));

    // The banner sits centred at the bottom, below the progress bars.
    auto *banner = widget<QLabel>("label");
    QCOMPARE(banner->size(), QSize(150, 25));
    const QRect bannerRect(banner->mapTo(m_window.get(), QPoint(0, 0)), banner->size());
    // QRect::center of a 150-wide rect starting at L is L+74, and the window's half width 625/2 is
    // truncated to 312, so a one-pixel tolerance absorbs the rounding.
    QVERIFY(qAbs(bannerRect.center().x() - m_window->width() / 2) <= 1);
    auto *progress = widget<QProgressBar>("downloadProgressBar");
    // Mapping (0, height) gives the first row below the download bar, so the banner must start at
    // or beneath it.
    QVERIFY(bannerRect.top() >= progress->mapTo(m_window.get(), QPoint(0, progress->height())).y());

    // Tab walks the widgets in the order they were created; the log pane keeps its Tab keys.
    m_window->activateWindow();
    // Tab only moves focus inside the active window.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    widget<QWidget>("ipLineEdit")->setFocus();
    const QStringList expected {"ipLineEdit", "clientPasswordLineEdit", "clearLoginsButton",
        "saveLoginButton", "portLineEdit", "serverToggleButton", "connectToServerButton",
        "logTextEdit"};
    QStringList chain;
    // Records exactly as many focus holders as expected, pressing Tab after each one; a missing
    // focus widget fails at once.
    while (chain.size() < expected.size()) {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        // The editable host box hands its focus to its own line edit.
        chain << (focus->objectName().isEmpty() ? focus->parentWidget()->objectName()
                                                : focus->objectName());
        // The key goes to whatever currently has focus, just as a real Tab press would.
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QCOMPARE(chain, expected);
}

void TestMainWindow::formStyleSheets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sheet");

    // One sheet shared by the three input fields; the comparison is exact, so the newline between
    // declarations matters.
    const QString field =
        QStringLiteral("background-color: rgb(243, 243, 243);\ncolor: rgb(0, 0, 0);");
    // The space before the first newline is part of the expected text.
    const QString bar = QStringLiteral("background-color: rgb(0, 0, 0); \n"
                                       "selection-background-color:rgb(0, 12, 177);\n"
                                       "color: white;\n"
                                       "alternate-background-color: rgb(0, 0, 127);");
    QTest::newRow("window") << "MainWindow"
                            << "background-color: rgb(0, 0, 0);";
    QTest::newRow("title") << "label_title"
                           << "color: rgb(0, 12, 177); font: 600 30pt \"Noto Sans\";";
    QTest::newRow("host box") << "ipLineEdit" << field;
    QTest::newRow("password field") << "clientPasswordLineEdit" << field;
    QTest::newRow("port field") << "portLineEdit" << field;
    QTest::newRow("upload bar keeps its final line break") << "uploadProgressBar" << bar + "\n";
    QTest::newRow("download bar") << "downloadProgressBar" << bar;
}

void TestMainWindow::formStyleSheets()
{
    QFETCH(QString, name);
    QFETCH(QString, sheet);

    // findChild only searches children, so the window itself is matched by name here.
    auto *w =
        name == QLatin1String("MainWindow") ? m_window.get() : m_window->findChild<QWidget *>(name);
    // Exact string comparison, so whitespace and line breaks count.
    QCOMPARE(w->styleSheet(), sheet);
}

void TestMainWindow::constructorStyleSheets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<StyleRules>("rules");

    // Shared by both file panes: the list, its items, and the selected and hover states.
    StyleRules pane;
    pane[QStringLiteral("QListWidget")] = {{"background-color", "rgb(243, 243, 243)"},
        {"font", "600 11pt \"Noto Sans\""}, {"color", "rgb(0, 0, 0)"}};
    pane[QStringLiteral("QListWidget::item")] = {{"padding", "1px"}};
    pane[QStringLiteral("QListWidget::item:selected")] = {
        {"background-color", "rgb(0, 12, 177)"}, {"color", "white"}};
    pane[QStringLiteral("QListWidget::item:hover")] = {
        {"background-color", "rgb(0, 12, 177)"}, {"color", "white"}};
    // The two large buttons: 6px radius, 5px padding and bold text.
    const StyleRules main = buttonRules(
        "6px", "rgb(0, 12, 177)", "5px 5px", true, "rgb(20, 40, 200)", "rgb(10, 20, 120)");

    QTest::newRow("local pane") << "localFileListWidget" << pane;
    QTest::newRow("remote pane") << "remoteFileListWidget" << pane;
    QTest::newRow("connect button") << "connectToServerButton" << main;
    QTest::newRow("server button") << "serverToggleButton" << main;
    // Smaller, not bold, with the same blue shades as the large buttons.
    QTest::newRow("save button") << "saveLoginButton"
                                 << buttonRules("4px", "rgb(0, 12, 177)", "2px 2px", false,
                                        "rgb(20, 40, 200)", "rgb(10, 20, 120)");
    // The same shape as the save button, in red shades.
    QTest::newRow("clear button") << "clearLoginsButton"
                                  << buttonRules("4px", "rgb(153, 0, 0)", "2px 2px", false,
                                         "rgb(252, 3, 3)", "rgb(82, 2, 2)");
}

void TestMainWindow::constructorStyleSheets()
{
    QFETCH(QString, name);
    QFETCH(StyleRules, rules);

    // Comparing the parsed maps ignores whitespace and the order of blocks and declarations, so
    // "a: b; c: d" equals "c:d;a:b". This differs from the exact text comparison in
    // formStyleSheets.
    QCOMPARE(parseStyleSheet(m_window->findChild<QWidget *>(name)->styleSheet()), rules);
}

void TestMainWindow::resources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("bitsPerChannel");

    QTest::newRow("banner") << ":/images/drumbrae_banner.png" << QSize(150, 25) << 16;
    QTest::newRow("emblem") << ":/images/vossel100.png" << QSize(200, 35) << 16;
    QTest::newRow("file icon") << ":/icons/file.png" << QSize(75, 75) << 8;
    QTest::newRow("folder icon") << ":/icons/folder.png" << QSize(75, 42) << 8;
}

void TestMainWindow::resources()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(int, bitsPerChannel);

    // Loads through the resource system; the image is null if the path is missing or cannot be
    // decoded.
    const QImage image(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());
    // A 16-bit-per-channel image must load as RGBA64 and an 8-bit one as ARGB32; both formats
    // carry alpha.
    const QImage::Format expected =
        bitsPerChannel == 16 ? QImage::Format_RGBA64 : QImage::Format_ARGB32;
    QCOMPARE(image.format(), expected);
}

void TestMainWindow::startupDefaults()
{
    auto *host = widget<QComboBox>("ipLineEdit");
    QVERIFY(host->isEditable());
    QCOMPARE(host->currentText(), QStringLiteral("127.0.0.1"));
    QCOMPARE(host->placeholderText(), QStringLiteral("  IP Address"));
    // Neither the box nor its inner line edit accepts drops.
    QVERIFY(!host->acceptDrops());
    // A drop lands on the widget under the pointer, which is the box's own line edit.
    QVERIFY(!host->lineEdit()->acceptDrops());

    auto *password = widget<QLineEdit>("clientPasswordLineEdit");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(password->text().isEmpty());
    QCOMPARE(password->placeholderText(), QStringLiteral("  Password"));

    auto *port = widget<QLineEdit>("portLineEdit");
    QCOMPARE(port->text(), QStringLiteral("12345"));
    QCOMPARE(port->placeholderText(), QStringLiteral("Port"));

    QCOMPARE(widget<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
    QCOMPARE(widget<QPushButton>("connectToServerButton")->text(), QStringLiteral("Connect"));
    QCOMPARE(widget<QPushButton>("saveLoginButton")->text(), QStringLiteral("Save"));
    QCOMPARE(widget<QPushButton>("clearLoginsButton")->text(), QStringLiteral("Clear"));
    QCOMPARE(widget<QLabel>("label_2")->text(), QStringLiteral("Local Files"));
    QCOMPARE(widget<QLabel>("label_3")->text(), QStringLiteral("Remote Files"));
    // The title shows the emblem image through rich text rather than plain text.
    QCOMPARE(widget<QLabel>("label_title")->text(),
        QStringLiteral("<html><head/><body><p><img src=\":/images/vossel100.png\"/></p>"
                       "</body></html>"));

    auto *log = widget<QTextEdit>("logTextEdit");
    QVERIFY(log->toPlainText().isEmpty());
    // The log pane stays editable.
    QVERIFY(!log->isReadOnly());
    QVERIFY(!log->acceptDrops());
    QCOMPARE(widget<QProgressBar>("uploadProgressBar")->value(), 0);
    QCOMPARE(widget<QProgressBar>("downloadProgressBar")->value(), 0);

    auto *remote = widget<RemoteFileListWidget>("remoteFileListWidget");
    // With a custom policy the widget emits customContextMenuRequested instead of showing a
    // default menu.
    QCOMPARE(remote->contextMenuPolicy(), Qt::CustomContextMenu);
    QCOMPARE(remote->count(), 0);
    QVERIFY(remote->acceptDrops());
    QVERIFY(widget<LocalFileListWidget>("localFileListWidget")->acceptDrops());

    auto *banner = widget<QLabel>("label");
    QVERIFY(banner->text().isEmpty());
    // The pixmap already matches the label's fixed 150x25, and scaled contents stretches it to the
    // label anyway.
    QCOMPARE(banner->pixmap().size(), QSize(150, 25));
    QVERIFY(banner->hasScaledContents());
    QCOMPARE(banner->cursor().shape(), Qt::PointingHandCursor);

    // No server or socket object exists until the server button is used.
    QVERIFY(m_window->findChildren<FileSharingServer *>().isEmpty());
    QVERIFY(m_window->findChildren<QTcpSocket *>().isEmpty());
    QVERIFY(!sharePortOpen());
}

void TestMainWindow::serverButtonShowsWholeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("stopped") << "Start Server";
    QTest::newRow("running") << "Stop Server";
}

// The text is drawn centred in the area inside the button's padding and clipped to it.
void TestMainWindow::serverButtonShowsWholeText()
{
    QFETCH(QString, text);
    auto *button = widget<QPushButton>("serverToggleButton");
    button->setText(text);
    // The new text's layout request is posted; let the layouts settle.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    // The style option is built from the button's current state with the text under test, matching
    // what the style uses when painting.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    const QRect contents =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const QFontMetrics metrics = button->fontMetrics();
    // The larger of the advance width and the ink width is used, because glyphs can reach past
    // their advance.
    const int textWidth = qMax(metrics.horizontalAdvance(text), metrics.boundingRect(text).width());
    QVERIFY2(textWidth <= contents.width(),
        qPrintable(QStringLiteral("%1 px of text in %2 px").arg(textWidth).arg(contents.width())));
    QVERIFY(metrics.height() <= contents.height());
}

void TestMainWindow::slotTable()
{
    const QStringList expected {
        "refreshLocalFileList()",
        "loadSavedLogins()",
        "on_serverToggleButton_clicked()",
        "on_connectToServerButton_clicked()",
        "onRemoteItemDoubleClicked(QListWidgetItem*) item",
        "refreshRemoteDirectory(QString) remoteDir",
        "downloadFile(QString,QString) remoteFilePath,savePath",
        "on_localFileListWidget_itemDoubleClicked(QListWidgetItem*) item",
        "uploadFile(QString,QString) localFilePath,remoteDir",
        "on_saveLoginButton_clicked()",
        "handleSavedLoginChanged(QString) selectedIp",
        "on_clearLoginsButton_clicked()",
        "eventFilter(QObject*,QEvent*) watched,event",
        "showRemoteContextMenu(QPoint) pos",
        "compressAndDownloadSelectedRemoteItems()",
    };
    // methodOffset skips the methods inherited from base classes, so only MainWindow's own methods
    // are listed, in declaration order.
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("MainWindow"));
    QStringList table;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // Every own method must be a private slot; any signal, invokable or public slot fails the
        // test.
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        // Entry format is the signature, then a space and the comma-joined parameter names, e.g.
        // "uploadFile(QString,QString) localFilePath,remoteDir".
        QString entry = QString::fromLatin1(method.methodSignature());
        const QList<QByteArray> names = method.parameterNames();
        if (!names.isEmpty())
            entry += QLatin1Char(' ') + QString::fromLatin1(names.join(','));
        table << entry;
    }
    QCOMPARE(table, expected);
}

void TestMainWindow::serverStartsStopsAndStartsAgain()
{
    auto *button = widget<QPushButton>("serverToggleButton");
    auto *log = widget<QTextEdit>("logTextEdit");
    // Two different passwords tell apart which server answers and whether either one leaks into
    // any output.
    const QString firstPassword = QStringLiteral("tide-first-7Qx");
    const QString secondPassword = QStringLiteral("tide-second-9Kw");

    const ServerButtonClick start = clickServerButton(firstPassword);
    QVERIFY(start.dialog.seen);
    QCOMPARE(start.dialog.title, QStringLiteral("Set Password"));
    QCOMPARE(start.dialog.label, QStringLiteral("Password:"));
    QCOMPARE(start.dialog.echoMode, QLineEdit::Password);
    // A successful start shows no message box.
    QVERIFY(!start.box.seen);

    QCOMPARE(button->text(), QStringLiteral("Stop Server"));
    // QPointer turns null once the server object is destroyed, which the stop step relies on.
    QPointer<FileSharingServer> first = m_window->findChild<FileSharingServer *>();
    QVERIFY(first);
    QVERIFY(first->isListening());
    // "LIST|ROOT" carries no password, and the root reply still comes back.
    QCOMPARE(RawPeer::exchange({"LIST|ROOT"}), ShareProtocol::rootReply());
    // With the right password the reply starts with '['.
    QCOMPARE(RawPeer::exchange({"LIST|" + firstPassword.toUtf8() + "|/"}).left(1), QByteArray("["));
    QCOMPARE(RawPeer::exchange({"LIST|" + secondPassword.toUtf8() + "|/"}),
        QByteArray(ShareProtocol::InvalidPassword));
    // The start is reported in captured messages, but the checks at the end prove the message
    // omits the password itself.
    QVERIFY(TestMessages::anyContains(QStringLiteral("Server started with password:")));

    // While running, a click stops the server without asking for a password, so the passed text is
    // never used.
    const ServerButtonClick stop = clickServerButton(QString());
    QVERIFY(!stop.dialog.seen);
    // The first server object is already destroyed, not merely stopped.
    QVERIFY(!first);
    QCOMPARE(button->text(), QStringLiteral("Start Server"));
    QVERIFY(!sharePortOpen());

    const ServerButtonClick restart = clickServerButton(secondPassword);
    QVERIFY(restart.dialog.seen);
    QCOMPARE(button->text(), QStringLiteral("Stop Server"));
    // Exactly one server exists after the restart, so nothing is left over from the first run.
    QCOMPARE(m_window->findChildren<FileSharingServer *>().size(), 1);
    QCOMPARE(
        RawPeer::exchange({"LIST|" + secondPassword.toUtf8() + "|/"}).left(1), QByteArray("["));

    // The log holds one line per event and no password.
    QCOMPARE(logLines(log), QStringList({"Server started.", "Server closed.", "Server started."}));
    QVERIFY(!log->toPlainText().contains(firstPassword));
    QVERIFY(!log->toPlainText().contains(secondPassword));
    QVERIFY(!TestMessages::anyContains(firstPassword));
    QVERIFY(!TestMessages::anyContains(secondPassword));
}

void TestMainWindow::cancelledPasswordDialogStartsNothing()
{
    // Text is typed and then the dialog is cancelled, so the typed password must have no effect.
    const ServerButtonClick click =
        clickServerButton(QStringLiteral("typed-then-cancelled"), false);

    QVERIFY(click.dialog.seen);
    QVERIFY(!click.box.seen);
    QCOMPARE(widget<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
    QVERIFY(m_window->findChildren<FileSharingServer *>().isEmpty());
    // A cancelled start logs nothing.
    QVERIFY(widget<QTextEdit>("logTextEdit")->toPlainText().isEmpty());
    QVERIFY(!sharePortOpen());
}

void TestMainWindow::emptyPasswordStartsNothing()
{
    // Accepting the dialog with empty text must be refused with an error box.
    const ServerButtonClick click = clickServerButton(QString());

    QVERIFY(click.dialog.seen);
    QVERIFY(click.box.seen);
    QCOMPARE(click.box.title, QStringLiteral("Error"));
    QCOMPARE(click.box.text, QStringLiteral("A share password is required."));
    QCOMPARE(widget<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
    QVERIFY(m_window->findChildren<FileSharingServer *>().isEmpty());
    QVERIFY(widget<QTextEdit>("logTextEdit")->toPlainText().isEmpty());
    QVERIFY(!sharePortOpen());
}

void TestMainWindow::serverThatCannotListenIsReported()
{
    // Holds the share port, so the window's server cannot bind it.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, ShareProtocol::ServerPort));
    // A second listen on the same port captures the operating system's exact error text, so the
    // expected message fits any platform.
    QTcpServer probe;
    QVERIFY(!probe.listen(QHostAddress::Any, ShareProtocol::ServerPort));
    const QString expected = QStringLiteral("Server could not start: ") + probe.errorString();
    const QString password = QStringLiteral("tide-taken-3Rv");

    const ServerButtonClick failed = clickServerButton(password);
    QVERIFY(failed.box.seen);
    QCOMPARE(failed.box.title, QStringLiteral("Server Error"));
    QCOMPARE(failed.box.text, expected);
    auto *log = widget<QTextEdit>("logTextEdit");
    // The failure also appears in the log, as its only line.
    QCOMPARE(logLines(log), QStringList {expected});
    QCOMPARE(widget<QPushButton>("serverToggleButton")->text(), QStringLiteral("Start Server"));
    QVERIFY(m_window->findChildren<FileSharingServer *>().isEmpty());
    // The password appears in no captured message, even on failure.
    QVERIFY(!TestMessages::anyContains(password));

    // Once the port is free the button starts a server as usual.
    squatter.close();
    const ServerButtonClick retry = clickServerButton(QStringLiteral("tide-free-5Lm"));
    QVERIFY(!retry.box.seen);
    // The log keeps the earlier failure and adds the new start.
    QCOMPARE(logLines(log), QStringList({expected, "Server started."}));
    QCOMPARE(RawPeer::exchange({"LIST|ROOT"}), ShareProtocol::rootReply());
}

void TestMainWindow::closingWindowStopsServer()
{
    clickServerButton(QStringLiteral("tide-close-2Pz"));
    QPointer<FileSharingServer> server = m_window->findChild<FileSharingServer *>();
    QVERIFY(server);
    QVERIFY(sharePortOpen());

    QString lastLog;
    auto *log = widget<QTextEdit>("logTextEdit");
    // The lambda keeps the last log text seen before the window goes away; the connection ends
    // when the log is destroyed.
    connect(log, &QTextEdit::textChanged, this, [&lastLog, log] { lastLog = log->toPlainText(); });

    m_window->close();
    m_window.reset();
    // Destroying the window destroys the server with it.
    QVERIFY(!server);
    QVERIFY(!sharePortOpen());
    // Unlike stopping by the button, closing the window does not log "Server closed.".
    QVERIFY(!lastLog.contains(QStringLiteral("Server closed.")));
}

void TestMainWindow::bannerReleaseOpensAddress_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left button") << Qt::LeftButton;
    QTest::newRow("right button") << Qt::RightButton;
    QTest::newRow("middle button") << Qt::MiddleButton;
}

void TestMainWindow::bannerReleaseOpensAddress()
{
    QFETCH(Qt::MouseButton, button);
    auto *banner = widget<QLabel>("label");
    // The centre of the banner in its own coordinates.
    const QPointF centre = QRectF(banner->rect()).center();

    // A bare release with no buttons still held and no press before it; only the release is meant
    // to open the address.
    QMouseEvent release(QEvent::MouseButtonRelease, centre, banner->mapToGlobal(centre), button,
        Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers straight to the banner and synchronously, so the URL handler has already
    // run when it returns.
    QCoreApplication::sendEvent(banner, &release);

    // Exactly one URL is opened for one release, whichever mouse button it was.
    QCOMPARE(m_urls.opened, QList<QUrl> {QUrl(BannerAddress)});
    // A label that saw the release would have ignored it.
    QVERIFY(release.isAccepted());
}

void TestMainWindow::bannerPressOpensNothing()
{
    auto *banner = widget<QLabel>("label");
    const QPointF centre = QRectF(banner->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, banner->mapToGlobal(centre), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    // A press alone must not open anything.
    QCoreApplication::sendEvent(banner, &press);
    QCOMPARE(m_urls.opened, QList<QUrl>());

    // A release elsewhere in the window is not the banner's.
    auto *title = widget<QLabel>("label_title");
    // The point is in the title label's coordinates, and the event goes to the title, not the
    // banner.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5),
        title->mapToGlobal(QPointF(5, 5)), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(title, &release);
    QCOMPARE(m_urls.opened, QList<QUrl>());
}

// QTEST_MAIN creates a QApplication, which the widgets need, and runs the private slots; the moc
// include is required because Q_OBJECT classes are defined in this .cpp.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
