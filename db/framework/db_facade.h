// Database facade: the one entry through which every component reaches the database.
// Lives in its own DB facade thread. The request machinery is not yet wired: for now it only
// starts and stops with the process.
#pragma once

#include <QObject>
#include <QPointer>

class CCustomDbHandler : public QObject
{
    Q_OBJECT
public:
    static CCustomDbHandler *createInstance(QObject *parent = nullptr);
    static CCustomDbHandler *getInstance();
    static void deinitInstance();

    // Prepares the main request group in the facade thread; returns once that is done.
    bool initialize();

    static int threadStartTimeoutMs;

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private:
    CCustomDbHandler();
};
