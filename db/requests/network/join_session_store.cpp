// Request 24: the session a join over the air has set up, stored once a gateway has taken the
// join accept; the device's queued downlinks go with the old session.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/requests/network/recent_dev_nonces.h"
#include "db/schema/table_descriptors.h"

#include <QDateTime>
#include <QSqlQuery>

void CCustomDbConnectionRoutine::updateDeviceOtaaParameters(SDbDevRegisterOTAARequest value,
                                                            DB_UNI::SDbRequstParams request)
{
    if (value.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty input devEui!"));
        answerAck(request);
        return;
    }
    const QString devEui = QString::fromLatin1(value.devEui.toHex().toUpper());
    auto placeholder = [](uint32_t column) { return QStringLiteral(":") + DB::devicesFieldName(column); };

    // The DevNonces of the device's recent joins get this one. The device's requests run one
    // after the other, so nothing changes them between this read and the write.
    static const QString recentText = QStringLiteral("SELECT %2, %3, %4 FROM %1 WHERE %5=:%5;")
                                          .arg(DB::devicesTableName(), DB::devicesFieldName(53), DB::devicesFieldName(10),
                                               DB::devicesFieldName(11), DB::devicesFieldName(0));
    QString recent;
    {
        const CKeptQuery read = HANDLER_KEPT(recentText);
        if (!read) {
            answerAck(request);
            return;
        }
        read->bindValue(placeholder(0), devEui);
        if (!HANDLER_EXEC_PREPARED(*read, recentText)) {
            answerAck(request);
            return;
        }
        if (read->next()) {
            recent = read->value(0).toString();
            // A database of an older version kept the last join's DevNonce only.
            if (recent.isEmpty() && read->value(2).toLongLong() != 0)
                recent = DB::devNonceText(uint16_t(read->value(1).toUInt()));
        }
        read->finish();
    }
    recent = DB::withRecentDevNonce(recent, value.devNonce);

    // devaddrotaa, nwkskeyotaa, appskeyotaa, devnonce, lastjoints, adrthrescounter, recentdevnonces, deveui
    static const QString updateText =
        QStringLiteral("UPDATE %1 SET %2=:%2, %3=:%3, %4=:%4, %5=:%5, %6=:%6, %7=0, %9=:%9 WHERE %8=:%8;")
            .arg(DB::devicesTableName(), DB::devicesFieldName(7), DB::devicesFieldName(8), DB::devicesFieldName(9),
                 DB::devicesFieldName(10), DB::devicesFieldName(11), DB::devicesFieldName(48), DB::devicesFieldName(0),
                 DB::devicesFieldName(53));
    const CKeptQuery kept = HANDLER_KEPT(updateText);
    if (!kept) {
        answerAck(request);
        return;
    }
    QSqlQuery &update = *kept;
    update.bindValue(placeholder(7), value.devAddress);
    update.bindValue(placeholder(8), value.nwksKey);
    update.bindValue(placeholder(9), value.appsKey);
    update.bindValue(placeholder(10), int(value.devNonce));
    update.bindValue(placeholder(11), value.joinedAtMs > 0 ? value.joinedAtMs : QDateTime::currentMSecsSinceEpoch());
    update.bindValue(placeholder(53), recent);
    update.bindValue(placeholder(0), devEui);
    if (!HANDLER_EXEC_PREPARED(update, updateText)) {
        answerAck(request);
        return;
    }

    // The queue of a validated join is emptied here, not at the registration lookup: this request
    // comes only after the join request's integrity code has been checked.
    const QString &queueDevEui = DB::queueTransmitFieldName(0);
    static const QString deleteText =
        QStringLiteral("DELETE FROM %1 WHERE %2=:%2;").arg(DB::queueTransmitTableName(), queueDevEui);
    if (const CKeptQuery remove = HANDLER_KEPT(deleteText)) {
        remove->bindValue(QStringLiteral(":") + queueDevEui, devEui);
        HANDLER_EXEC_PREPARED(*remove, deleteText);
    }
    answerAck(request);
}
