// The latency estimate of one gateway: one slow round trip among others decides nothing, a link
// that stays slow does, and only recent samples count once there are enough of them.
#include "gateway/latency_estimate.h"

#include <QtTest>

namespace {

// Samples as (latency ms, age ms at the estimate), oldest first.
struct SAged
{
    uint32_t latencyMs;
    int64_t ageMs;
};
using SAgedList = QList<SAged>;

constexpr int64_t minuteMs = 60 * 1000;
constexpr int64_t nowMs = 1000 * minuteMs;

SAgedList repeated(uint32_t latencyMs, int count, int64_t ageMs = 0)
{
    return SAgedList(count, SAged{latencyMs, ageMs});
}

}  // namespace

Q_DECLARE_METATYPE(SAgedList)

class TestLatencyEstimate : public QObject
{
    Q_OBJECT
private slots:
    void estimate_data();
    void estimate();
    void keepsTheNewestTwenty();
};

void TestLatencyEstimate::estimate_data()
{
    QTest::addColumn<SAgedList>("samples");
    QTest::addColumn<uint>("expected");
    QTest::newRow("none") << SAgedList() << 0u;
    QTest::newRow("one") << SAgedList{{950, 0}} << 950u;
    // A single slow TX_ACK after a quick one: never the single largest.
    QTest::newRow("a hiccup after one quick") << SAgedList{{3, 2000}, {950, 0}} << 3u;
    QTest::newRow("a slow one first, then a quick probe") << SAgedList{{950, 2000}, {4, 0}} << 4u;
    QTest::newRow("one slow among ten") << repeated(20, 9) + SAgedList{{950, 0}} << 20u;
    // The nearest-rank 90th percentile of 20: the 18th smallest.
    QTest::newRow("two slow among twenty") << repeated(20, 18) + repeated(950, 2) << 20u;
    QTest::newRow("three slow among twenty") << repeated(20, 17) + repeated(950, 3) << 950u;
    // A link that stays slow (cellular backhaul) is believed at once.
    QTest::newRow("two slow") << SAgedList{{5000, 1000}, {5100, 0}} << 5000u;
    QTest::newRow("slow link") << SAgedList{{4800, 40000}, {5000, 30000}, {5100, 20000}, {4900, 10000}, {5300, 0}}
                               << 5100u;
    QTest::newRow("equal largest") << SAgedList{{10, 3000}, {700, 2000}, {700, 0}} << 700u;
    // Five recent samples or more: the older ones do not count.
    QTest::newRow("old slow ones forgotten")
        << repeated(2000, 5, 40 * minuteMs) + repeated(30, 5, minuteMs) << 30u;
    // Fewer recent ones: the newest five count whatever their age.
    QTest::newRow("seldom measured")
        << repeated(2000, 3, 120 * minuteMs) + repeated(30, 2, 50 * minuteMs) + repeated(40, 2, minuteMs) << 40u;
    QTest::newRow("seldom measured, slow among the newest five")
        << repeated(30, 5, 120 * minuteMs) + SAgedList{{2000, 90 * minuteMs}, {2100, 80 * minuteMs}} + repeated(30, 3, 0)
        << 2000u;
}

void TestLatencyEstimate::estimate()
{
    QFETCH(SAgedList, samples);
    QFETCH(uint, expected);
    CLatencyEstimate estimate;
    for (const SAged &sample : std::as_const(samples))
        estimate.add(sample.latencyMs, nowMs - sample.ageMs);
    QCOMPARE(estimate.isEmpty(), samples.isEmpty());
    QCOMPARE(estimate.estimate(nowMs), expected);
}

void TestLatencyEstimate::keepsTheNewestTwenty()
{
    CLatencyEstimate estimate;
    for (int i = 0; i < 5; ++i)
        estimate.add(3000, nowMs);
    for (int i = 0; i < CLatencyEstimate::keptSamples; ++i)
        estimate.add(uint32_t(10 + i), nowMs);
    QCOMPARE(estimate.size(), CLatencyEstimate::keptSamples);
    // 10 .. 29: the 18th smallest.
    QCOMPARE(estimate.estimate(nowMs), 27u);
}

QTEST_APPLESS_MAIN(TestLatencyEstimate)
#include "tst_latency_estimate.moc"
