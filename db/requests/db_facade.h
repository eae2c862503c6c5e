// Database facade: the one entry through which every component reaches the database. Owns the
// main request group and, outside single-connection mode, one web group per user session.
// Lives in its own DB facade thread; the request wrappers run in any caller's thread.
#pragma once

#include "db/framework/db_request.h"
#include "db/framework/db_worker_pool.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QReadWriteLock>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <functional>

class QTimer;

class CCustomDbHandler : public QObject
{
    Q_OBJECT
public:
    static CCustomDbHandler *createInstance(QObject *parent = nullptr);
    static CCustomDbHandler *getInstance();
    static void deinitInstance();
    // Makes the main request group in the facade thread; returns after its first opening attempt.
    static void initialize();

    static bool makeSafeLoramacRequest(const DB_UNI::SDbRequstParams &request);
    // One request of the radio side through the main group, answered queued to `receiver`'s
    // `slot`; receiver null: no answer wanted. A refusal gives the ERR line and false. `place`:
    // where it waits (SDbRequstParams::opensWork, servedLast).
    enum ERequestPlace { FollowUp, OpensWork, ServedLast };
    static bool sendLoramacRequest(int reqType, const QVariantList &args, QObject *receiver = nullptr,
                                   const char *slot = nullptr, const QVariantList &extraArgs = QVariantList(),
                                   ERequestPlace place = FollowUp);
    static bool makeSafeForWebRequest(const QPointer<CDbAbstractGroupConnectionHandler> &group,
                                      const DB_UNI::SDbRequstParams &request);

    // Uplinks the stopping radio side held that were never handed to the database (their rows not
    // made yet): the stop line counts them with the writes that could not be stored. Any thread.
    static void uplinksLostAtStop(int uplinks);

    static const QString invalidDbRequestMessage;  // "Invalid DB request!"
    static int threadStartTimeoutMs;
    // Workers of the main request group on a MariaDB or PostgreSQL server; set before initialize.
    static int mainGroupWorkers;
    // The files that keep what waits for the database (the write journal) and the copy of devices
    // across a restart; set before initialize (empty: none, as for tests that need neither).
    static QString journalFile;
    static QString deviceCopyFile;
    // How often at most the copy of devices goes to its file while it changes; at once when writes
    // begin to wait, and at the stop. Set before initialize.
    static int deviceCopyMs;
    // The file that keeps the copy of the accounts that logged in (DB::CUserCopies) across
    // restarts; empty: none. Set before initialize.
    static QString userCopyFile;

    bool isSingleConnection() const { return singleConnection; }
    // The pool on which logins are looked up: shared by every login, so that none has to make a
    // connection; the main pool in single-connection mode. Any thread.
    QPointer<CDbAbstractGroupConnectionHandler> getLoginConnection() const;
    // Makes the web group of `uuidConnection` off the caller's thread; `ready` then runs in
    // `context`'s thread with the group, which lives in that thread. A group whose session was
    // released meanwhile is destroyed instead. Outside single-connection mode only.
    void getFreeConnectionForWebLater(QString uuidConnection, QObject *context,
                                      std::function<void(QPointer<CDbAbstractGroupConnectionHandler>)> ready);

signals:
    void criticalError();

public slots:
    bool makeLoramacRequest(const DB_UNI::SDbRequstParams &reqParams);
    QPointer<CDbAbstractGroupConnectionHandler> getFreeConnectionForWeb(QString uuidConnection);
    void connectionForWebCanBeFree(QString uuidConnection);
    bool makeWebClientRequest(const QPointer<CDbAbstractGroupConnectionHandler> &dbConnect,
                              const DB_UNI::SDbRequstParams &reqParams);

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();
    void onCriticalError(QString err);
    void onLogMessageFromDb(QString msg, int criteria);

private:
    CCustomDbHandler();
    void connectGroup(CDbAbstractGroupConnectionHandler *group);
    // The copy of the accounts to its file, when it changed since it was last written there.
    void saveUserCopy();
    static void releaseGroup(CDbAbstractGroupConnectionHandler *group);
    // The copy of devices the last run left; true when there was one.
    bool takeDeviceCopy();
    // The copy goes to its file when it changed: off this thread (`now`: here, and waited for).
    void keepDeviceCopy(bool now);
    void onDeviceCopyTick();

    QPointer<CDbAbstractGroupConnectionHandler> mainGroup;
    // Made in the DB facade thread at start, before any login; read by the main thread.
    QPointer<CDbAbstractGroupConnectionHandler> loginGroup;
    // Guards webGroups. Taken for writing by the main thread (session pools made and released)
    // and by the DB facade thread when it stops; only write locking is used.
    QReadWriteLock webGroupsLock;
    QHash<QString, QPointer<CDbAbstractGroupConnectionHandler>> webGroups;
    // Web groups being made by groupMaker, and those released before they were ready; under webGroupsLock.
    QSet<QString> webGroupsMaking;
    QSet<QString> webGroupsCancelled;
    bool stopping = false;  // under webGroupsLock
    // Threads that make web groups: each waits for its group's first connection attempt.
    QThreadPool groupMaker;
    bool singleConnection = true;
    bool sqliteDb = true;  // one worker for the main request group
    // The copy of devices' file (facade thread): the changes it holds, when it was written, whether
    // writes waited at the last look; one write at a time, off this thread.
    QTimer *deviceCopyTimer = nullptr;
    quint64 copiedChanges = 0;
    qint64 copiedAtMs = 0;
    bool writesWaited = false;
    QThreadPool copyWriter;
    QTimer *userCopyTimer = nullptr;  // facade thread
    quint64 userCopySaved = 0;        // the copy's change count its file holds
};
