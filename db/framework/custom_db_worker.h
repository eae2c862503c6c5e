// The server's database worker: checks requests against the condition of their kind and
// answers a cancelled request with the default answer of its kind. Lives in its DB worker
// thread; verifRequestParams and processBadRequest run in any thread.
#pragma once

#include "db/framework/db_request.h"
#include "db/framework/db_worker.h"

#include <QString>

class CCustomDbConnectionRoutine : public CDbAbstractConnectionRoutine
{
    Q_OBJECT
public:
    explicit CCustomDbConnectionRoutine(int aliveTimeout);

    // Appends one text per fault to errText; true when the request may be queued or run.
    static bool verifRequestParams(const DB_UNI::SDbRequstParams &request, QString &errText);

public slots:
    // Sends the default answer of the request's kind; touches nothing of the worker.
    void processBadRequest(const DB_UNI::SDbRequstParams &request) override;
};
