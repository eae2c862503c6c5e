// Request 20: the radio parameters a device has confirmed go into its row, and only those.
#include "db/requests/custom_db_worker.h"

#include "common/logging.h"
#include "db/requests/network/network_records.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

void CCustomDbConnectionRoutine::applyMacDataForTx(QString devEui, SDbBufferMacParam params, DB_UNI::SDbRequstParams request)
{
    if (devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        answerAck(request);
        return;
    }

    // Flag, column, value; in member order.
    const struct
    {
        bool set;
        uint32_t column;
        uint32_t value;
    } pieces[] = {
        {params.rx2DrSet, 40, params.rx2Dr},         {params.rx2FreqSet, 41, params.rx2Freq},
        {params.channelMaskSet, 25, params.channelMask}, {params.freq4Set, 42, params.freq4},
        {params.freq5Set, 43, params.freq5},         {params.freq6Set, 44, params.freq6},
        {params.freq7Set, 45, params.freq7},         {params.freq8Set, 46, params.freq8},
    };

    // The values are bound, so each set of confirmed pieces is one kept statement.
    QString text = QStringLiteral("UPDATE %1 SET ").arg(DB::devicesTableName());
    QList<QPair<QString, uint>> values;
    auto set = [&](uint32_t column, uint value) {
        const QString &name = DB::devicesFieldName(column);
        text += name + QStringLiteral("=:") + name + QStringLiteral(", ");
        values.append({QLatin1Char(':') + name, value});
    };
    if (params.rx1DelaySet) {
        // The RX2 window always opens one second after RX1.
        set(36, uint(params.rx1Delay));
        set(37, uint(params.rx1Delay) + 1);
    }
    for (const auto &piece : pieces) {
        if (piece.set)
            set(piece.column, piece.value);
    }
    if (values.isEmpty()) {
        answerAck(request);
        return;
    }

    text.chop(2);
    text += QStringLiteral(" WHERE %1=:%1;").arg(DB::devicesFieldName(0));
    if (const CKeptQuery q = HANDLER_KEPT(text)) {
        for (const auto &value : std::as_const(values))
            q->bindValue(value.first, value.second);
        q->bindValue(QLatin1Char(':') + DB::devicesFieldName(0), devEui.toUpper());
        HANDLER_EXEC_PREPARED(*q, text);
    }
    answerAck(request);
}
