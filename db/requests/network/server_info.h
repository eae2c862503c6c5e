// Server-information component: answers server information and schedules the daily database
// maintenance. Lives in its own maintenance thread. Not yet wired beyond its lifecycle.
#pragma once

#include <QObject>
#include <QPointer>

class CSecurityScanerHandler : public QObject
{
    Q_OBJECT
public:
    static CSecurityScanerHandler *createInstance(QObject *parent = nullptr);
    static CSecurityScanerHandler *getInstance();
    static void deinitInstance();

    static int readyTimeoutMs;

signals:
    void ready();

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private:
    CSecurityScanerHandler();
};
