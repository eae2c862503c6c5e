// Shared pieces of the radio-side handler tests: a receiver of every answer shape these
// handlers give, request builders and direct row access.
#pragma once

#include "../handler_fixture.h"

#include "common/packet_record.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"

namespace ZTEST {

// Lives in the test thread; the worker's answers arrive queued.
class CRadioReceiver : public QObject
{
    Q_OBJECT
public:
    // Each true answer adds 1 and each false one 1000, so two accepted answers and one refused
    // give 1002. One comparison thus checks both counts, as long as fewer than 1000 answers are
    // accepted.
    int acks = 0;
    QList<QPair<QStringList, QStringList>> appended;
    QList<QList<SDbFullPacketInfo>> classC;
    QList<QPair<bool, SDbDataForTransmit>> nextTx;
    // Shared by all four slots in order of arrival: once answer shapes are mixed, an index here no
    // longer matches the index in the typed list.
    QList<QVariantList> extras;

public slots:
    void ackResult(bool value, QVariantList extra)
    {
        acks += value ? 1 : 1000;
        extras << extra;
    }
    void appendResult(QStringList valid, QStringList invalid, QVariantList extra)
    {
        appended.append({valid, invalid});
        extras << extra;
    }
    void classCResult(QList<SDbFullPacketInfo> list, QVariantList extra)
    {
        classC.append(list);
        extras << extra;
    }
    void txResult(bool ok, SDbDataForTransmit data, QVariantList extra)
    {
        nextTx.append({ok, data});
        extras << extra;
    }
};

// The slot is named by text, so the compiler does not notice a misspelt or renamed slot of the
// receiver.
inline DB_UNI::SDbRequstParams radioRequest(QObject *receiver, const char *method, int type, const QVariantList &args,
                                            const QVariantList &extra = {})
{
    return DB_UNI::SDbRequstParams(receiver, QString::fromLatin1(method), Qt::QueuedConnection, type, args, extra);
}

// Wraps each item in its own QVariant, so the result holds a QVariantList and not a QList of the
// item type; no items give an empty list.
inline QVariant queueItems(const QList<SDbDataForTransmit> &items)
{
    QVariantList list;
    for (const SDbDataForTransmit &item : items)
        list << QVariant::fromValue(item);
    return list;
}

inline SDbDataForTransmit queueItem(const QString &eui, const QByteArray &data, uint8_t port, int32_t ack = 0,
                                    const QString &gateway = QString())
{
    SDbDataForTransmit item;
    item.devEui = eui;
    item.data = data;
    item.port = port;
    item.ack = ack;
    item.forceGwId = gateway;
    return item;
}

// Every row of a statement run by the test itself, values in select order.
inline QList<QVariantList> rows(QSqlDatabase db, const QString &sql, const QVariantList &bind = {})
{
    QSqlQuery q(db);
    QList<QVariantList> out;
    // A failed prepare or exec returns an empty list, just like a select without matches; only the
    // warning tells them apart.
    if (!q.prepare(sql)) {
        qWarning() << "prepare" << sql << q.lastError().text();
        return out;
    }
    for (const QVariant &v : bind)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "exec" << sql << q.lastError().text();
        return out;
    }
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        out << row;
    }
    return out;
}

inline bool run(QSqlDatabase db, const QString &sql, const QVariantList &bind = {})
{
    QSqlQuery q(db);
    // PostgreSQL prepares no DDL: statements without values run directly.
    bool ok = bind.isEmpty() ? q.exec(sql) : q.prepare(sql);
    // With values, ok so far means only that the prepare succeeded. Without values the statement
    // has already run and must not be executed twice.
    if (ok && !bind.isEmpty()) {
        for (const QVariant &v : bind)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        qWarning() << sql << q.lastError().text();
    return ok;
}

}  // namespace ZTEST
