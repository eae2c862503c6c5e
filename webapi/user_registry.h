// User registry: validated sessions by token, the routing of the authentication commands, the
// fan-out of packets and console lines, and the relays of session changes to the radio side.
// Lives in the user registry thread; the connections call its login, logout and close
// operations directly in the main thread.
#pragma once

#include "common/console_message.h"
#include "common/locked_container.h"
#include "common/packet_record.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"
#include "webapi/login_gate.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>

class CUserHandler;
class CWebSocket;
struct SUserSessionShared;

class CAllUserHandler : public QObject
{
    Q_OBJECT
public:
    static CAllUserHandler *createInstance(QObject *parent = nullptr);
    static CAllUserHandler *getInstance();
    static void deinitInstance();

    ~CAllUserHandler() override;

signals:
    void needToRemoveGw(QStringList gwList);
    void gatewayParamsUpdated(QList<SDbGatewayParams>);
    void deviceClassChanged(QStringList, QStringList);
    void deviceDeleted(QStringList);
    void newClassCTransDataExist(QList<SDbFullPacketInfo>);

protected slots:
    void tokenTimeoutSlot(QString token);
    // Runs in the main thread, where the session reports itself (see the source).
    void userValidated(QString token);

public slots:
    bool authRequestSlot(SDbUserParam userParam, QString uuid, CWebSocket *socket);
    bool closeRequestSlot(SDbUserParam userParam, CWebSocket *socket);
    void alterUsersSlot(QMap<QString, bool> userStatusList);
    void alterUsersSlot(QStringList locUserList);
    void socketIsClosedSlot(CWebSocket *socket);
    void transmitOnlineDataSlot(SDbFullPacketInfo data);
    void newConsoleMsgCmdSlot(CONS::SConsoleMsg msg);
    // User registry thread: sessions whose device list holds one of the removed devices re-read
    // their user.
    void refreshDeviceHoldersSlot(QStringList devEuis);
    // Main thread: the live sessions of these logins end, their tokens with them (a changed password).
    void endSessionsOf(const QStringList &logins);

private slots:
    void threadStoppedSlot();

private:
    explicit CAllUserHandler(QObject *parent);

    struct SEntry
    {
        QPointer<CUserHandler> handler;  // dereferenced in the main thread only
        std::shared_ptr<SUserSessionShared> shared;
        bool dead() const;
    };
    using SessionMap = CLockedContainer<QMap, QString, SEntry>;

    // Live entries (dead ones are removed on the way), in token order. Any thread.
    QList<QPair<QString, SEntry>> liveEntries();
    void refreshLogins(const QStringList &logins);
    // Files a validated session and connects it; main thread.
    void fileSession(CUserHandler *session, const QString &token);
    // Main thread: closes every session, filed or still logging in, before the registry stops.
    void closeAllSessions();
    // One login by password that the gate admitted: a live session of the connection checks it
    // again, or a new session is made. Main thread.
    void startLogin(const SDbUserParam &userParam, const QString &uuid, CWebSocket *socket, int priority,
                    CLoginGate::Done done);

    SessionMap sessions;
    // Sessions made for a login that has not been filed yet; main thread only.
    QList<QPointer<CUserHandler>> pendingSessions;
    // Made on the first login; lives in the main thread.
    QPointer<CLoginGate> loginGate;
};
