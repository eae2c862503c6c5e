// Small concrete connection, worker and pool over the abstract database framework, for the
// framework's tests and benchmark: they record what they run and can hold the worker busy.
#pragma once

#include "db/requests/custom_db_worker.h"
#include "db/framework/db_connection.h"
#include "db/framework/db_worker_pool.h"

#include <QMutex>
#include <QSemaphore>
#include <QStringList>

#include <atomic>
#include <functional>

// What the test objects saw; shared by the test thread, pool thread and worker threads.
struct SDbTestLog
{
    // Guards lines and processed; taken by every thread that logs or runs a request.
    QMutex mutex;
    QStringList lines;
    QList<int> processed;  // extraArgs[0] of each request run, in run order
    std::atomic<int> postConnectCount{0};
    std::atomic<bool> holdNext{false};  // the next request blocks until gate is released
    QSemaphore gate;
    QSemaphore entered;  // released when a held request has started

    void clear();
    void addLine(const QString &line);
    QStringList linesContaining(const QString &part);
    QList<int> processedCopy();
};

SDbTestLog &dbTestLog();

struct SDbTestConfig
{
    DB_UNI::SDbConnectionSettings settings;
    bool preConnectOk = true;
    bool noConnection = false;
};

class CTestDbConnection : public CDbAbstractConnection
{
    Q_OBJECT
public:
    CTestDbConnection(const SDbTestConfig &config, QObject *parent);
    DB_UNI::SDbConnectionSettings getConnectionSettings() override { return config.settings; }

protected:
    bool preConnectRoutine() override { return config.preConnectOk; }
    bool postConnectRoutine() override;
    void processLogMessage(const QString &msg, int criteria) override;

private:
    SDbTestConfig config;
};

class CTestDbWorker : public CCustomDbConnectionRoutine
{
    Q_OBJECT
public:
    CTestDbWorker(int aliveTimeout, const SDbTestConfig &config);
    void start() { threadStartedSlot(); }

protected:
    CDbAbstractConnection *createConnection() override;
    void processRequest(const DB_UNI::SDbRequstParams &request) override;
    void processLogMessage(const QString &msg, int criteria) override;

private:
    SDbTestConfig config;
};

class CTestDbPool : public CDbAbstractGroupConnectionHandler
{
    Q_OBJECT
public:
    CTestDbPool(const DB_UNI::SDbGroupConnectionInfo &info, const SDbTestConfig &config);
    QList<QPointer<CDbAbstractConnectionRoutine>> workers();

protected:
    CDbAbstractConnectionRoutine *createConnectionObject(int aliveTimeout) override;
    bool verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText) override;
    void processLogMessage(const QString &msg, int criteria) override;
    QString requestKindName(int reqType) const override;

private:
    SDbTestConfig config;
    // Guards made; pool thread only, but read by the test.
    QMutex madeMutex;
    QList<QPointer<CDbAbstractConnectionRoutine>> made;
};
