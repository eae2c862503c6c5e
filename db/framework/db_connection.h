// Abstract database connection: registers one Qt SQL connection, opens it, retries every
// second while it cannot, probes it every ten minutes and reopens it once marked lost.
// Made by its worker and lives in that worker's thread; isDbActive may be read from any thread.
#pragma once

#include "db/framework/db_log_base.h"
#include "db/framework/db_types.h"

#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <atomic>
#include <memory>

class QTimer;

class CDbAbstractConnection : public DB_UNI::CCommonDbClass
{
    Q_OBJECT
public:
    explicit CDbAbstractConnection(QObject *parent = nullptr);

    // Periods of the retry and keepalive timers; set before threadStartedSlot (tests shorten them).
    static int restartIntervalMs;
    static int keepaliveIntervalMs;
    // How long an opening waits for a PostgreSQL or MariaDB server that does not answer (seconds):
    // a frozen host holds the worker no longer than that per try.
    static int connectTimeoutS;

    // Most statements kept prepared per connection; beyond it the kept ones are all dropped.
    static constexpr int maxKeptStatements = 64;
    // The statement kept prepared on this connection under its text (made, unprepared, the first
    // time: `made` tells), or null without an open database. Valid until the database is closed or
    // forgetStatement; the worker's thread only.
    QSqlQuery *keptStatement(const QString &statement, bool &made);
    void forgetStatement(const QString &statement);
    // MariaDB/MySQL: runs the kept statement `statement`, bound on `query` (the one keptStatement
    // gave), as one text statement with its values written in by the driver's escaping, and leaves
    // its result in `query`. The driver's prepared execution sends a reset before every execution:
    // two round trips instead of one. False in `ran` when it does not apply (another database,
    // another query, a value it does not write): the caller executes the prepared statement.
    bool runKeptAsText(QSqlQuery &query, const QString &statement, bool &ran);
    int keptStatementCount() const { return int(keptStatements.size()); }
    // SQLite: a number that changes whenever another connection (of this process or another one)
    // has committed to the database since it was last read; -1 when it cannot tell (another
    // database, no second connection). It is read on a second connection of its own: this one's
    // open transaction would keep showing its snapshot. The worker's thread only.
    qint64 otherCommitsMark();
    // SQLite: this connection's open transaction has written, so it holds the database's only write
    // lock: no other connection commits until it ends, and its snapshot is the newest (SQLite lets
    // only a transaction at the newest snapshot write). False otherwise. The worker's thread only.
    bool transactionHoldsWriteLock() const;

    // Ends the wait of a statement on a server that does not answer: the connection's socket stops
    // receiving, so the statement fails as a lost connection, and the connection is never opened
    // again. What was already sent stays sent. For a stop; any thread.
    void cutLink();
    bool linkWasCut() const { return linkCut.load(); }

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
    // Kept statements go before the database closes: their server-side handles belong to it.
    void dropKeptStatements() { keptStatements.clear(); }
    void closeCommitWatch();
    // The client library's handle of the open connection and the driver's name of its type
    // ("sqlite3*", "PGconn*", ...); null without one.
    void *nativeHandle(const char *&typeName) const;

    QSqlDatabase db;
    struct SKept
    {
        explicit SKept(const QSqlDatabase &db) : query(db) {}
        QSqlQuery query;     // the one handed out
        QSqlQuery prepared;  // its prepared statement while `query` holds a text result
        bool textResult = false;
    };
    QHash<QString, std::shared_ptr<SKept>> keptStatements;  // worker's thread only
    QString connectionName;
    // The second connection of otherCommitsMark and its kept statement (worker's thread only).
    QSqlDatabase commitWatch;
    std::unique_ptr<QSqlQuery> commitWatchQuery;
    bool commitWatchFailed = false;
    std::atomic<bool> dbActive{false};  // read by the pool's thread through the worker
    bool postConnectDone = false;
    // Opened before: a failed reopening is the outage's (its pool's lines count the tries).
    bool openedBefore = false;
    QTimer *keepaliveTimer = nullptr;
    QTimer *restartTimer = nullptr;
    QTimer *prepareTimer = nullptr;  // retries a preparation that could not reach the server
    // The open connection's socket (-1 while closed or unknown) and whether cutLink came. Guards
    // the descriptor against its closing: taken by the worker's thread as it opens or closes the
    // database and by the thread that cuts it.
    QMutex linkMutex;
    int linkSocket = -1;
    std::atomic<bool> linkCut{false};
    void setLinkSocket(bool open);
};
