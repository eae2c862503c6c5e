// The lines of the tries to reach a database that cannot be reached: the first failure at once,
// then one a minute for all connections to that database together, counting the tries between.
#include "db/framework/connect_retry_lines.h"

#include <QtTest>

using DB_UNI::CConnectRetryLines;

class TestConnectRetryLines : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
};

void TestConnectRetryLines::lines_data()
{
    // Each step: "f<ms>" a failed try at that time of database A (or "g<ms>" of B), "c" A connected;
    // the lines said, in order, as "-" for none or the tries the line counts ("first" for the first).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("said");
    QTest::newRow("one line for a minute of tries")
        << QStringList{"f0", "f1000", "f2000", "f59999"} << QStringList{"first", "-", "-", "-"};
    QTest::newRow("a line a minute, counting the tries")
        << QStringList{"f0", "f1000", "f2000", "f60000", "f61000", "f120000"}
        << QStringList{"first", "-", "-", "3", "-", "2"};
    QTest::newRow("said at once again after a connection")
        << QStringList{"f0", "f1000", "c", "f2000", "f3000"} << QStringList{"first", "-", "first", "-"};
    QTest::newRow("each database its own")
        << QStringList{"f0", "g500", "f1000", "g1500"} << QStringList{"first", "first", "-", "-"};
}

void TestConnectRetryLines::lines()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, said);
    CConnectRetryLines lines;
    QStringList got;
    for (const QString &step : std::as_const(steps)) {
        if (step == QLatin1String("c")) {
            lines.connected(QStringLiteral("A"));
            continue;
        }
        const QString database = step.startsWith(QLatin1Char('f')) ? QStringLiteral("A") : QStringLiteral("B");
        const QString line = lines.failed(database, QStringLiteral("refused"), step.mid(1).toLongLong());
        if (line.isEmpty()) {
            got << QStringLiteral("-");
            continue;
        }
        QVERIFY2(line.startsWith(QLatin1String("Unsuccess try to connect to DB! Error[refused]")), qPrintable(line));
        const QRegularExpression counted(QStringLiteral("after (\\d+) s, (\\d+) tries failed since the last line"));
        const QRegularExpressionMatch m = counted.match(line);
        got << (m.hasMatch() ? m.captured(2) : QStringLiteral("first"));
        if (m.hasMatch())
            QCOMPARE(m.captured(1).toLongLong(), step.mid(1).toLongLong() / 1000);
    }
    QCOMPARE(got, said);
}

QTEST_GUILESS_MAIN(TestConnectRetryLines)
#include "tst_connect_retry_lines.moc"
