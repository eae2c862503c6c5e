#include "db/requests/db_facade.h"

#include "common/console.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/single_instance.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/network/device_copies.h"
#include "db/requests/network/device_copy_file.h"
#include "db/schema/custom_db_connection.h"
#include "db/framework/db_types.h"
#include "db/framework/database_outage.h"
#include "db/framework/connect_retry_lines.h"
#include "db/requests/registry/user_copies.h"
#include "db/requests/request_types.h"

#include <QSemaphore>
#include <QThread>
#include <QTimer>

namespace {
SINGLE::CInstance<CCustomDbHandler> instance;

// One worker from the start; more are made while requests wait and all are busy, up to `workers`,
// and go again after an idle period.
DB_UNI::SDbGroupConnectionInfo groupInfo(int priority, int workers = 1)
{
    DB_UNI::SDbGroupConnectionInfo info;
    info.priority = priority;
    info.minConnections = 1;
    info.maxConnections = workers;
    info.aliveTimeout = 20000;
    return info;
}

// The database a pool made now writes to, as the settings its connections open with name it:
// every pool of one database has one outage.
std::shared_ptr<CDatabaseOutage> databaseOutage()
{
    QStringList key;
    for (const SETTINGS::SEntry *entry : {&SETTINGS::EXTERNAL_DB_USE, &SETTINGS::EXTERNAL_DB_TYPE,
                                          &SETTINGS::EXTERNAL_DB_IP, &SETTINGS::EXTERNAL_DB_PORT,
                                          &SETTINGS::EXTERNAL_DB_NAME})
        key << CSettings::value(*entry).toString();
    return CDatabaseOutage::of(key.join(QLatin1Char('|')));
}
}  // namespace

const QString CCustomDbHandler::invalidDbRequestMessage = QStringLiteral("Invalid DB request!");
int CCustomDbHandler::threadStartTimeoutMs = 10000;
int CCustomDbHandler::mainGroupWorkers = 4;
QString CCustomDbHandler::journalFile;
QString CCustomDbHandler::deviceCopyFile;
int CCustomDbHandler::deviceCopyMs = 10000;
QString CCustomDbHandler::userCopyFile;

CCustomDbHandler::CCustomDbHandler() : QObject(nullptr)
{
    qRegisterMetaType<DB_UNI::SDbRequstParams>("DB_UNI::SDbRequstParams");
    qRegisterMetaType<QPointer<CDbAbstractGroupConnectionHandler>>("QPointer<CDbAbstractGroupConnectionHandler>");
    const int useExternal = CSettings::value(SETTINGS::EXTERNAL_DB_USE).toInt();
    const DB_UNI::EDbTypes type = DB_UNI::dbTypeFromString(CSettings::value(SETTINGS::EXTERNAL_DB_TYPE).toString());
    singleConnection = useExternal == 0 || type == DB_UNI::DbType_SQLITE;
    sqliteDb = useExternal == 0 || (type != DB_UNI::DbType_MYSQL && type != DB_UNI::DbType_POSTGRESQL);
    groupMaker.setMaxThreadCount(4);
    groupMaker.setExpiryTimeout(-1);
    copyWriter.setMaxThreadCount(1);
}

CCustomDbHandler *CCustomDbHandler::createInstance(QObject *parent)
{
    const char *creator = __PRETTY_FUNCTION__;
    return instance.createInOwnThread([]() { return new CCustomDbHandler(); },
                                      [parent, creator](CCustomDbHandler *, QThread *&thread) {
        thread->setObjectName(QStringLiteral("zelo-db"));
        if (parent)
            thread->setParent(parent);
        QThread *started = thread;
        if (!SINGLE::waitForSignal(started, &QThread::started, threadStartTimeoutMs,
                                   [started]() { started->start(QThread::InheritPriority); }))
            CConsole::appendConsoleMsgSafely(CONS::makeLogMsg(CONS::ELogKind::Err, creator, __LINE__,
                                                              QStringLiteral("Таймаут ожидания исполнения метода")));
    });
}

CCustomDbHandler *CCustomDbHandler::getInstance()
{
    return instance.get();
}

void CCustomDbHandler::initialize()
{
    CCustomDbHandler *facade = instance.get();
    if (!facade || !QMetaObject::invokeMethod(facade, "threadStartedSlot", Qt::BlockingQueuedConnection))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CCustomDbHandler::deinitInstance()
{
    SINGLE::CInstance<CCustomDbHandler>::CDestroyer dying(instance);
    if (!dying)
        return;
    QThread *facadeThread = instance.thread();
    if (facadeThread && facadeThread != QThread::currentThread()) {
        if (!QMetaObject::invokeMethod(dying.get(), "threadStoppedSlot", Qt::BlockingQueuedConnection))
            LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    } else {
        dying.get()->threadStoppedSlot();
    }
}

bool CCustomDbHandler::makeSafeLoramacRequest(const DB_UNI::SDbRequstParams &request)
{
    SINGLE::CInstance<CCustomDbHandler>::CUse facade(instance);
    if (facade)
        return facade->makeLoramacRequest(request);
    LOG_ERR(notInitedMessage("CCustomDbHandler"));
    return false;
}

bool CCustomDbHandler::sendLoramacRequest(int reqType, const QVariantList &args, QObject *receiver, const char *slot,
                                          const QVariantList &extraArgs, ERequestPlace place)
{
    DB_UNI::SDbRequstParams request(QPointer<QObject>(receiver), slot ? QString::fromLatin1(slot) : QString(),
                                    Qt::QueuedConnection, reqType, args, extraArgs);
    request.opensWork = place == OpensWork;
    request.servedLast = place == ServedLast;
    if (makeSafeLoramacRequest(request))
        return true;
    LOG_ERR(invalidDbRequestMessage);
    return false;
}

bool CCustomDbHandler::makeSafeForWebRequest(const QPointer<CDbAbstractGroupConnectionHandler> &group,
                                             const DB_UNI::SDbRequstParams &request)
{
    SINGLE::CInstance<CCustomDbHandler>::CUse facade(instance);
    if (facade)
        return facade->makeWebClientRequest(group, request);
    LOG_ERR(notInitedMessage("CCustomDbHandler"));
    return false;
}

bool CCustomDbHandler::makeLoramacRequest(const DB_UNI::SDbRequstParams &reqParams)
{
    CDbAbstractGroupConnectionHandler *group = mainGroup;
    if (!group) {
        LOG_ERR(QStringLiteral("Invalid initialization DB connection for LoRa!"));
        return false;
    }
    // While the database cannot be read a lookup is answered now from what the server last read,
    // and a join's read fails at once: neither waits past its receive window.
    if (group->lookupsFromCopy()) {
        if (auto *custom = qobject_cast<CCustomDbGroupConnectionHandler *>(group)) {
            if (custom->answeredFromCopy(reqParams)) {
                group->probeRead(reqParams);
                return true;
            }
            if (group->databaseUnreadable() && custom->joinReadRefused(reqParams))
                return true;
        }
    }
    // The copy of the device follows the write as soon as the pool takes it (writeTaken): the
    // write itself may wait for a database that does not answer.
    return group->makeRequest(reqParams);
}

bool CCustomDbHandler::makeWebClientRequest(const QPointer<CDbAbstractGroupConnectionHandler> &dbConnect,
                                            const DB_UNI::SDbRequstParams &reqParams)
{
    CDbAbstractGroupConnectionHandler *group = dbConnect;
    // A login waits neither for a database that cannot be read nor for one that a server started
    // meanwhile never reached (no outage is open for it yet): the copy of the accounts that
    // logged in answers it, else it fails at once.
    if (group && reqParams.reqType == DB_UNI::DbReq_validateUser &&
        (group->databaseUnreadable() || DB_UNI::CConnectRetryLines::instance().anyUnreachable())) {
        if (!DB::answerUserFromCopy(reqParams))
            group->answerByDefault(reqParams);
        return true;
    }
    if (group && group->databaseUnreadable()) {
        // The user hears at once that the read cannot run or the change is refused, instead of
        // after the outage: no try of it could be answered before the database is back.
        group->answerByDefault(reqParams);
        return true;
    }
    if (group)
        return group->makeRequest(reqParams);
    LOG_ERR(QStringLiteral("Invalid DB connection for WS client!"));
    return false;
}

void CCustomDbHandler::connectGroup(CDbAbstractGroupConnectionHandler *group)
{
    connect(group, &DB_UNI::CCommonDbClass::criticalError, this, &CCustomDbHandler::onCriticalError);
    connect(group, &DB_UNI::CCommonDbClass::logMessage, this, &CCustomDbHandler::onLogMessageFromDb);
}

QPointer<CDbAbstractGroupConnectionHandler> CCustomDbHandler::getFreeConnectionForWeb(QString uuidConnection)
{
    if (singleConnection) {
        if (mainGroup)
            return mainGroup;
        LOG_ERR(QStringLiteral("Invalid initialization DB connection for WEB for single connection!"));
        return nullptr;
    }
    if (uuidConnection.isEmpty()) {
        LOG_ERR(QStringLiteral("Invalid uuid for WEB connection!"));
        return nullptr;
    }
    QWriteLocker locker(&webGroupsLock);
    const auto it = webGroups.constFind(uuidConnection);
    if (it != webGroups.constEnd()) {
        LOG_ERR(QStringLiteral("DB connections contains repeated UUID!"));
        return it.value();
    }
    CCustomDbGroupConnectionHandler *group = CCustomDbGroupConnectionHandler::createHandler(groupInfo(1));
    group->setObjectName(QStringLiteral("zelo-db-user"));
    group->shareWriteOutage(databaseOutage(), false);
    connectGroup(group);
    group->threadStartedSlot();
    webGroups.insert(uuidConnection, group);
    return group;
}

QPointer<CDbAbstractGroupConnectionHandler> CCustomDbHandler::getLoginConnection() const
{
    return singleConnection ? mainGroup : loginGroup;
}

void CCustomDbHandler::getFreeConnectionForWebLater(
    QString uuidConnection, QObject *context, std::function<void(QPointer<CDbAbstractGroupConnectionHandler>)> ready)
{
    if (!context)
        return;
    QThread *target = context->thread();
    QPointer<QObject> guarded(context);
    {
        QWriteLocker locker(&webGroupsLock);
        if (stopping)
            return;
        webGroupsMaking.insert(uuidConnection);
    }
    groupMaker.start([this, uuidConnection, target, guarded, ready = std::move(ready)]() {
        CCustomDbGroupConnectionHandler *group = CCustomDbGroupConnectionHandler::createHandler(groupInfo(1));
        group->shareWriteOutage(databaseOutage(), false);
        connectGroup(group);
        group->threadStartedSlot();
        bool keep = false;
        {
            QWriteLocker locker(&webGroupsLock);
            webGroupsMaking.remove(uuidConnection);
            keep = !webGroupsCancelled.remove(uuidConnection) && !stopping;
            if (keep) {
                // Handed over before it is filed: from here on only its new thread touches it.
                group->moveToThread(target);
                webGroups.insert(uuidConnection, group);
            }
        }
        if (!keep) {
            CDbAbstractGroupConnectionHandler::destroyHandler(group);
            return;
        }
        QPointer<CDbAbstractGroupConnectionHandler> made(group);
        if (guarded)
            QMetaObject::invokeMethod(guarded.data(), [ready, made]() { ready(made); }, Qt::QueuedConnection);
    });
}

void CCustomDbHandler::releaseGroup(CDbAbstractGroupConnectionHandler *group)
{
    if (!group)
        return;
    if (group->thread() == QThread::currentThread()) {
        CDbAbstractGroupConnectionHandler::destroyHandler(group);
        return;
    }
    // The group's thread may itself be waiting for this one: stop its workers here (they have
    // threads of their own) instead of waiting for that thread, and let it delete the group
    // when it next runs its events.
    if (!QMetaObject::invokeMethod(group, "threadStoppedSlot", Qt::DirectConnection))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    group->disconnect();
    group->deleteLater();
}

void CCustomDbHandler::connectionForWebCanBeFree(QString uuidConnection)
{
    if (singleConnection)
        return;
    QWriteLocker locker(&webGroupsLock);
    if (webGroupsMaking.contains(uuidConnection)) {
        webGroupsCancelled.insert(uuidConnection);
        return;
    }
    const auto it = webGroups.find(uuidConnection);
    if (it == webGroups.end()) {
        LOG_ERR(QStringLiteral("DB connections list is not contain UUID[") + uuidConnection + QStringLiteral("]!"));
        return;
    }
    QPointer<CDbAbstractGroupConnectionHandler> group = it.value();
    webGroups.erase(it);
    releaseGroup(group);
}

void CCustomDbHandler::threadStartedSlot()
{
    if (mainGroup) {
        LOG_ERR(QStringLiteral("CriticalError: duplicate initialization!"));
        return;
    }
    // Before any pool runs: a login may come as soon as one does.
    if (!userCopyFile.isEmpty()) {
        QByteArray bytes;
        DB::CUserCopies &users = DB::CUserCopies::instance();
        if (DB::readUserCopy(userCopyFile, bytes)) {
            if (users.restore(bytes))
                LOG_INFO(QStringLiteral("%1 accounts read from %2").arg(users.size()).arg(userCopyFile));
            else
                LOG_WARN(QStringLiteral("%1 is damaged: no account is known before the database answers")
                             .arg(userCopyFile));
        }
        userCopySaved = users.changeCount();
        userCopyTimer = new QTimer(this);
        connect(userCopyTimer, &QTimer::timeout, this, &CCustomDbHandler::saveUserCopy);
        userCopyTimer->start(1000);
    }
    // A server database runs the radio side's requests on several connections at once (a lane per
    // device and gateway keeps their order); SQLite has one writer.
    bool lastRun = takeDeviceCopy();
    CCustomDbGroupConnectionHandler *group =
        CCustomDbGroupConnectionHandler::createHandler(groupInfo(0, sqliteDb ? 1 : qMax(1, mainGroupWorkers)));
    group->setObjectName(QStringLiteral("zelo-db-main"));
    // The radio side's pool leads its database's outage: its writes wait through it.
    group->shareWriteOutage(databaseOutage(), true);
    mainGroup = group;
    connectGroup(group);
    if (!journalFile.isEmpty()) {
        const qint64 mebibytes = CSettings::value(SETTINGS::DATABASE_WRITE_JOURNAL_MIB).toLongLong();
        const qint64 limit = (mebibytes > 0 ? mebibytes : SETTINGS::DATABASE_WRITE_JOURNAL_MIB.number) << 20;
        // The copy takes what the last run wrote after its file was written (applied in order, the
        // newest value of each is the last).
        if (group->useJournal(journalFile, limit,
                              [](const DB_UNI::SDbRequstParams &request) {
                                  DB::CDeviceCopies::instance().applyIssued(request);
                              }) &&
            group->journalSpilled() > 0)
            lastRun = true;
    }
    if (lastRun)
        group->servesFromLastRun();
    group->threadStartedSlot();
    if (!deviceCopyFile.isEmpty()) {
        copiedChanges = DB::CDeviceCopies::instance().changeCount();
        copiedAtMs = dbSteadyMs();
        deviceCopyTimer = new QTimer(this);
        connect(deviceCopyTimer, &QTimer::timeout, this, &CCustomDbHandler::onDeviceCopyTick);
        deviceCopyTimer->start(qMin(1000, deviceCopyMs));
    }
    // A server database may stop answering altogether (a frozen host): its pool watches for it.
    if (!sqliteDb)
        group->watchAnswers(CSettings::value(SETTINGS::EXTERNAL_DB_NAME).toString(),
                            CCustomDbConnection::lockWaitMsOf(DB_UNI::dbTypeFromString(
                                CSettings::value(SETTINGS::EXTERNAL_DB_TYPE).toString())));
    if (!singleConnection) {
        CCustomDbGroupConnectionHandler *login = CCustomDbGroupConnectionHandler::createHandler(groupInfo(1));
        login->shareWriteOutage(databaseOutage(), false);
        connectGroup(login);
        login->threadStartedSlot();
        loginGroup = login;
    }
}

void CCustomDbHandler::threadStoppedSlot()
{
    {
        QWriteLocker locker(&webGroupsLock);
        stopping = true;
    }
    // One limit for the whole stop, whatever the database does: the pools' workers wait for it no
    // longer than that.
    const qint64 stopBy = dbSteadyMs() + CDbAbstractGroupConnectionHandler::stopStoreMs;
    // Groups being made file themselves or are destroyed by their maker; wait for those first.
    groupMaker.waitForDone();
    if (loginGroup)
        CDbAbstractGroupConnectionHandler::destroyHandler(loginGroup, stopBy);
    if (mainGroup)
        CDbAbstractGroupConnectionHandler::destroyHandler(mainGroup, stopBy);
    // With every write the stop took applied.
    if (deviceCopyTimer) {
        deviceCopyTimer->stop();
        keepDeviceCopy(true);
    }
    QWriteLocker locker(&webGroupsLock);
    for (auto it = webGroups.begin(); it != webGroups.end(); it = webGroups.erase(it)) {
        if (it.value())
            it.value()->setStopBy(stopBy);
        releaseGroup(it.value());
    }
    // What the last lookups found is kept for the next start.
    if (userCopyTimer)
        userCopyTimer->stop();
    saveUserCopy();
}

void CCustomDbHandler::saveUserCopy()
{
    DB::CUserCopies &users = DB::CUserCopies::instance();
    const quint64 count = users.changeCount();
    if (userCopyFile.isEmpty() || count == userCopySaved)
        return;
    if (DB::writeUserCopy(userCopyFile, users.snapshot()))
        userCopySaved = count;
    else
        LOG_WARN(QStringLiteral("The accounts could not be kept in %1").arg(userCopyFile));
}

void CCustomDbHandler::uplinksLostAtStop(int uplinks)
{
    SINGLE::CInstance<CCustomDbHandler>::CUse facade(instance);
    if (facade && facade->mainGroup && uplinks > 0)
        facade->mainGroup->countLostAtStop(uplinks, uplinks);
}

void CCustomDbHandler::onCriticalError(QString err)
{
    LOG_ERR(err);
    emit criticalError();
}

void CCustomDbHandler::onLogMessageFromDb(QString msg, int criteria)
{
    static const int colors[] = {15, 14, 4, 11};
    static const int levels[] = {CONS::LogLevelInfo, CONS::LogLevelWarning, CONS::LogLevelError,
                                 CONS::LogLevelDebug};
    if (criteria < 0 || criteria > 3)
        return;
    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{msg, colors[criteria], levels[criteria]});
}

bool CCustomDbHandler::takeDeviceCopy()
{
    if (deviceCopyFile.isEmpty())
        return false;
    QByteArray bytes;
    if (!DB::readDeviceCopy(deviceCopyFile, bytes))
        return false;
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
    if (!copies.restore(bytes)) {
        LOG_WARN(QStringLiteral("The copy of devices of the last run (%1) cannot be read: it is not used").arg(deviceCopyFile));
        return false;
    }
    LOG_INFO(QStringLiteral("%1 devices taken from the copy of the last run (%2): while the database cannot be read "
                            "their uplinks are served from it")
                 .arg(copies.size())
                 .arg(deviceCopyFile));
    return true;
}

void CCustomDbHandler::onDeviceCopyTick()
{
    // Writes that begin to wait are what the database misses: the copy that has them goes at once.
    const bool waiting = mainGroup && mainGroup->writesWaitInMemory();
    const bool began = waiting && !writesWaited;
    writesWaited = waiting;
    if (began || dbSteadyMs() - copiedAtMs >= deviceCopyMs)
        keepDeviceCopy(false);
}

void CCustomDbHandler::keepDeviceCopy(bool now)
{
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
    const quint64 changes = copies.changeCount();
    if (now)
        copyWriter.waitForDone();
    if (changes == copiedChanges)
        return;
    // One write at a time: the next tick takes what changed meanwhile.
    if (!now && copyWriter.activeThreadCount() > 0)
        return;
    copiedChanges = changes;
    copiedAtMs = dbSteadyMs();
    const QByteArray bytes = copies.snapshot();
    const QString path = deviceCopyFile;
    const auto write = [path, bytes]() {
        if (!DB::writeDeviceCopy(path, bytes))
            LOG_WARN(QStringLiteral("The copy of devices cannot be written to %1").arg(path));
    };
    if (now)
        write();
    else
        copyWriter.start(write);
}
