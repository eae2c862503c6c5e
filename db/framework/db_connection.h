// Abstract database connection: registers one Qt SQL connection, opens it, retries every
// second while it cannot, probes it every ten minutes and reopens it once marked lost.
// Made by its worker and lives in that worker's thread; isDbActive may be read from any thread.
#pragma once

#include "db/framework/db_log_base.h"
#include "db/framework/db_types.h"

#include <QSqlDatabase>

#include <atomic>

class QTimer;

class CDbAbstractConnection : public DB_UNI::CCommonDbClass
{
    Q_OBJECT
public:
    explicit CDbAbstractConnection(QObject *parent = nullptr);

    // Periods of the retry and keepalive timers; set before threadStartedSlot (tests shorten them).
    static int restartIntervalMs;
    static int keepaliveIntervalMs;

signals:
    void connectStateChanged(bool connected);

public slots:
    QSqlDatabase &getDb();
    QString getConnectionName() const;
    bool isDbActive() const;
    virtual DB_UNI::SDbConnectionSettings getConnectionSettings() = 0;
    void threadStartedSlot();
    void threadStoppedSlot();

protected slots:
    virtual bool preConnectRoutine() = 0;
    virtual bool postConnectRoutine() = 0;
    void setConnectionName(const QString &value);

protected:
    // Runs after every successful opening, before the post-connection work (session settings).
    virtual void configureOpenedDb() {}
    // Whether the last failed preConnectRoutine may pass later (the server could not be reached):
    // the preparation is then tried again every restart interval instead of being given up.
    virtual bool preConnectMayRetry() const { return false; }

private slots:
    void onRestartTimerEvent();
    void onPrepareRetry();
    void dbConnectionKeepaliveRequest();

private:
    void onConnectionLost();

    QSqlDatabase db;
    QString connectionName;
    std::atomic<bool> dbActive{false};  // read by the pool's thread through the worker
    bool postConnectDone = false;
    QTimer *keepaliveTimer = nullptr;
    QTimer *restartTimer = nullptr;
    QTimer *prepareTimer = nullptr;  // retries a preparation that could not reach the server
};
