// One exchange with a scripted server: how it ended, and what it kept of the reply.

#include "scriptedpeer.h"
#include "serverexchange.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using Script = ScriptedPeer::Script;
using Ending = ScriptedPeer::Ending;
using End = ServerExchange::End;

// Registering Script and End as metatypes lets them serve as QTest data columns and be read back
// with QFETCH in ends().
Q_DECLARE_METATYPE(ScriptedPeer::Script)
Q_DECLARE_METATYPE(ServerExchange::End)

namespace {
// Each exchange gets this as its reply bound; the rows send exactly Bound bytes (ends Closed) and
// Bound + 1 bytes (ends TooLong), and 64 * 1024 is the "64 KiB" in the expected failure text.
constexpr qint64 Bound = 64 * 1024;
// The silent-server rows expect "0.3 s" in their failure text, which is this 300 ms written in
// seconds, so changing it means changing those strings too.
constexpr std::chrono::milliseconds ShortIdle {300};
} // namespace

class TestServerExchange : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ends_data();
    void ends();
    void unreachableServer();
    void abortEndsWithoutAWord();
};

void TestServerExchange::initTestCase()
{
    // Runs once before every other slot, so all exchanges in this class use these limits; the idle
    // rows' "0.3 s" matches the first of the two values.
    ServerExchange::setLimitsForTests({ShortIdle, 2 * ShortIdle});
}

void TestServerExchange::ends_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<End>("end");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("failure");

    QTest::newRow("reply and an orderly close")
        << Script {"[]\n"} << End::Closed << QByteArray("[]\n") << "";
    QTest::newRow("close without a reply") << Script {} << End::Closed << QByteArray() << "";
    QTest::newRow("reply and a reset") << Script {"ERROR", 0, "x", -1, Ending::Reset} << End::Reset
                                       << QByteArray("ERROR") << "the server reset the connection";
    QTest::newRow("reply of exactly the bound")
        << Script {QByteArray(Bound, 'a')} << End::Closed << QByteArray(Bound, 'a') << "";
    // The peer stays open, so only the length check can end this exchange, and the kept reply
    // holds all Bound + 1 bytes, not just the first Bound.
    QTest::newRow("reply past the bound is cut")
        << Script {QByteArray(Bound + 1, 'a'), 0, "x", -1, Ending::StayOpen} << End::TooLong
        << QByteArray(Bound + 1, 'a') << "the server's reply is longer than 64 KiB";
    QTest::newRow("server that stays silent")
        << Script {"", 0, "x", -1, Ending::StayOpen} << End::Idle << QByteArray()
        << "the server did not respond for 0.3 s";
    // Even when the exchange ends for idleness, the partial bytes already received stay in
    // reply().
    QTest::newRow("server that goes silent after part of a reply")
        << Script {"[{\"name\"", 0, "x", -1, Ending::StayOpen} << End::Idle
        << QByteArray("[{\"name\"") << "the server did not respond for 0.3 s";
}

void TestServerExchange::ends()
{
    QFETCH(Script, script);
    QFETCH(End, end);
    QFETCH(QByteArray, reply);
    QFETCH(QString, failure);

    ScriptedPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    peer.queue(script);
    QObject owner;
    // QPointer turns null once the exchange is deleted, which is what the wait below relies on;
    // owner as parent still frees it at scope end if that never happens.
    QPointer<ServerExchange> exchange(
        new ServerExchange({QStringLiteral("127.0.0.1"), peer.serverPort(), "pw"}, Bound, &owner));
    QSignalSpy connected(exchange.data(), &ServerExchange::connected);
    End seen {};
    QByteArray kept;
    QString why;
    int finished = 0;
    // The getters are read inside the slot, because afterwards the exchange is gone and the
    // pointer is null; owner as context ties the connection's lifetime to this scope.
    connect(exchange, &ServerExchange::finished, &owner, [&] {
        ++finished;
        seen = exchange->end();
        kept = exchange->reply();
        why = exchange->failure();
    });
    exchange->start("LIST|pw|/");

    // Waiting for the pointer to clear checks that the exchange deletes itself after finishing,
    // and the counts below check that finished and connected fired once each.
    QTRY_VERIFY(exchange.isNull());
    QCOMPARE(finished, 1);
    QCOMPARE(connected.size(), 1);
    QCOMPARE(seen, end);
    QCOMPARE(kept, reply);
    QCOMPARE(why, failure);
    QCOMPARE(peer.requests(), QList<QByteArray> {"LIST|pw|/"});
    // Every row, including those where the peer keeps the socket open, must end with the
    // connection closed from the exchange's side.
    QTRY_COMPARE(peer.openConnections(), 0);
}

void TestServerExchange::unreachableServer()
{
    // Listening and then closing yields a port known to have no listener, so the connection
    // attempt is refused rather than left waiting.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();

    QObject owner;
    QPointer<ServerExchange> exchange(
        new ServerExchange({QStringLiteral("127.0.0.1"), port, {}}, Bound, &owner));
    QSignalSpy connected(exchange.data(), &ServerExchange::connected);
    QSignalSpy finished(exchange.data(), &ServerExchange::finished);
    End seen {};
    QString why;
    connect(exchange, &ServerExchange::finished, &owner, [&] {
        seen = exchange->end();
        why = exchange->failure();
    });
    exchange->start("LIST|pw|/");
    QTRY_VERIFY(exchange.isNull());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(connected.size(), 0);
    QCOMPARE(seen, End::Unreachable);
    // The text is compared literally, so it depends on how the socket layer words a refused
    // connection.
    QCOMPARE(why, QStringLiteral("Connection refused"));
}

void TestServerExchange::abortEndsWithoutAWord()
{
    ScriptedPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    peer.queue(Script {"", 0, "x", -1, Ending::StayOpen});
    QObject owner;
    QPointer<ServerExchange> exchange(
        new ServerExchange({QStringLiteral("127.0.0.1"), peer.serverPort(), {}}, Bound, &owner));
    QSignalSpy finished(exchange.data(), &ServerExchange::finished);
    exchange->start("LIST|pw|/");
    // Waiting until the peer holds the connection makes abort() land mid-exchange rather than
    // before the connect.
    QTRY_COMPARE(peer.openConnections(), 1);
    exchange->abort();
    QTRY_VERIFY(exchange.isNull());
    QTRY_COMPARE(peer.openConnections(), 0);
    // The exchange is deleted, and the peer's side closed, without finished ever being emitted.
    QCOMPARE(finished.size(), 0);
}

QTEST_GUILESS_MAIN(TestServerExchange)
#include "tst_serverexchange.moc"
