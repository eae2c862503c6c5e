// One logged-in user of the user API: authentication (root from the settings, other users from
// the database), token and keep period, the attached connections, the command dispatcher and
// the answers, and the pushes. Lives in the main thread; its shared state is also read by the
// user registry thread, which never touches the session object itself.
#pragma once

#include "common/locked_container.h"
#include "common/packet_record.h"
#include "db/framework/db_worker_pool.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"
#include "webapi/login_gate.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <atomic>
#include <memory>

class CWebSocket;
class QTimer;

// What the user registry thread and the main thread share of one session. Held by shared
// pointer, so the registry can keep using it while the session object is being deleted.
struct SUserSessionShared
{
    // Guards `user` and `validated`; taken by the main thread (login, rights changes) and the
    // user registry thread (push filters), never while a message is handed to a connection.
    mutable QMutex lock;
    SDbUserParam user;
    bool validated = false;
    // False once the session has closed; read by the registry thread without the lock.
    std::atomic<bool> alive{true};

    CLockedContainer<QMap, CWebSocket *, QPointer<CWebSocket>> sockets;
    CLockedContainer<QHash, QString, QPointer<CWebSocket>> namedSockets;

    // Live connections; keys of connections that are gone are dropped on the way. Any thread.
    QList<QPointer<CWebSocket>> liveSockets();
    QString login() const;
    // Whether the user wants this packet pushed (receive settings and device access).
    bool wantsRx(const SDbFullPacketInfo &data) const;
    bool wantsConsole() const;
};

class CUserHandler : public QObject
{
    Q_OBJECT
public:
    // The parsed extra arguments of a database answer to a command.
    struct SExtraArgs
    {
        CWebSocket *socket = nullptr;
        bool cmdUuidExisted = false;
        QString cmdUuid;
        QVariant extraValue1;
        QVariant extraValue2;
        QString errText;
        bool isValid = false;
        // The request never ran (its default answer): its values are no result.
        bool notRun = false;
    };

    // One command as its block sees it.
    struct SCommandContext
    {
        QJsonObject json;
        QString cmd;
        QString cmdUuid;
        CWebSocket *sender = nullptr;
    };
    using CommandBlock = void (CUserHandler::*)(const SCommandContext &);

    CUserHandler();
    ~CUserHandler() override;

    // How long a session without connections keeps its token; tests shorten it.
    static int tokenKeepMs;

    // Longest text from a client that is stored (names, attribute names and values, comments,
    // payloads in hexadecimal): the whole request may be megabytes, one stored text may not.
    static constexpr qsizetype storedTextLimit = 4096;
    static bool fitsStorage(const QString &text) { return text.size() <= storedTextLimit; }

    bool hasSocket(CWebSocket *socket) const;
    std::shared_ptr<SUserSessionShared> sharedState() const { return shared; }
    SDbUserParam currentUser() const;
    QString currentToken() const;

    static QVariantList makeExtraArgs(QString wsUuid, QString cmdUuid);
    static QVariantList makeExtraArgs(QString wsUuid, QString cmdUuid, QVariant extra);

    // Shutdown path (main thread): the closing answer and the close frame leave at once.
    void closeNow();

    // The login of a new session ends through `done` (accepted, refused, or abandoned when the
    // session goes first); `priority` is that of its password digest.
    void setLoginDone(CLoginGate::Done done, int priority);
    // A login by password on a live session, checked off the main thread; `done` tells how it
    // ended. On success the session has a new token and an answer waiting for the connection.
    void reauthenticate(SDbUserParam userParam, QString uuid, int priority, CLoginGate::Done done);
    // The user's password was changed: the session ends, its connections are closed.
    void endForChangedPassword();

    // Sends `text` to each connection in the main thread, whatever thread calls.
    static void postToSockets(const QList<QPointer<CWebSocket>> &targets, const QString &text);

signals:
    void needToSendJson(QJsonObject jsonObj);
    void tokenTimeout(QString token);
    void alterUsers(QMap<QString, bool> userStatusList);
    void alterUsers(QStringList userStatusList);
    void needToRemoveGw(QStringList gwList);
    void userValidated(QString token);
    void gatewayParamsUpdated(QList<SDbGatewayParams>);
    void deviceClassChanged(QStringList classA, QStringList classC);
    void deviceDeleted(QStringList);
    void newClassCTransDataExist(QList<SDbFullPacketInfo>);

public slots:
    void initParams(SDbUserParam userParam, QString uuid, QPointer<CWebSocket> socket);
    bool authRequestSlot(SDbUserParam userParam, QString uuid);
    bool closeRequestSlot();
    void appendSocket(QPointer<CWebSocket> socket);
    void removeSocket(QPointer<CWebSocket> socket);
    void refreshSettingsNotificationSlot();
    void messageReceivedSlot(QJsonObject jsonObj);
    void transmitOnlineDataSlot(SDbFullPacketInfo data);
    void newConsoleMsgCmdSlot(QString msg, int color);
    void validateEventProcessed();
    void connectionForWebCanBeFree();

protected slots:
    void tokenTimeoutSlot();
    void sendTextMessage(QString msg, CWebSocket *curSocket, bool broadcast = false);
    void sendTextMessage(QJsonObject json, CWebSocket *curSocket, QString cmdUuid, bool broadcast = false);
    void invalidValidation(QString errText);
    void validatingRoutine(SDbUserParam value, SDbUserParam refValue, QString uuid);
    void refreshSettingsNotificationSlotResult(bool isValid, SDbUserParam value, QVariantList extraArgs);
    void continueValidating(bool isValid, SDbUserParam value, QVariantList extraArgs);
    // Answers of the user management commands (webapi/commands/users.cpp).
    void getUsersListResult(QList<SDbUserParam> value, bool noCommnadAndDeveui, QVariantList extraArgs);
    void updateUserListResult(QList<COM::SStatus> statusList, QVariantList extraArgs);
    void deleteUserListResult(QStringList users, QStringList deletedUsers, QVariantList extraArgs);
    // Answers of the device registry commands (webapi/commands/devices.cpp).
    void getDeviceListResult(QList<DB::SDbGetDeviceReginfo> devReginfoList, QVariantList extraArgs);
    void manageDeviceListResult(QList<COM::SStringStatus> statuses, QStringList classAChangedEui,
                                QStringList classCChangedEui, QVariantList extraArgs);
    void deleteDeviceListResult(QStringList deletedDevices, QStringList devEuiList, QVariantList extraArgs);
    void newDataForClassCExistedResult(QList<SDbFullPacketInfo> classCTxData, QVariantList extraArgs);

    // Answers of the stored data, downlink data and downlink queue commands
    // (webapi/commands/stored_data.cpp, downlink_data.cpp, downlink_queue.cpp).
    void getDeviceDataListResult(DB::SDbGetDeviceDataResp devDataList, QVariantList extraArgs);
    void appendDataForTxResult(QStringList validDevEui, QStringList invalidDevEui, QVariantList extraArgs);
    void getDeviceDownlinkQueueResult(bool isValid, DB::SDbDownlinkQueue downlinkQueue, QVariantList extraArgs);
    void manageDeviceDownlinkQueueResult(bool isValid, QStringList validDevEuiList, QVariantList extraArgs);

private slots:
    QString createNamedSocket(QPointer<CWebSocket> socket);
    CWebSocket *getNamedSocket(QString uuid);
    void removeNamedSocket(QString uuid);
    bool sendTextMessageViaSocket(CWebSocket *socket, QString message);
    CUserHandler::SExtraArgs extraArgsParsing(QVariantList extraArgs);
    void aboutToClose();

protected:
    // Shared steps of the command blocks (webapi/commands/*.cpp).
    void sendErrorResponse(const SCommandContext &ctx, const QString &errWord,
                           const QHash<QString, QJsonValue> &extraFields = {});
    // The command request path: named socket, extra arguments, the request; false when refused
    // (the error answer has then been sent, or nothing for a failed named socket).
    bool makeCommandRequest(const SCommandContext &ctx, int reqType, const QString &method, const QVariantList &args,
                            const QVariant *extraValue = nullptr, const QVariant *extraValue2 = nullptr);
    // The answer of a read that never ran (the database could not be read): a failure, never an
    // empty result. True when `parsed` is such an answer and it was sent.
    bool answeredNotRun(const SExtraArgs &parsed, const QString &answerCmd);

private:
    friend class TestCommandTable;

    // The command blocks by "cmd" (webapi/commands/command_table.cpp).
    static const QHash<QString, CommandBlock> &commandBlocks();

    void getUsersBlock(const SCommandContext &ctx);
    void manageUsersBlock(const SCommandContext &ctx);
    void deleteUsersBlock(const SCommandContext &ctx);
    void getDevicesBlock(const SCommandContext &ctx);
    void manageDevicesBlock(const SCommandContext &ctx);
    void deleteDevicesBlock(const SCommandContext &ctx);

    void getDataBlock(const SCommandContext &ctx);
    void sendDataBlock(const SCommandContext &ctx);
    void txBlock(const SCommandContext &ctx);
    void getDownlinkQueueBlock(const SCommandContext &ctx);
    void manageDownlinkQueueBlock(const SCommandContext &ctx);

    SDbUserParam rootRecord(const SDbUserParam &request) const;
    bool rootPasswordMatches(const QString &password) const;
    void finishValidation(bool passwordOk, SDbUserParam refValue, QString uuid);
    void completeValidation(const SDbUserParam &refValue, const QString &uuid);
    void reportLogin(CLoginGate::EOutcome outcome);
    QJsonObject rxSettingsJson(const SDbUserParam &user) const;
    void closeSockets(bool immediate);

    QString rootLogin;
    QString rootPassword;
    QString encryptRootPassword;
    QJsonObject authResponse;
    QTimer *tokenTimer = nullptr;
    QString sessionUuid;
    QPointer<CDbAbstractGroupConnectionHandler> dbGroup;
    // With an external database the session's own pool is asked for only after a good login.
    bool dbRequested = false;
    bool dbPending = false;  // being made; released by the facade if the session ends first
    bool dbReleased = false;
    CLoginGate::Done loginDone;
    int loginPriority = 0;
    std::shared_ptr<SUserSessionShared> shared;

    // Gateways, device attributes, coverage map and server information
    // (webapi/commands/gateways.cpp, attributes.cpp, coverage.cpp, server_info.cpp).
protected slots:
    void getGatewayListResult(QList<SDbGatewayParams> gateways, QVariantList extraArgs);
    void manageGatewayListResult(QStringList gatewayIds, QVariantList extraArgs);
    void deleteGatewayListResult(QStringList gatewayIds, QVariantList extraArgs);
    void getDevicesAttribListResult(QList<SDbGetDevices> devList, QVariantList extraArgs);
    void manageDevicesAttribListResult(bool isValid, QStringList devEuiList, QVariantList extraArgs);
    void deleteDevicesAttribListResult(bool isValid, QStringList devEuiList, QVariantList extraArgs);
    void getCoverageMapResult(bool ok, DB::SDbCoverMap map, QVariantList extraArgs);

private:
    void getGatewaysBlock(const SCommandContext &ctx);
    void manageGatewaysBlock(const SCommandContext &ctx);
    void deleteGatewaysBlock(const SCommandContext &ctx);
    void getDeviceAppdataBlock(const SCommandContext &ctx);
    void manageDeviceAppdataBlock(const SCommandContext &ctx);
    void deleteDeviceAppdataBlock(const SCommandContext &ctx);
    void getCoverageMapBlock(const SCommandContext &ctx);
    void serverInfoBlock(const SCommandContext &ctx);
};

Q_DECLARE_METATYPE(CUserHandler::SExtraArgs)
