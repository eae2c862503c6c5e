// User registry: logged-in users by token. Lives in the user registry thread, made and ended by the controller. Not yet wired beyond its lifecycle.
#pragma once

#include <QObject>

class CAllUserHandler : public QObject
{
    Q_OBJECT
public:
    static CAllUserHandler *createInstance(QObject *parent = nullptr);
    static CAllUserHandler *getInstance();
    static void deinitInstance();

public slots:
    void threadStartedSlot();

private slots:
    void threadStoppedSlot();

private:
    explicit CAllUserHandler(QObject *parent);
};
