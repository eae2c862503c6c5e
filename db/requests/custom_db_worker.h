// The server's database worker: checks requests against the condition of their kind, runs each
// one on its own connection through the handler of its kind and answers a cancelled request
// with the default answer of its kind. Lives in its DB worker thread; verifRequestParams and
// processBadRequest run in any thread.
#pragma once

#include "db/framework/db_request.h"
#include "db/framework/db_types.h"
#include "db/framework/db_worker.h"
#include "db/framework/request_kind.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <utility>

class QElapsedTimer;
class QSqlError;

struct SDbUserParam;
struct SDbUpdateDeviceReginfo;
struct SDbGetDevices;
struct SDbGetDeviceDataReq;
struct SDbDataForTransmit;
struct SDbDevRegisterRequestValidate;
struct SDbDevValidRequest;
struct SDbBufferMacParam;
struct SDbFullPacketInfo;
struct SDbDevRegisterOTAARequest;
struct SDbGatewayParams;
struct SDbBsParameters;
struct SDeviceGwQualityInfo;
struct SDbManageDownlinkQueue;

namespace DB_UNI {
class CCommonDbClass;
}
class CCustomDbConnection;
class QSqlDatabase;
class QSqlQuery;

// A statement kept prepared on the worker's connection, lent to one handler run: its result is
// released when the holder goes, so the next run starts clean (and SQLite ends its read).
class CKeptQuery
{
public:
    explicit CKeptQuery(QSqlQuery *query = nullptr) : query(query) {}
    CKeptQuery(const CKeptQuery &) = delete;
    CKeptQuery &operator=(const CKeptQuery &) = delete;
    ~CKeptQuery();
    explicit operator bool() const { return query != nullptr; }
    QSqlQuery &operator*() const { return *query; }
    QSqlQuery *operator->() const { return query; }

private:
    QSqlQuery *query;
};

class CCustomDbConnectionRoutine : public CDbAbstractConnectionRoutine
{
    Q_OBJECT
public:
    explicit CCustomDbConnectionRoutine(int aliveTimeout);

    // A started worker of `group` whose connection has made its first opening attempt.
    static CCustomDbConnectionRoutine *createHandler(int aliveTimeout, DB_UNI::CCommonDbClass *group);

    // The one table of the server's request kinds (db/requests/request_types.cpp).
    static const DB_UNI::CDbRequestKindTable &requestKinds();

    // Appends one text per fault to errText; true when the request may be queued or run.
    static bool verifRequestParams(const DB_UNI::SDbRequstParams &request, QString &errText);

    // Most EUIs bound in one existence statement; below every driver's parameter limit.
    static constexpr int maxBoundEuisPerStatement = 500;

    // Group commit: requests already waiting when the worker takes one run with it in one
    // transaction, at most groupMaxRequests of them and for at most groupMaxMs; their answers go
    // out after the COMMIT. groupMaxRequests 1 runs every request alone. Set before use.
    static int groupMaxRequests;
    static int groupMaxMs;
    // Requests committed as members of a group of two or more, since start (tests, benchmarks).
    static std::atomic<qint64> groupedRequests;
    // A kind that may run inside a group (opens no transaction of its own, needs no lone run).
    static bool isGroupable(const DB_UNI::SDbRequstParams &request);

    // The purge deletes in slices of at most purgeSliceDevices devices, each slice ended after
    // purgeSliceMs, with the requests waiting run between slices; 0 purges in one run (the old way).
    static int purgeSliceDevices;
    static int purgeSliceMs;
    // While no radio request has come for purgeQuietMs, the purge's steps on SQLite may last
    // purgeQuietSliceMs: fewer, larger commits write each touched page once for many rows.
    static int purgeQuietMs;
    static int purgeQuietSliceMs;
    // MariaDB: a table is rebuilt (OPTIMIZE TABLE) only when its free space is at least this share
    // of its data and indexes; InnoDB reuses freed pages, and the rebuild's last phase holds the
    // table for a moment. 0 rebuilds every table; above 1 none with the usual sizes.
    static double rebuildFreeShare;
    // PostgreSQL's VACUUM during the defragmentation, paced like autovacuum (ms, cost units).
    static int vacuumCostDelayMs;
    static int vacuumCostLimit;
    // What the maintenance finds locked by another session (a device's packets, a table to
    // rebuild) is put off and tried again after lockRetryFirstMs, each pause twice the one before
    // up to lockRetryLastMs, for lockGiveUpMs at most; then it is left for the next maintenance.
    static int lockRetryFirstMs;
    static int lockRetryLastMs;
    static int lockGiveUpMs;
    // MariaDB: how long a table rebuild may wait for its table's lock (other sessions' statements
    // on the table queue behind it meanwhile) before it is called off and put off.
    static int rebuildLockWaitMs;

    // The device lookup by address of request 18 (SQLite's form, or that of the other dialects).
    static const QString &sessionLookupStatement(bool sqlite);

    // A device address may have become free (a device deleted, an address changed): every
    // worker's lowest-free-address hint is dropped. Called after the write.
    static void deviceAddressesFreed();

    // False while the worker's connection reads one snapshot per transaction (MariaDB with a
    // binary log in STATEMENT format): its requests then run alone, never grouped, and its pool
    // runs one worker. Any thread.
    bool allowsOtherWorkers() const override;

public slots:
    // Sends the default answer of the request's kind; touches nothing of the worker.
    void processBadRequest(const DB_UNI::SDbRequstParams &request) override;

protected slots:
    CDbAbstractConnection *createConnection() override;
    void processRequest(const DB_UNI::SDbRequstParams &request) override;
    void processLogMessage(const QString &msg, int criteria) override;

private slots:
    // Those of the given DevEUIs that are registered, upper-cased, in the database's row order.
    QStringList verifDeviceExistance(const QStringList &devList);

private:
    // An answer held back until its group has committed.
    struct SHeldAnswer
    {
        QPointer<QObject> receiver;
        QByteArray method;
        Qt::ConnectionType type = Qt::AutoConnection;
        int count = 0;
        const char *names[4] = {};
        QVariant values[4];
        quint64 requestId = 0;
    };
    struct SGroupMember
    {
        DB_UNI::SDbRequstParams request;
        QList<SHeldAnswer> answers;
        QList<QPair<QString, int>> lines;  // its log lines, out once the group is stored
    };

    void runAlone(const DB_UNI::SDbRequstParams &request);
    // Runs a request alone with its answers held until it has run through; one whose connection
    // was lost under it is not answered but handed back to the pool to run again.
    void runHeld(const DB_UNI::SDbRequstParams &request);
    // runHeld for each in turn; once one is lost with the connection, it and all behind it are
    // handed back together, in their order.
    void runEachHeld(const QList<DB_UNI::SDbRequstParams> &requests);
    // runHeld without the hand-back: false (nothing answered, the transaction undone) when the
    // request was lost with the connection.
    bool tryRunHeld(const DB_UNI::SDbRequstParams &request);
    // The connection still runs a statement.
    bool connectionAnswers();
    // The request did not run through because writes fail now (noted) or the connection is gone:
    // it is handed back unanswered, never answered as failed.
    bool writesWaitOrLost() { return writeFailureNoted() || !connectionAnswers(); }
    // Notes a failed BEGIN or COMMIT whose error tells that writes fail now.
    void noteTransactionFailure(const QSqlError &error);
    // Statements of writes that waited in memory (see SDbRequstParams::waited) that changed rows
    // during the current request run (a group counts only once its COMMIT succeeded): only they
    // end a write outage. Worker's thread only.
    int writesRun = 0;
    int waitedWritesRun = 0;      // of writesRun, those of requests that waited in memory
    bool countsOutage = false;    // an outage was open as the run began: its writes and kinds count
    quint64 kindsRanMask = 0;     // kinds of the requests that ran without a failed statement
    bool statementFailed = false; // the request running now had a statement fail
    bool countsWrites = false;  // the request running now waited
    int runningKind = 0;        // the kind of the request running now
    // Tells the pool the running write's kind failed for the database's state.
    void noteFailedKind();
    void countWrite(const QSqlQuery &query);
    // SQLite's busy wait for another program's write lock, and the one of the tries while writes
    // fail. Worker's thread.
    static constexpr int sqliteBusyWaitMs = 250;
    static constexpr int retryBusyWaitMs = 100;
    bool shortBusyWait = false;
    // Runs the requests waiting now (maintenance excepted) between two slices of a long run.
    int serveWaitingRequests();
    // While the maintenance runs its own statements on a database server (not the requests it
    // serves between its steps), a statement that fails for another session's lock is the
    // maintenance's to try again later: no outage, no line, the connection kept. Worker's thread.
    bool ownLockFailures = false;
    bool ownLockMet = false;
    // Whether an own statement met another session's lock since the last call; forgets it.
    bool takeOwnLockMet() { return std::exchange(ownLockMet, false); }
    void runGroup(const DB_UNI::SDbRequstParams &first);
    // The group's transaction is gone with the connection: none of its requests is answered; all
    // go back to the queue and run again once the connection reopens (`atCommit`: the COMMIT was
    // sent, so the group may be stored).
    void dropGroup(const QList<SGroupMember> &members, bool atCommit = false);
    // An address handed out by a member of an undone group is free again: the search hints go.
    void addressesUndone(const QList<SGroupMember> &members);
    // The lines and answers of a committed group go out, in order.
    void deliverCommitted(const QList<SGroupMember> &members);
    // Runs a member inside the open transaction, its answers and lines held in it; false when a
    // statement failed (the transaction must be undone).
    bool runMember(SGroupMember &member);
    // After a member failed: the members that ran through before it, again in one transaction, then
    // it alone. Should the transaction fail too, each runs alone in the same order; with the
    // connection lost, all that did not run go back to the queue together, in their order.
    void rerunGroup(const QList<SGroupMember> &ran, const DB_UNI::SDbRequstParams &failing);
    void holdAnswer(const DB_UNI::SDbRequstParams &request, const QGenericArgument *args, int count);
    void deliverHeld(const QList<SHeldAnswer> &answers);
    // Delivers answers of requests that ran, in their order, paced by the room left in the queue:
    // each answer may bring follow-up requests, and after an outage a burst of them would push
    // the oldest waiting requests out. Answers beyond the bound's worth go out at once.
    void deliverPaced(const QList<SHeldAnswer> &answers);
    void deliverDeferredSlice();
    QList<SHeldAnswer> deferredAnswers;  // worker's thread only
    bool deferredSlicePosted = false;    // worker's thread only
    // Invokes the receiver's result slot with `count` values, the answer of request `requestId`
    // (none when its answer was given elsewhere); the slot is looked up once per receiver class,
    // slot name and value types.
    bool invokeAnswer(quint64 requestId, QObject *receiver, const QString &method, Qt::ConnectionType type,
                      const QGenericArgument *args, int count);
    bool holdsAnswerOf(quint64 requestId) const override;

    struct SSlotKey
    {
        const QMetaObject *meta;
        QString method;
        const char *names[4];
        bool operator==(const SSlotKey &o) const
        {
            return meta == o.meta && method == o.method && names[0] == o.names[0] && names[1] == o.names[1] &&
                   names[2] == o.names[2] && names[3] == o.names[3];
        }
    };
    friend size_t qHash(const SSlotKey &key, size_t seed)
    {
        return qHashMulti(seed, static_cast<const void *>(key.meta), key.method, static_cast<const void *>(key.names[0]));
    }
    QHash<SSlotKey, int> slotCache;  // worker's thread only; -1: found only by Qt's own lookup

    QList<SHeldAnswer> *answerHold = nullptr;  // worker's thread only
    // A request runs inside its group's transaction: it opens and ends none of its own.
    bool inGroup = false;  // worker's thread only

    // Where the search for the lowest free device address starts: every address of the block
    // below `next` is in use. Valid while no address was freed since (`generation`) and for a
    // minute at most (rows changed from outside the server). Worker's thread only.
    struct SAddressHint
    {
        uint32_t netId = 0;
        quint64 next = 0;  // 0: none, search the whole block
        quint64 generation = 0;
        qint64 atMs = 0;
    };
    SAddressHint addressHint;
    static std::atomic<quint64> addressGeneration;
    // MariaDB's allocation lock is held by this worker: taken by an allocation, it is released
    // once the address is committed (after the group's COMMIT for one in a group). Worker's thread.
    bool allocationLockHeld = false;
    void releaseAllocationLock();
    // As the connection said at its last opening (CCustomDbConnection::keepsSnapshot); written in
    // the worker's thread, read by the pool's.
    std::atomic<bool> snapshotKept{false};
    // The queue's newest time was read since the connection last opened (request 13). Worker's
    // thread.
    bool queueTimeRead = false;

    template <typename... Params>
    void dispatch(void (CCustomDbConnectionRoutine::*handler)(Params...), const DB_UNI::SDbRequstParams &request);
    template <typename... Params, size_t... I>
    void dispatchWith(void (CCustomDbConnectionRoutine::*handler)(Params...), const DB_UNI::SDbRequstParams &request,
                      std::index_sequence<I...>);
    // The run of a kind in the table: the request dispatched to `handler` on this worker.
    template <auto handler>
    static void runAs(CDbAbstractConnectionRoutine &worker, const DB_UNI::SDbRequstParams &request);

    // Request handlers: the request's arguments in order, then a copy of the request.
    void validateUser(QString login, DB_UNI::SDbRequstParams request);
    void getUsersList(bool withPasswords, DB_UNI::SDbRequstParams request);
    void updateUserList(QList<SDbUserParam> users, DB_UNI::SDbRequstParams request);
    // Steps of updateUserList; false after a failed statement (already logged).
    struct SUserListAnswer;
    bool existingAccounts(const QList<SDbUserParam> &users, QHash<QString, qlonglong> &existing);
    bool updateUser(const SDbUserParam &user, const qlonglong *existingId, SUserListAnswer &answer);
    bool writeAccount(const SDbUserParam &user, const qlonglong *existingId, SUserListAnswer &answer);
    bool changeAccount(const SDbUserParam &user, qlonglong id);
    bool updateAccountColumns(const SDbUserParam &user);
    bool replaceBindings(qlonglong id, const QStringList &devEuis);
    bool createAccount(const SDbUserParam &user, bool &answered);
    bool insertAccount(const SDbUserParam &user);
    bool accountId(const QString &login, qlonglong &id, bool &noRow);
    bool writeBindings(qlonglong id, const QStringList &devEuis);

    void deleteUserList(QStringList logins, DB_UNI::SDbRequstParams request);
    void addDevicesToUser(uint32_t userId, QStringList devEuis, DB_UNI::SDbRequstParams request);
    void getDeviceList(QStringList devEuis, QStringList devNames, QStringList filters, DB_UNI::SDbRequstParams request);
    void manageDeviceList(QList<SDbUpdateDeviceReginfo> devices, DB_UNI::SDbRequstParams request);
    // Steps of manageDeviceList; false after a failed statement (already logged).
    struct SDeviceListAnswer;
    bool registerDevice(const SDbUpdateDeviceReginfo &device, SDeviceListAnswer &answer);
    bool storedRegistration(const QString &devEui, bool &abp, bool &otaa);
    bool abpAddressInUse(uint32_t address, bool &inUse);
    bool insertDevice(const SDbUpdateDeviceReginfo &device);
    bool updateDevice(const SDbUpdateDeviceReginfo &device, SDeviceListAnswer &answer);
    void changeDeviceClass(const SDbUpdateDeviceReginfo &device, SDeviceListAnswer &answer);
    bool deleteQueuedDownlinks(const QString &devEui);

    void deleteDeviceList(QStringList devEuis, DB_UNI::SDbRequstParams request);
    void getDevicesAttribList(QStringList devEuis, QStringList attributes, DB_UNI::SDbRequstParams request);
    void manageDevicesAttribList(QList<SDbGetDevices> devices, DB_UNI::SDbRequstParams request);
    void deleteDevicesAttribList(QList<SDbGetDevices> devices, DB_UNI::SDbRequstParams request);
    void getDeviceDataList(SDbGetDeviceDataReq query, DB_UNI::SDbRequstParams request);
    // Step of getDeviceDataList: the statement prepared, its filter bound and run; false (logged) on failure.
    bool runPacketQuery(QSqlQuery &q, const QString &text, const SDbGetDeviceDataReq &query, const QString &devEui);
    void appendDataForTx(QList<SDbDataForTransmit> items, DB_UNI::SDbRequstParams request);
    void getClassCDeviceTxData(QStringList devEuis, DB_UNI::SDbRequstParams request);
    void getDeviceDataForTx(QString devEui, int maxSize, DB_UNI::SDbRequstParams request);
    void deleteDeviceDataForTx(SDbDataForTransmit data, DB_UNI::SDbRequstParams request);
    void getRegisterInfoForJoin(SDbDevRegisterRequestValidate value, DB_UNI::SDbRequstParams request);
    void validateDevice(SDbDevValidRequest value, DB_UNI::SDbRequstParams request);
    void getUniqueDeviceAddresOtaa(uint32_t netId, QString devEui, DB_UNI::SDbRequstParams request);
    // Steps of getUniqueDeviceAddresOtaa; false after a failure (already logged).
    struct SAddressAllocation;
    bool lockAllocation(DB_UNI::EDbTypes type, SAddressAllocation &run);
    bool takeMysqlAllocationLock(SAddressAllocation &run);
    void startAddressSearch(uint32_t netId, SAddressAllocation &run);
    bool lowestFreeAddress(DB_UNI::EDbTypes type, SAddressAllocation &run);
    // The lowest free address that no join waiting in memory holds; `inMemory`: writes wait in
    // memory, and the address chosen is held until its session is stored.
    bool lowestUnchosenAddress(DB_UNI::EDbTypes type, SAddressAllocation &run, bool inMemory);
    qint64 previousDeviceAddress(const QString &devEui);  // -1: not known
    bool writeDeviceAddress(const QString &devEui, SAddressAllocation &run);
    void keepAddressHint(uint32_t netId, qint64 previous, const SAddressAllocation &run);
    // Undoes what the run left open, then answers.
    void answerAllocation(const DB_UNI::SDbRequstParams &request, SAddressAllocation &run);
    void applyMacDataForTx(QString devEui, SDbBufferMacParam params, DB_UNI::SDbRequstParams request);
    void appendDevicePacket(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request);
    void markDownlinkSent(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request);
    void updateDeviceRxParam(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request);
    void updateDeviceDownCounter(QString devEui, uint32_t fcntDown, DB_UNI::SDbRequstParams request);
    void updateDeviceOtaaParameters(SDbDevRegisterOTAARequest value, DB_UNI::SDbRequstParams request);
    void getGatewayList(DB_UNI::SDbRequstParams request);
    void loadRegisteredGateways(DB_UNI::SDbRequstParams request);
    void manageGatewayList(QList<SDbGatewayParams> gateways, DB_UNI::SDbRequstParams request);
    void deleteGatewayList(QStringList gatewayIds, DB_UNI::SDbRequstParams request);
    void updateGatewayParameters(SDbBsParameters params, DB_UNI::SDbRequstParams request);
    void updateGatewayLatency(SDbBsParameters params, DB_UNI::SDbRequstParams request);
    void gatewayIsInactive(QString gatewayId, qint64 silentAtMs, DB_UNI::SDbRequstParams request);
    void validateGateway(QByteArray gatewayEui, DB_UNI::SDbRequstParams request);
    void getGatewayStatistics(DB_UNI::SDbRequstParams request);
    void getCoverageMap(QStringList devEuis, int period, bool onlyLast, DB_UNI::SDbRequstParams request);
    void updateCoverageMap(SDeviceGwQualityInfo value, DB_UNI::SDbRequstParams request);
    void getDeviceDownlinkQueue(QStringList devEuis, bool all, DB_UNI::SDbRequstParams request);
    void manageDeviceDownlinkQueue(SDbManageDownlinkQueue value, DB_UNI::SDbRequstParams request);
    void startOptimizeDatabase(bool defragment, DB_UNI::SDbRequstParams request);
    // The maintenance's phases and their steps (database_maintenance.cpp, where the run's state
    // types are defined). Serving between steps goes through serveBetweenSteps only.
    struct SMaintenanceRun;
    struct SSqliteWalk;
    struct SDevicePurge;
    struct SLockRetry;
    enum class EStepEnd { Next, Done, Failed };
    void serveBetweenSteps(SMaintenanceRun &run);
    // Serves the radio side until `steadyMs` (dbSteadyMs).
    void serveUntil(SMaintenanceRun &run, qint64 steadyMs);
    void restAfterStep(SMaintenanceRun &run, qint64 stepNs);
    bool waitedForCheckpointer(SMaintenanceRun &run);
    void endCheckpointer(SMaintenanceRun &run);
    bool readPurgeDevices(SMaintenanceRun &run);
    void logPurgedDevice(const SMaintenanceRun &run, const QVariant &devEui, qint64 deleted, qint64 days, qint64 minTs);
    void purgeInOneRun(SMaintenanceRun &run);
    void purgeSqliteAlongTime(SMaintenanceRun &run);
    void startSqliteWalk(SMaintenanceRun &run, SSqliteWalk &walk);
    void purgeSqliteStep(SMaintenanceRun &run, SSqliteWalk &walk);
    bool scanSqliteRows(SSqliteWalk &walk, int scanRows, qint64 &high);
    bool deleteScannedRows(SSqliteWalk &walk);
    void purgePerDevice(SMaintenanceRun &run);
    void purgeDevicesStep(SMaintenanceRun &run, SDevicePurge &purge);
    void putOffLockedDevice(SMaintenanceRun &run, SDevicePurge &purge, bool stepUndone);
    bool deleteDeviceBatch(SMaintenanceRun &run, SDevicePurge &purge, bool inTransaction, const QElapsedTimer &stepClock,
                           qint64 stepNs);
    void defragmentSqliteInSteps(SMaintenanceRun &run);
    EStepEnd vacuumSqliteStep(SMaintenanceRun &run, int &pagesPerStatement, qint64 &freePages);
    bool vacuumSqliteStatements(SMaintenanceRun &run, const QElapsedTimer &stepClock, qint64 stepNs,
                                int &pagesPerStatement, qint64 &freePages);
    // `quiet`: no line, and nothing but the tables given.
    QStringList tablesWorthRebuilding(SMaintenanceRun &run, const QStringList &tables, bool quiet = false);
    QStringList defragmentationStatements(DB_UNI::EDbTypes type, const QStringList &tables);
    static QStringList besideSetup(DB_UNI::EDbTypes type);
    void defragmentTables(SMaintenanceRun &run, const QStringList &tables);
    // Runs the statements beside the worker; those called off for another session's lock go into
    // `putOff`. False when the own connection could not be opened (nothing ran).
    bool defragmentBeside(SMaintenanceRun &run, const QStringList &tables, QStringList &putOff);

    // Handler frame (db/requests/network/request_handler_frame.cpp; call-site macros in its header).
    // Full answer: the result values under their type names, then the request's extraArgs.
    void answerFull(const DB_UNI::SDbRequstParams &request, QGenericArgument value0,
                    QGenericArgument value1 = QGenericArgument(), QGenericArgument value2 = QGenericArgument());
    // Acknowledgement: true and the extraArgs; a request without receiver or slot is skipped silently.
    void answerAck(const DB_UNI::SDbRequstParams &request);
    // A lookup whose statement failed for the database's state (noted as writes failing) is
    // answered from the server's copy of the device at once (DB::answerFromCopy), not held and
    // never run again; false when the failure is the statement's own or the copy lacks the device.
    bool answeredAsideFromCopy(const DB_UNI::SDbRequstParams &request);
    bool answeredAside = false;  // by the request run last; worker's thread only
    // The database handle of the worker's connection.
    QSqlDatabase &handlerDb();
    // The worker's connection as the schema connection; null after "Invalid custom connection handler".
    CCustomDbConnection *customConnection(const char *function, int line);
    // The SQL dialect of the worker's connection; false (logged) when it cannot be learnt.
    bool connectionDialect(DB_UNI::EDbTypes &type, const char *function, int line);
    void unsupportedDialect(DB_UNI::EDbTypes type, const char *function, int line);
    // Logs the statement with both errors and marks the connection lost; a failure for the
    // database's state is noted instead (an own lock failure of the maintenance only as such).
    void failedStatement(const QSqlQuery &query, const QString &statement, const char *function, int line);
    // Each false return has run failedStatement already.
    bool prepareStatement(QSqlQuery &query, const QString &statement, const char *function, int line);
    bool execStatement(QSqlQuery &query, const QString &statement, const char *function, int line);
    bool execPrepared(QSqlQuery &query, const QString &statement, const char *function, int line);
    // The statement prepared once per connection and kept; empty (logged, forgotten) when it
    // cannot be prepared. The per-uplink requests use it: no prepare and release per call.
    CKeptQuery keptStatement(const QString &statement, const char *function, int line);

    friend class TestRequestHandlerFrame;
};
