// TEMPORARY until the shared handler frame is merged.
#pragma once
#include "common/logging.h"
#include "db/framework/custom_db_worker.h"
#include <QMetaObject>
#include <QSqlError>
#include <QSqlQuery>

// Logs both the connection's and the query's error text, so it has to come before `q` is used
// again. It needs dbLog and invalidDbSignal in scope and does not return or answer the request;
// the caller still does both. All three texts go into one arg call, so a percent sign inside the
// SQL is not taken for a placeholder.
#define ZTMP_FAILED(db, q, stmt)                                                                            \
    do {                                                                                                     \
        dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")              \
                     .arg((stmt), (db).lastError().text(), (q).lastError().text()));                         \
        emit invalidDbSignal();                                                                              \
    } while (0)

// The receiver's method must take a bool and a QVariantList; the bool is always true. A request
// without a valid receiver is passed over without a log line. `request` is evaluated several
// times, so pass a plain variable and not a call.
#define ZTMP_ACK(request)                                                                                    \
    do {                                                                                                     \
        if ((request).isReceiverValid() &&                                                                   \
            !QMetaObject::invokeMethod((request).receiver.data(), (request).method.toUtf8().constData(),     \
                                       static_cast<Qt::ConnectionType>((request).connectionType),            \
                                       Q_ARG(bool, true), Q_ARG(QVariantList, (request).extraArgs)))         \
            dbLog(2, QStringLiteral("Invalid invoke method!"));                                              \
    } while (0)

// The caller's Q_ARG values come first and extraArgs last, and the receiver's signature must match
// that order; at least one value is needed. The `break` leaves only the macro's own do-while, not
// a loop around the call.
#define ZTMP_FULL(request, ...)                                                                              \
    do {                                                                                                     \
        if (!(request).isReceiverValid()) {                                                                  \
            LOG_DEBUG_WARN(QStringLiteral("Invalid request obj parameters for invoke!"));                    \
            break;                                                                                           \
        }                                                                                                    \
        if (!QMetaObject::invokeMethod((request).receiver.data(), (request).method.toUtf8().constData(),     \
                                       static_cast<Qt::ConnectionType>((request).connectionType),            \
                                       __VA_ARGS__, Q_ARG(QVariantList, (request).extraArgs)))               \
            dbLog(2, QStringLiteral("Invalid invoke method!"));                                              \
    } while (0)
