// Gateway pool: keeps one handler per gateway, the per-device reception statistics and the
// choice of gateway for a downlink. Lives in its own gateway pool thread. Not yet wired beyond
// its lifecycle.
#pragma once

#include <QObject>

class CAllBsHandler : public QObject
{
    Q_OBJECT
public:
    static CAllBsHandler *createInstance(QObject *parent = nullptr);
    static CAllBsHandler *getInstance();
    static void deinitInstance();

    static int readyTimeoutMs;

signals:
    void ready();

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private:
    CAllBsHandler();
};
