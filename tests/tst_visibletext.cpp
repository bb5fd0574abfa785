#include "visibletext.h"

#include <QTest>

class TestVisibleText : public QObject
{
    Q_OBJECT

private slots:
    void shown_data();
    void shown();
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
}

void TestVisibleText::shown()
{
    QFETCH(QString, text);
    QFETCH(QString, visible);
    QCOMPARE(VisibleText::shown(text), visible);
    // What is shown once shows the same again.
    QCOMPARE(VisibleText::shown(visible), visible);
}

QTEST_GUILESS_MAIN(TestVisibleText)
#include "tst_visibletext.moc"
