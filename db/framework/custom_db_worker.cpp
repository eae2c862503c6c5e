/*
 * Checks database requests against the condition of their kind, sends a placeholder answer for a
 * request that is not carried out, and starts workers in threads of their own. The kind number
 * drives both paths: it selects the expected argument types in the check, and the argument list of
 * the receiver's method in the answer. Neither path uses a database connection. createHandler
 * builds thread and worker, links the worker to its pool and returns only once the worker has
 * reported ready. The device lookup runs on the worker's own connection and reports a failed
 * statement through invalidDbSignal.
 */
#include "db/framework/custom_db_worker.h"

#include "common/link_quality.h"
#include "common/logging.h"
#include "common/packet_record.h"
#include "common/reception_statistics.h"
#include "db/framework/request_types.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"

#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

#include <QMetaObject>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>

namespace {
// Shared by all workers of the process, which may be constructed in different threads, hence
// atomic.
std::atomic<bool> userParamRegistered{false};

// Every registered record counts as the one id of "any record".
int argumentTypeId(const QVariant &value)
{
    if (!value.isValid())
        return 0;
    const int id = value.typeId();
    // Ids from anyRecordTypeId upwards collapse into that one value, so a condition that expects a
    // record must list anyRecordTypeId itself; a record's own higher id there would never match.
    // Ids below it, such as those of QString or bool, are compared exactly.
    return id >= DB_UNI::anyRecordTypeId ? DB_UNI::anyRecordTypeId : id;
}

QString num(qsizetype value)
{
    return QString::number(value);
}
}  // namespace

CCustomDbConnectionRoutine::CCustomDbConnectionRoutine(int aliveTimeout) : CDbAbstractConnectionRoutine(aliveTimeout)
{
    // exchange returns the previous value, so only the first constructor to get here sees false
    // and registers the type.
    if (!userParamRegistered.exchange(true))
        qRegisterMetaType<SDbUserParam>("SDbUserParam");
}

bool CCustomDbConnectionRoutine::verifRequestParams(const DB_UNI::SDbRequstParams &request, QString &errText)
{
    const int kind = request.reqType;
    if (kind < 1 || kind > 38) {
        errText += QStringLiteral("ERROR! Invalid type of request [") + num(kind) + QStringLiteral("]!");
        return false;
    }
    // constFind leaves the shared table unchanged for an unknown kind, where operator[] on a
    // non-const container would insert an empty condition that accepts a request without
    // arguments.
    const auto it = DB_UNI::requestConditions.constFind(kind);
    if (it == DB_UNI::requestConditions.constEnd()) {
        errText += QStringLiteral("ERROR! List of verifying conditions is not contain condition for type: [") +
                   num(kind) + QStringLiteral("]!");
        return false;
    }
    const DB_UNI::SDbRequestCondition condition = it.value();

    bool failed = false;
    // The counts are compared first because the loop below indexes both lists with the same j. On
    // a mismatch no single type is checked, but the response checks further down still run.
    if (request.args.size() != condition.argTypes.size()) {
        errText += QStringLiteral("ERROR! Invalid size of argumets reqType [") + num(kind) + QStringLiteral("]: have [") +
                   num(request.args.size()) + QStringLiteral("], should have [") + num(condition.argTypes.size()) +
                   QStringLiteral("]!");
        failed = true;
    } else {
        for (qsizetype j = 0; j < condition.argTypes.size(); ++j) {
            const int have = argumentTypeId(request.args.at(j));
            const int should = condition.argTypes.at(j);
            // Goes on after a mismatch, so one call reports every wrong argument. The position in
            // the text counts from 0: a wrong second argument is shown as type num[1].
            if (have != should) {
                errText += QStringLiteral("ERROR! Invalid argument reqType [") + num(kind) + QStringLiteral("] type num[") +
                           num(j) + QStringLiteral("]: have [") + num(have) + QStringLiteral("], should be [") +
                           num(should) + QStringLiteral("]");
                failed = true;
            }
        }
    }

    // Kinds that need no response pass with a null receiver and an empty method name. For the
    // others both are tested, so a request lacking both gets two texts.
    if (condition.needResponse) {
        if (request.receiver.isNull()) {
            errText += QStringLiteral("ERROR! Invalid response object pointer reqType [") + num(kind) + QStringLiteral("]!");
            failed = true;
        }
        if (request.method.isEmpty()) {
            errText += QStringLiteral("ERROR! Empty object's method name for response reqType [") + num(kind) +
                       QStringLiteral("]!");
            failed = true;
        }
    }
    return !failed;
}

// Calls the receiver's method by name with false, empty lists or default-constructed records,
// according to the kind. The name and argument types are matched at run time, so a change to a
// handler's answer must be repeated here by hand; the compiler will not notice a difference, and
// invokeMethod's result is not looked at.
void CCustomDbConnectionRoutine::processBadRequest(const DB_UNI::SDbRequstParams &request)
{
    if (!request.isReceiverValid()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid request obj parameters for invoke!"));
        return;
    }
    const int kind = request.reqType;
    // Leaves before the range check, so this kind ends without an answer and without a log line.
    if (kind == DB_UNI::DbReq_startOptimizeDatabase)
        return;
    if (kind < 1 || kind > 36) {
        dbLog(1, QStringLiteral("Invalid value [") + num(kind) + QStringLiteral("]"));
        return;
    }

    QObject *receiver = request.receiver.data();
    // Kept in a local because invokeMethod takes a plain char pointer, which must stay valid until
    // the call returns.
    const QByteArray method = request.method.toUtf8();
    // The request itself decides whether the slot runs directly in this thread or is queued to the
    // receiver's; a queued call copies its arguments, so the locals here may go out of scope.
    const auto type = static_cast<Qt::ConnectionType>(request.connectionType);
    // Handed back unchanged as the last argument of each answer.
    const QVariantList &extra = request.extraArgs;
    const QStringList noStrings;

    // The same values, types and order as the handler's own answer, so one slot takes both.
    switch (kind) {
    case DB_UNI::DbReq_validateUser:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false), Q_ARG(SDbUserParam, SDbUserParam()),
                                  Q_ARG(QVariantList, extra));
        break;
    // The list precedes the flag here, while the other answers that carry a flag start with it.
    case DB_UNI::DbReq_getUsersList:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QList<SDbUserParam>, QList<SDbUserParam>()),
                                  Q_ARG(bool, false), Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_updateUserList:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QList<COM::SStatus>, QList<COM::SStatus>()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_deleteUserList:
    case DB_UNI::DbReq_deleteDeviceList:
    case DB_UNI::DbReq_appendDataForTx:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QStringList, noStrings), Q_ARG(QStringList, noStrings),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getDeviceList:
        QMetaObject::invokeMethod(receiver, method, type,
                                  Q_ARG(QList<DB::SDbGetDeviceReginfo>, QList<DB::SDbGetDeviceReginfo>()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_manageDeviceList:
        QMetaObject::invokeMethod(receiver, method, type,
                                  Q_ARG(QList<COM::SStringStatus>, QList<COM::SStringStatus>()),
                                  Q_ARG(QStringList, noStrings), Q_ARG(QStringList, noStrings),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getDevicesAttribList:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QList<SDbGetDevices>, QList<SDbGetDevices>()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_manageDevicesAttribList:
    case DB_UNI::DbReq_deleteDevicesAttribList:
    case DB_UNI::DbReq_manageDeviceDownlinkQueue:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false), Q_ARG(QStringList, noStrings),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getDeviceDataList:
        QMetaObject::invokeMethod(receiver, method, type,
                                  Q_ARG(DB::SDbGetDeviceDataResp, DB::SDbGetDeviceDataResp()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getClassCDeviceTxData:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QList<SDbFullPacketInfo>, QList<SDbFullPacketInfo>()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getDeviceDataForTx:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false),
                                  Q_ARG(SDbDataForTransmit, SDbDataForTransmit()), Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getRegisterInfoForJoin:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false),
                                  Q_ARG(SDbDevRegisterResponseValidate, SDbDevRegisterResponseValidate()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_validateDevice:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false),
                                  Q_ARG(DB::SDbDevValidResponse, DB::SDbDevValidResponse()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getUniqueDeviceAddresOtaa:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false), Q_ARG(uint32_t, 0u),
                                  Q_ARG(QVariantList, extra));
        break;
    // Kinds whose whole answer is a success flag. A kind may join a shared group only if its
    // handler's answer has exactly the same argument types in the same order.
    case DB_UNI::DbReq_addDevicesToUser:
    case DB_UNI::DbReq_deleteDeviceDataForTx:
    case DB_UNI::DbReq_applyMacDataForTx:
    case DB_UNI::DbReq_appendDevicePacket:
    case DB_UNI::DbReq_updateDeviceRxParam:
    case DB_UNI::DbReq_updateDeviceDownCounter:
    case DB_UNI::DbReq_updateDeviceOtaaParameters:
    case DB_UNI::DbReq_updateGatewayParameters:
    case DB_UNI::DbReq_updateGatewayLatency:
    case DB_UNI::DbReq_gatewayIsInactive:
    case DB_UNI::DbReq_updateCoverageMap:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false), Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getGatewayList:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QList<SDbGatewayParams>, QList<SDbGatewayParams>()),
                                  Q_ARG(QVariantList, extra));
        break;
    // One string list, unlike the device and user deletions above, which send two.
    case DB_UNI::DbReq_manageGatewayList:
    case DB_UNI::DbReq_deleteGatewayList:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(QStringList, noStrings), Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_validateGateway:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(SDbBsParameters, SDbBsParameters()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getGatewayStatistics:
        QMetaObject::invokeMethod(receiver, method, type,
                                  Q_ARG(QList<CDeviceGwStatisticV2>, QList<CDeviceGwStatisticV2>()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getCoverageMap:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false), Q_ARG(DB::SDbCoverMap, DB::SDbCoverMap()),
                                  Q_ARG(QVariantList, extra));
        break;
    case DB_UNI::DbReq_getDeviceDownlinkQueue:
        QMetaObject::invokeMethod(receiver, method, type, Q_ARG(bool, false),
                                  Q_ARG(DB::SDbDownlinkQueue, DB::SDbDownlinkQueue()), Q_ARG(QVariantList, extra));
        break;
    // A kind within the range but without a case ends here unanswered, so a new kind with a
    // receiver needs its own case.
    default:
        break;
    }
}

// Blocks the calling thread until the new worker is ready. The thread is a child of the group, but
// the worker has no parent, because moveToThread refuses an object that has one; deleting the
// group therefore does not delete the worker.
CCustomDbConnectionRoutine *CCustomDbConnectionRoutine::createHandler(int aliveTimeout, DB_UNI::CCommonDbClass *group)
{
    QThread *thread = new QThread(group);
    // Named after its pool ("zelo-db-main", "zelo-db-user") and numbered.
    static std::atomic<int> made{0};
    const QString pool = group && !group->objectName().isEmpty() ? group->objectName() : QStringLiteral("zelo-db");
    // The counter is shared by all pools and wraps at 100. "zelo-db-main" has exactly 12
    // characters, so the first worker may become "zelo-db-main-1", and no name exceeds 12 + 1 + 2
    // = 15 characters, the most Linux keeps for a thread name.
    thread->setObjectName(QStringLiteral("%1-%2").arg(pool.left(12)).arg(++made % 100));
    CCustomDbConnectionRoutine *worker = new CCustomDbConnectionRoutine(aliveTimeout);
    worker->moveToThread(thread);
    // Combining the two flags gives an integer, hence the cast. Errors travel from worker to
    // group, the invalid-database signal from group to worker, each delivered in the receiving
    // object's thread.
    const auto unique = static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection);
    connect(worker, &DB_UNI::CCommonDbClass::criticalError, group, &DB_UNI::CCommonDbClass::criticalError, unique);
    connect(group, &DB_UNI::CCommonDbClass::invalidDbSignal, worker, &DB_UNI::CCommonDbClass::invalidDbSignal, unique);

    QSemaphore readyPermit(0);
    // Must be connected before the thread starts, or ready could be emitted unheard and the
    // acquire below would never return. The direct connection releases the permit in the emitting
    // thread, as this one is blocked and runs no event loop.
    const QMetaObject::Connection readyConn =
        connect(worker, &CDbAbstractConnectionRoutine::ready, worker, [&readyPermit]() { readyPermit.release(); },
                Qt::DirectConnection);
    connect(thread, &QThread::started, worker, &CCustomDbConnectionRoutine::threadStartedSlot);
    thread->start(QThread::InheritPriority);
    readyPermit.acquire();
    // The lambda refers to the local semaphore, so a later ready signal must not reach it once
    // this method has returned.
    disconnect(readyConn);
    return worker;
}

CDbAbstractConnection *CCustomDbConnectionRoutine::createConnection()
{
    return new CCustomDbConnection(this);
}

void CCustomDbConnectionRoutine::processLogMessage(const QString &msg, int criteria)
{
    static const int colors[] = {15, 14, 4, 11};
    static const CONS::ELogLevel levels[] = {CONS::LogLevelInfo, CONS::LogLevelWarning, CONS::LogLevelError,
                                            CONS::LogLevelDebug};
    // Bounds the index into both arrays, which run in parallel: criteria 2 gives colour 4 and
    // LogLevelError. Another level needs an entry in each array and a higher limit here.
    if (criteria < 0 || criteria > 3)
        return;
    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{msg, colors[criteria], levels[criteria]});
}

// Returns the EUIs that exist, in upper case and in the database's order rather than the caller's.
// An empty result can mean no input, no connection, a failed statement or no match, so it does not
// prove the devices are absent.
QStringList CCustomDbConnectionRoutine::verifDeviceExistance(const QStringList &devList)
{
    QStringList found;
    if (devList.isEmpty())
        return found;
    CDbAbstractConnection *connection = getConnection();
    if (!connection)
        return found;
    QSqlDatabase &db = connection->getDb();
    const QString &table = DB::devicesTableName();
    const QString &column = DB::devicesFieldName(0);

    // The EUIs come from users: they are bound, never spliced into the statement.
    for (qsizetype start = 0; start < devList.size(); start += maxBoundEuisPerStatement) {
        // The last batch takes what is left: were the limit 100, 250 EUIs would go out as 100, 100
        // and 50. The count is at least 1, so the condition is never empty.
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, devList.size() - start);
        QString text = QStringLiteral("SELECT %2 FROM %1 WHERE ( ").arg(table, column);
        for (qsizetype i = 0; i < count; ++i)
            text += column + QStringLiteral("=? OR ");
        // Cuts the last "OR " and leaves the space before it: two EUIs give "column=? OR column=?
        // " ahead of the closing bracket.
        text.chop(3);
        text += QStringLiteral(");");

        QSqlQuery q(db);
        bool ok = q.prepare(text);
        if (ok) {
            // Values bind by position, one for each placeholder written above, in the same order.
            for (qsizetype i = 0; i < count; ++i)
                q.addBindValue(devList.at(start + i).toUpper());
            ok = q.exec();
        }
        // A failure in any batch also discards what earlier batches found, so a partial list is
        // never returned as if it were complete. The logged statement shows placeholders, not the
        // bound EUIs.
        if (!ok) {
            dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                         .arg(text, db.lastError().text(), q.lastError().text()));
            emit invalidDbSignal();
            return QStringList();
        }
        while (q.next())
            found.append(q.value(0).toString().toUpper());
    }
    return found;
}
