// Priority router: files worker pools under their priority and hands a request to the pool of
// a given priority. Part of the framework's interface; the server itself keeps its pools in the
// facade. A process-wide single instance without a thread of its own; callable from any thread.
#pragma once

#include "db/framework/db_log_base.h"
#include "db/framework/db_request.h"
#include "db/framework/db_types.h"
#include "db/framework/db_worker_pool.h"

#include <QHash>
#include <QMutex>
#include <QPointer>

class CDbHandler : public DB_UNI::CCommonDbClass
{
    Q_OBJECT
public:
    static CDbHandler *createInstance(QObject *parent = nullptr);
    static CDbHandler *getInstance();
    static void deinitInstance();

signals:
    void connectStateChanged(bool connected);
    void ready();

public slots:
    bool isGroupPriorityExist(int priority);
    bool appendGroupConnection(const DB_UNI::SDbGroupConnectionInfo &info,
                               const QPointer<CDbAbstractGroupConnectionHandler> &handler);
    bool makeRequest(int priority, const DB_UNI::SDbRequstParams &request);
    int getConnectionState();

protected slots:
    void processLogMessage(const QString &msg, int criteria) override;

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private:
    explicit CDbHandler(QObject *parent);

    // Guards groups; taken by every caller thread of the public slots.
    QMutex groupsMutex;
    QHash<int, QPointer<CDbAbstractGroupConnectionHandler>> groups;
};

