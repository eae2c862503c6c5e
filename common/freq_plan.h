// Frequency plans: the plan record, the ".freq" file reader and the registry of plans found in
// the working directory. The registry lives in the main thread; lookups come from the MAC thread.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QReadWriteLock>
#include <QSettings>
#include <QString>

class QTimer;

class CFullFreqPlan
{
public:
    QString name;
    qint32 freq1 = -1;
    qint32 freq2 = -1;
    qint32 freq3 = -1;
    qint32 freq4 = -1;
    qint32 freq5 = -1;
    qint32 freq6 = -1;
    qint32 freq7 = -1;
    qint32 freq8 = -1;

    bool isValid() const;
    int channelMask() const;
    void reset();

    // Plans are the same when the channels a join accept announces (4..8) are the same.
    bool operator==(const CFullFreqPlan &other) const;
    bool operator!=(const CFullFreqPlan &other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(CFullFreqPlan)

class CFreqPlanFile : public QSettings
{
    Q_OBJECT
public:
    explicit CFreqPlanFile(const QString &fileName);
    CFullFreqPlan plan;
};

class CFreqPlanHandler : public QObject
{
    Q_OBJECT
public:
    static CFreqPlanHandler *createInstance(QObject *parent = nullptr);
    static CFreqPlanHandler *getInstance();
    static void deinitInstance();

    // Completes `plan` (name, channels 1..3) from the registered plan with the same channels 4..8.
    bool getFreqPlan(CFullFreqPlan &plan);
    void reinitFreqPlanList();

    QList<CFullFreqPlan> plans() const;
    int reloadInterval() const;

    static int reloadIntervalMs;

private slots:
    void threadStoppedSlot();

private:
    explicit CFreqPlanHandler(QObject *parent);

    // Guards planList: written by the reload (main thread), read by lookups (MAC thread).
    mutable QReadWriteLock planListLock;
    QList<CFullFreqPlan> planList;
    QTimer *reloadTimer = nullptr;
};
