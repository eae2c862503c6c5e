// Server-information and maintenance component: builds the server-information object and sends
// the daily database maintenance request. Lives in its own maintenance thread;
// getServerInfoJson is called directly from any thread.
#pragma once

#include "db/requests/network/network_records.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QTime>

class QTimer;

class CSecurityScanerHandler : public QObject
{
    Q_OBJECT
public:
    static CSecurityScanerHandler *createInstance(QObject *parent = nullptr);
    static CSecurityScanerHandler *getInstance();
    static void deinitInstance();

    static int readyTimeoutMs;

    // Milliseconds from `now` to the next run at local time of day `target`. A target that
    // equals `now` is due at once, unless `afterRun`: then this run was that target's run.
    // A target inside a daylight-saving gap moves to the first valid time after it.
    static qint64 msToNextOptimizationAt(const QDateTime &now, const QTime &target, bool afterRun);

signals:
    void ready();

public slots:
    void appendSelftestEvent(SSecureSelftestEvent _event);
    QJsonObject getServerInfoJson();

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private:
    CSecurityScanerHandler();

    void dailyTask();
    int msToNextOptimization(bool afterRun = false);

    QTimer *dailyTimer = nullptr;

    friend class TestMaintenance;
};
