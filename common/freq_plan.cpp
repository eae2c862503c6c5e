/*
 * Keeps a list of frequency plans read from the *.freq files of the current directory and
 * completes partial plans from it. The list is loaded at construction and again on a timer: a
 * reload builds a new list aside and swaps it in under the write lock, so a lookup under the read
 * lock sees either the old list or the new one, whole. A lookup brings channels 4 to 8 and gets
 * back the name and channels 1 to 3 of the match.
 */
#include "common/freq_plan.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

namespace {
SINGLE::CInstance<CFreqPlanHandler> instance;

// The reload skips a file of this name and does not count it as a plan.
const QString tmpPlanFileName = QStringLiteral("freqPlanTmp.freq");
}  // namespace

bool CFullFreqPlan::isValid() const
{
    // Zero is accepted and merely leaves the channel out of channelMask; one negative value, such
    // as the -1 of an unset channel, rejects the whole plan.
    return freq1 >= 0 && freq2 >= 0 && freq3 >= 0 && freq4 >= 0 && freq5 >= 0 && freq6 >= 0 &&
           freq7 >= 0 && freq8 >= 0;
}

int CFullFreqPlan::channelMask() const
{
    // Bit 0 stands for freq1. With only freq1 and freq3 above zero the mask is 1 | 4 = 5.
    const qint32 f[8] = {freq1, freq2, freq3, freq4, freq5, freq6, freq7, freq8};
    int mask = 0;
    for (int i = 0; i < 8; ++i)
        if (f[i] > 0)
            mask |= 1 << i;
    return mask;
}

void CFullFreqPlan::reset()
{
    freq1 = freq2 = freq3 = freq4 = freq5 = freq6 = freq7 = freq8 = -1;
}

bool CFullFreqPlan::operator==(const CFullFreqPlan &other) const
{
    // Name and channels 1 to 3 are left out because getFreqPlan searches with a plan that does not
    // have them yet. The reload uses the same test to find duplicates.
    return freq4 == other.freq4 && freq5 == other.freq5 && freq6 == other.freq6 &&
           freq7 == other.freq7 && freq8 == other.freq8;
}

CFreqPlanFile::CFreqPlanFile(const QString &fileName) : QSettings(fileName, QSettings::IniFormat)
{
    plan.name = fileName;
    qint32 *f[8] = {&plan.freq1, &plan.freq2, &plan.freq3, &plan.freq4,
                    &plan.freq5, &plan.freq6, &plan.freq7, &plan.freq8};
    // A missing key reads as -1, which makes isValid reject the plan later.
    for (int i = 0; i < 8; ++i)
        *f[i] = value(QStringLiteral("freqPlan/freq%1").arg(i + 1), -1).toInt();
}

int CFreqPlanHandler::reloadIntervalMs = 600000;

CFreqPlanHandler::CFreqPlanHandler(QObject *parent) : QObject(parent)
{
    reloadTimer = new QTimer(this);
    reloadTimer->setSingleShot(false);
    reloadTimer->setInterval(reloadIntervalMs);
    connect(reloadTimer, &QTimer::timeout, this, &CFreqPlanHandler::reinitFreqPlanList);
    reloadTimer->start();
    // The first load runs here, so lookups need not wait for the first timer interval.
    reinitFreqPlanList();
}

CFreqPlanHandler *CFreqPlanHandler::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CFreqPlanHandler(parent); });
}

CFreqPlanHandler *CFreqPlanHandler::getInstance()
{
    return instance.get();
}

void CFreqPlanHandler::deinitInstance()
{
    SINGLE::CInstance<CFreqPlanHandler>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStopped(dying.get(), true))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CFreqPlanHandler::threadStoppedSlot()
{
    reloadTimer->stop();
}

int CFreqPlanHandler::reloadInterval() const
{
    return reloadTimer->interval();
}

QList<CFullFreqPlan> CFreqPlanHandler::plans() const
{
    // The copy is made while the lock is held, so the caller can keep using it across a reload.
    QReadLocker locker(&planListLock);
    return planList;
}

void CFreqPlanHandler::reinitFreqPlanList()
{
    LOG_INFO(QStringLiteral("Prepare to reinitialize frequency plan files..."));
    const QFileInfoList files = QDir::current().entryInfoList(
        {QStringLiteral("*.freq")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    // Returning here keeps the previous list. Files that are present but all rejected do empty it,
    // through the swap at the end.
    if (files.isEmpty() || (files.size() == 1 && files.first().fileName() == tmpPlanFileName)) {
        LOG_WARN(QStringLiteral("Files with FrequencyPlan is not found"));
        return;
    }

    QList<CFullFreqPlan> newList;
    for (const QFileInfo &info : files) {
        if (info.fileName() == tmpPlanFileName)
            continue;
        const CFreqPlanFile file(info.absoluteFilePath());
        const CFullFreqPlan &plan = file.plan;
        if (!plan.isValid()) {
            LOG_WARN(QStringLiteral("Detected invalid frequency plan[") + plan.name + QLatin1Char(']'));
            LOG_WARN(QStringLiteral("Founded INVALID frequency plan: ") + info.fileName());
            continue;
        }
        // Two files with the same channels 4 to 8 clash even if channels 1 to 3 differ. Files come
        // sorted by name ignoring case, so the first name wins.
        const int held = newList.indexOf(plan);
        if (held >= 0) {
            LOG_WARN(QStringLiteral("Detected equal frequency plans: cur[") + plan.name +
                     QStringLiteral("], orig[") + newList.at(held).name + QLatin1Char(']'));
            LOG_WARN(QStringLiteral("Founded INVALID frequency plan: ") + info.fileName());
            continue;
        }
        newList.append(plan);
        LOG_INFO(QStringLiteral("Founded valid frequency plan: ") + info.fileName());
    }
    if (newList.isEmpty())
        LOG_WARN(QStringLiteral("Valid frequncy plan files is not found!"));

    // Locked for the swap only, so slow file reading does not hold up lookups. The old list, now
    // in newList, is released after the lock.
    QWriteLocker locker(&planListLock);
    planList.swap(newList);
}

bool CFreqPlanHandler::getFreqPlan(CFullFreqPlan &plan)
{
    QReadLocker locker(&planListLock);
    for (const CFullFreqPlan &registered : planList) {
        if (registered == plan) {
            plan.name = registered.name;
            plan.freq1 = registered.freq1;
            plan.freq2 = registered.freq2;
            plan.freq3 = registered.freq3;
            return true;
        }
    }
    // On a miss the fields to be completed are reset, while channels 4 to 8 keep the caller's
    // values.
    plan.name.clear();
    plan.freq1 = plan.freq2 = plan.freq3 = -1;
    return false;
}
