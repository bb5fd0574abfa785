/*
 * Checks VisibleText, which rewrites text so that it stays on one line of the log pane and within
 * a length bound. The shown and shortened tables pair an input with its expected output. Each test
 * feeds the result back in and expects it unchanged, so a result that is processed again must stay
 * as it is. The last test passes every UTF-16 code unit through Qt's own text document, as the log
 * pane holds it, and collects any that open a second block or line.
 */
#include "visibletext.h"

#include <QAbstractTextDocumentLayout>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace {

// Kept in a global because the filter below is a plain function pointer and cannot capture;
// everyCharacterStaysOnOneLineOfTheLog fills it from the return of qInstallMessageHandler before
// any message reaches the filter.
QtMessageHandler previousHandler = nullptr;

// The font engine warns once for each script that the machine's fonts cannot shape.
void withoutShapingWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Every other message goes on to the handler that was in place before, so real warnings still
    // show.
    if (!text.contains(QLatin1String("OpenType support missing")))
        previousHandler(type, context, text);
}

} // namespace

class TestVisibleText : public QObject
{
    Q_OBJECT

private slots:
    void shown_data();
    void shown();
    void shortened_data();
    void shortened();
    void everyCharacterStaysOnOneLineOfTheLog();
};

void TestVisibleText::shown_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("visible");

    QTest::newRow("plain text stays as it is") << "report 2024.pdf"
                                               << "report 2024.pdf";
    QTest::newRow("markup stays the characters it is")
        << "<a href=\"https://x.example\">a</a>&amp;<br>"
        << "<a href=\"https://x.example\">a</a>&amp;<br>";
    // A backslash is not doubled, which is what lets shown() map its own output to itself in the
    // second check of shown().
    QTest::newRow("backslash stays one") << "a\\b"
                                         << "a\\b";
    QTest::newRow("letters beyond ASCII stay")
        << QStringLiteral("Grüße 日本 🙂") << QStringLiteral("Grüße 日本 🙂");
    QTest::newRow("line feed") << "a\nb"
                               << "a\\nb";
    QTest::newRow("carriage return") << "a\rb"
                                     << "a\\rb";
    QTest::newRow("tab") << "a\tb"
                         << "a\\tb";
    // Controls without a short escape come out as \x and two hex digits; NUL, line feed, carriage
    // return and tab have their own short forms.
    QTest::newRow("NUL") << QStringLiteral("a%1b").arg(QChar(u'\0')) << "a\\0b";
    QTest::newRow("escape of a terminal sequence") << "\x1b[31mred"
                                                   << "\\x1b[31mred";
    QTest::newRow("other controls in hex") << "\x01\x7f"
                                           << "\\x01\\x7f";
    QTest::newRow("C1 next line") << QStringLiteral("a\u0085b") << "a\\x85b";
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << "a\\u2028b";
    QTest::newRow("paragraph separator") << QStringLiteral("a\u2029b") << "a\\u2029b";
    QTest::newRow("right-to-left override")
        << QStringLiteral("a\u202etxt.exe") << "a\\u202etxt.exe";
    QTest::newRow("first strong isolate") << QStringLiteral("\u2068x\u2069") << "\\u2068x\\u2069";
    QTest::newRow("forged log lines stay on the line")
        << "ERROR: Invalid password.\n[INFO] File uploaded: up.txt"
        << "ERROR: Invalid password.\\n[INFO] File uploaded: up.txt";
    // QTextDocument uses U+FDD0 and U+FDD1 internally to mark where a frame begins and ends, so
    // inserting them raw would split the log pane's block.
    QTest::newRow("frame start mark, a block break in a text document")
        << QStringLiteral("a\ufdd0b") << "a\\ufdd0b";
    QTest::newRow("frame end mark, a block break in a text document")
        << QStringLiteral("a\ufdd1b") << "a\\ufdd1b";
    QTest::newRow("object replacement character, which shows as nothing")
        << QStringLiteral("a\ufffcb") << "a\\ufffcb";
    // This row and the next cover the ends of the escaped ranges, while the row after them fixes
    // their bounds: U+FDCF and U+FDF0 just outside the noncharacter block, U+FFFB just below the
    // object replacement character, and U+FFFD stay as they are.
    QTest::newRow("last noncharacter of the frame marks' block")
        << QStringLiteral("a\ufdefb") << "a\\ufdefb";
    QTest::newRow("noncharacters at the end of the plane")
        << QStringLiteral("\ufffe\uffff") << "\\ufffe\\uffff";
    QTest::newRow("characters around the marks stay")
        << QStringLiteral("\ufdcf\ufdf0\ufffb\ufffd") << QStringLiteral("\ufdcf\ufdf0\ufffb\ufffd");
    QTest::newRow("forged log line behind a frame mark stays on the line")
        << QStringLiteral("ERROR: Invalid password.\ufdd0[INFO] File uploaded: up.txt")
        << "ERROR: Invalid password.\\ufdd0[INFO] File uploaded: up.txt";
}

void TestVisibleText::shown()
{
    QFETCH(QString, text);
    QFETCH(QString, visible);
    QCOMPARE(VisibleText::shown(text), visible);
    // What is shown once shows the same again.
    QCOMPARE(VisibleText::shown(visible), visible);
}

void TestVisibleText::shortened_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("maxLength");
    QTest::addColumn<bool>("escape"); // shown(text, maxLength), else shortened(text, maxLength)
    QTest::addColumn<QString>("visible");

    // The count " ... (N characters more)" takes at most 42 characters of the bound.
    const QString a58(58, QLatin1Char('a'));
    // Worked numbers for the rows below: a bound of 100 minus the 42 kept for the count leaves 58
    // characters, so 200 a's keep 58 and count 200 - 58 = 142.
    QTest::newRow("text at the bound stays whole") << QString(100,
        QLatin1Char('a')) << qsizetype(100) << true << QString(100, QLatin1Char('a'));
    QTest::newRow("line without spaces is cut, the rest counted") << QString(
        200, QLatin1Char('a')) << qsizetype(100) << true << a58 + " ... (142 characters more)";
    // With escape false, shortened() does not escape, so the two characters of "\n" count as plain
    // text: 202 - 58 = 144 are counted.
    QTest::newRow("already shown text is cut alike, its escapes kept as they are")
        << QString(200, QLatin1Char('a')) + "\\n"
        << qsizetype(100) << false << a58 + " ... (144 characters more)";
    // Sixty U+0001 escape to 240 characters; fourteen escapes fill 56 of the 58, a fifteenth would
    // need 60, and the count is of input characters: 60 - 14 = 46.
    QTest::newRow("escapes count toward the bound, and are never split")
        << QString(60, QChar(u'\x01')) << qsizetype(100) << true
        << QString("\\x01").repeated(14) + " ... (46 characters more)";
    // The emoji is a surrogate pair at units 58 and 59; keeping 58 units would split it, so only
    // the 57 a's stay and 57 + 2 + 100 - 57 = 102 units are counted.
    QTest::newRow("surrogate pair at the cut is left out whole")
        << QString(57, QLatin1Char('a')) + QStringLiteral("\U0001F642") + QString(100, 'b')
        << qsizetype(100) << true << QString(57, QLatin1Char('a')) + " ... (102 characters more)";
    // The input is 7 + 1048576 = 1048583 characters; the kept 7 + 8143 = 8150 leave 1048583 - 8150
    // = 1040433 counted.
    QTest::newRow("line of a megabyte without spaces")
        << "ERROR: " + QString(1024 * 1024, QLatin1Char('x')) << VisibleText::MaxShownLength << true
        << "ERROR: " + QString(8143, QLatin1Char('x')) + " ... (1040433 characters more)";
}

void TestVisibleText::shortened()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, maxLength);
    QFETCH(bool, escape);
    QFETCH(QString, visible);

    const QString result =
        escape ? VisibleText::shown(text, maxLength) : VisibleText::shortened(text, maxLength);
    QCOMPARE(result, visible);
    // Whatever the cut, the whole result including its count never exceeds maxLength.
    QVERIFY(result.size() <= maxLength);
    // What is shortened once stays as it is.
    QCOMPARE(VisibleText::shortened(result, maxLength), result);
    QCOMPARE(VisibleText::shown(result, maxLength), result);
}

// Against Qt's own text engine: no character of the Basic Multilingual Plane, shown, makes a
// second block or line where the log pane puts it, nor a line break in its plain text.
void TestVisibleText::everyCharacterStaysOnOneLineOfTheLog()
{
    previousHandler = qInstallMessageHandler(withoutShapingWarnings);
    QStringList broken;
    // Runs over every UTF-16 code unit, lone surrogates included, each framed by 'a' and 'b' so
    // that a break on either side would show.
    for (uint c = 0; c <= 0xffff; ++c) {
        const QString line = VisibleText::shown(QLatin1Char('a') + QChar(char16_t(c)) + 'b');
        QTextDocument document;
        // Asking for the layout makes the document create its layout object, so that the block
        // gets a QTextLayout with lines after the insert.
        document.documentLayout();
        QTextCursor(&document).insertText(line);
        // A very wide text width means no line wraps, so any second line can only come from a
        // character that forces a break.
        document.setTextWidth(1e6);
        const QTextLayout *layout = document.begin().layout();
        if (document.blockCount() != 1 || layout->lineCount() != 1
            || document.toPlainText().contains(QLatin1Char('\n')))
            broken << QStringLiteral("U+%1").arg(c, 4, 16, QLatin1Char('0'));
    }
    // Restored before the verdict, so that later tests see every warning again.
    qInstallMessageHandler(previousHandler);
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QLatin1Char(' '))));
}

QTEST_MAIN(TestVisibleText)
#include "tst_visibletext.moc"
