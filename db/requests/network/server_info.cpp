/*
 * Runs a timer in a thread of its own and, once a day at the configured local time, sends the
 * database worker an optimisation request whose argument says whether to defragment. The creating
 * call starts the thread, the start slot builds and arms the timer there and reports readiness,
 * and each run arms the timer for the next one. A countdown in the temporary settings carries the
 * defragmentation cycle from run to run. The server information is built apart from all this and
 * touches no member, so a caller in another thread shares no state with the timer.
 */
#include "db/requests/network/server_info.h"

#include "common/logging.h"
#include "common/settings.h"
#include "common/shell_vocabulary.h"
#include "common/single_instance.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"

#include <QPointer>
#include <QThread>
#include <QTimer>

namespace {
SINGLE::CInstance<CSecurityScanerHandler> instance;
// Tells whether a given parent has already deleted the thread object.
QPointer<QThread> maintenanceThreadGuard;

constexpr qint64 dayMs = 86400000;
// A longer period counts like 0: dailyTask then sends no request at all.
constexpr uint maxDefragPeriod = 365;

// The local date and time of `time` on `date`; a time that the clock skips (daylight-saving
// gap) becomes the first whole minute after it that exists.
QDateTime validLocalAt(const QDate &date, const QTime &time)
{
    const QDateTime exact(date, time);
    if (exact.isValid())
        return exact;
    // Seconds are dropped, so the search goes by whole minutes: a skipped 02:30:45 starts at
    // minute 150 and tries 02:31 first.
    const int startMinute = time.hour() * 60 + time.minute();
    for (int step = 1; step <= 24 * 60; ++step) {
        const int minute = startMinute + step;
        // The search may cross midnight: 23:59 is minute 1439, and the next step, 1440, becomes
        // 00:00 of the following day.
        const QDateTime candidate(date.addDays(minute / (24 * 60)),
                                  QTime((minute % (24 * 60)) / 60, minute % 60));
        if (candidate.isValid())
            return candidate;
    }
    return exact;
}
}  // namespace

int CSecurityScanerHandler::readyTimeoutMs = 120000;

CSecurityScanerHandler::CSecurityScanerHandler() : QObject(nullptr) {}

CSecurityScanerHandler *CSecurityScanerHandler::createInstance(QObject *parent)
{
    // Taken outside the lambdas, where the macro would name the lambda instead of this method.
    const char *creator = __PRETTY_FUNCTION__;
    return instance.createInOwnThread([]() { return new CSecurityScanerHandler(); },
                                      [parent, creator](CSecurityScanerHandler *handler, QThread *&thread) {
        // Named before the start, because Qt takes the thread's system name from the object name
        // at that moment.
        thread->setObjectName(QStringLiteral("zelo-maint"));
        SINGLE::startInOwnThreadOrReport(handler, thread, &CSecurityScanerHandler::threadStartedSlot,
                                         &CSecurityScanerHandler::ready, readyTimeoutMs, creator, __LINE__);
        maintenanceThreadGuard = thread;
        if (thread && parent)
            thread->setParent(parent);
    });
}

CSecurityScanerHandler *CSecurityScanerHandler::getInstance()
{
    return instance.get();
}

void CSecurityScanerHandler::deinitInstance()
{
    if (!instance.get())
        return;
    SINGLE::CInstance<CSecurityScanerHandler>::CDestroyer dying(instance);
    if (!dying)
        return;
    // A QTimer may be stopped only from the thread it lives in, so the stop is invoked there and
    // not called directly.
    if (!SINGLE::invokeThreadStopped(dying.get(), false))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    // A null guard means that the thread object is already deleted; the stored pointer would
    // dangle, so it is cleared while `dying` is still in scope.
    if (!maintenanceThreadGuard)
        instance.thread() = nullptr;
}

void CSecurityScanerHandler::appendSelftestEvent(SSecureSelftestEvent _event)
{
    Q_UNUSED(_event)
}

QJsonObject CSecurityScanerHandler::getServerInfoJson()
{
    // One clock reading serves all the fields, so the time and the offset agree even around a
    // clock change. The time is in milliseconds, the offset in seconds: 7200 for UTC+2.
    const QDateTime now = QDateTime::currentDateTime();
    QJsonObject time;
    time.insert(QStringLiteral("utc"), now.toMSecsSinceEpoch());
    time.insert(QStringLiteral("time_zone"), now.timeZoneAbbreviation());
    time.insert(QStringLiteral("time_zone_utc_offset"), now.offsetFromUtc());
    QJsonObject info;
    info.insert(QStringLiteral("version"), APP_VERSION + QStringLiteral(" [WIN]"));
    info.insert(QStringLiteral("time"), time);
    return info;
}

void CSecurityScanerHandler::threadStartedSlot()
{
    // Created only once the thread runs, since a timer must be started in the thread it belongs
    // to. Until then the pointer is null, which the other methods check.
    dailyTimer = new QTimer(this);
    dailyTimer->setSingleShot(true);
    // A coarse timer may fire a long interval up to a second early, which would run the task twice.
    dailyTimer->setTimerType(Qt::PreciseTimer);
    connect(dailyTimer, &QTimer::timeout, this, &CSecurityScanerHandler::dailyTask, Qt::QueuedConnection);
    dailyTimer->start(msToNextOptimization());
    emit ready();
}

void CSecurityScanerHandler::threadStoppedSlot()
{
    if (dailyTimer)
        dailyTimer->stop();
}

void CSecurityScanerHandler::dailyTask()
{
    const uint period = CSettings::value(SETTINGS::DATABASE_DEFRAG_PERIOD).toUInt();
    // With the period off or out of range the countdown keeps its value, but the timer is still
    // armed below, so a changed setting takes effect at the next run.
    if (period != 0 && period <= maxDefragPeriod) {
        // A missing value reads as 0 and only starts the cycle. With period 3 the first run stores
        // 3, the next two count down to 2 and 1, and the fourth defragments and stores 3 again;
        // from then on every third run defragments.
        const uint countdown = CTmpSettings::value(SETTINGS::KEPT_DEFRAG_COUNTDOWN).toUInt();
        bool defragment = false;
        if (countdown == 0) {
            CTmpSettings::setValue(SETTINGS::KEPT_DEFRAG_COUNTDOWN, period);
        } else if (countdown == 1) {
            CTmpSettings::setValue(SETTINGS::KEPT_DEFRAG_COUNTDOWN, period);
            defragment = true;
        } else {
            CTmpSettings::setValue(SETTINGS::KEPT_DEFRAG_COUNTDOWN, countdown - 1);
        }
        const DB_UNI::SDbRequstParams request(nullptr, QString(), Qt::QueuedConnection,
                                              DB_UNI::DbReq_startOptimizeDatabase, {QVariant(defragment)}, {});
        if (!CCustomDbHandler::makeSafeLoramacRequest(request))
            LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
    }
    // Passing true keeps a run that fires exactly on the target time from getting a wait of 0 and
    // running again.
    if (dailyTimer)
        dailyTimer->start(msToNextOptimization(true));
}

int CSecurityScanerHandler::msToNextOptimization(bool afterRun)
{
    const QString text = CSettings::value(SETTINGS::DATABASE_TASK_OPTIMIZATION_TIME).toString();
    QTime target = QTime::fromString(text, QStringLiteral("hh:mm:ss"));
    if (!target.isValid())
        target = QTime(0, 0);
    // The narrowing fits: a wait of about a day is some 86 million milliseconds, far below the
    // limit of int.
    return static_cast<int>(msToNextOptimizationAt(QDateTime::currentDateTime(), target, afterRun));
}

qint64 CSecurityScanerHandler::msToNextOptimizationAt(const QDateTime &now, const QTime &target, bool afterRun)
{
    QDateTime at = validLocalAt(now.date(), target);
    // Tomorrow's target is worked out from the date, not by adding 24 hours, so days of 23 or 25
    // hours keep the local time.
    if (at < now || (afterRun && at == now))
        at = validLocalAt(now.date().addDays(1), target);
    const qint64 ms = now.msecsTo(at);
    return ms < 0 ? dayMs : ms;
}
