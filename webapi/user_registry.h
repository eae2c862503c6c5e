// User registry: logged-in users by token. Lives in the user registry thread, made and ended by the controller. Its work comes later: for now its lifecycle and connections only.
#pragma once

#include "common/console_message.h"
#include "common/packet_record.h"
#include "db/requests/network/network_records.h"

#include <QList>
#include <QObject>
#include <QStringList>

class CAllUserHandler : public QObject
{
    Q_OBJECT
public:
    static CAllUserHandler *createInstance(QObject *parent = nullptr);
    static CAllUserHandler *getInstance();
    static void deinitInstance();

public slots:
    void threadStartedSlot();
    // Not yet wired beyond the controller's connections.
    void transmitOnlineDataSlot(SDbFullPacketInfo data);
    void newConsoleMsgCmdSlot(CONS::SConsoleMsg msg);

signals:
    void gatewayParamsUpdated(QList<SDbGatewayParams>);
    void needToRemoveGw(QStringList gwList);
    void deviceClassChanged(QStringList, QStringList);
    void deviceDeleted(QStringList);
    void newClassCTransDataExist(QList<SDbFullPacketInfo>);

private slots:
    void threadStoppedSlot();

private:
    explicit CAllUserHandler(QObject *parent);
};
