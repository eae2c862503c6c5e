// Request 17: a join request judged against the device's registration. It only reads: the
// device's queue is emptied when the join session is stored (request 24), after the join
// request's integrity code has been checked, so a forged join request cannot wipe it.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/requests/network/recent_dev_nonces.h"
#include "db/requests/network/waiting_writes.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

// Result columns 0 to 18 in this order; the DevEUI is bound.
const QString &registrationStatement()
{
    static const QString text = [] {
        static const uint32_t columns[] = {10, 3, 2, 12, 13, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 25, 53, 11};
        QStringList names;
        for (uint32_t c : columns)
            names << DB::devicesFieldName(c);
        const QString &devEui = DB::devicesFieldName(0);
        return QStringLiteral("SELECT ") + names.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
               DB::devicesTableName() + QStringLiteral(" WHERE ") + devEui + QStringLiteral("=:") + devEui +
               QStringLiteral(";");
    }();
    return text;
}

}  // namespace

void CCustomDbConnectionRoutine::getRegisterInfoForJoin(SDbDevRegisterRequestValidate value,
                                                        DB_UNI::SDbRequstParams request)
{
    bool isValid = false;
    SDbDevRegisterResponseValidate response;
    response.gatewayId = value.gatewayId;
    response.devEui = value.devEui;
    response.appEui = value.appEui;
    response.devNonce = value.devNonce;
    auto answer = [&] {
        answerFull(request, Q_ARG(bool, isValid), Q_ARG(SDbDevRegisterResponseValidate, response));
    };

    if (value.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        answer();
        return;
    }

    const QString &statement = registrationStatement();
    const CKeptQuery kept = HANDLER_KEPT(statement);
    if (!kept) {
        answer();
        return;
    }
    QSqlQuery &q = *kept;
    static const QString euiPlaceholder = QStringLiteral(":") + DB::devicesFieldName(0);
    q.bindValue(euiPlaceholder, QString::fromLatin1(value.devEui.toHex().toUpper()));
    if (!HANDLER_EXEC_PREPARED(q, statement)) {
        answer();
        return;
    }
    isValid = true;

    if (!q.next()) {
        response.joinVerdict = LR::LRJoinVerdict_unknownDevice;
        answer();
        return;
    }
    // What the row holds, then what the device's writes waiting in memory change in it (a join
    // stored meanwhile, confirmed radio parameters).
    DB::SWaitingDeviceValues row;
    row.devNonce = q.value(0).toInt();
    row.recentDevNonces = q.value(17).toString();
    row.lastJoinMs = q.value(18).toLongLong();
    row.windows.delayRx1 = static_cast<uint8_t>(q.value(5).toInt());
    row.windows.delayRx2 = static_cast<uint8_t>(q.value(6).toInt());
    row.windows.delayJoin1 = static_cast<uint8_t>(q.value(7).toInt());
    row.windows.delayJoin2 = static_cast<uint8_t>(q.value(8).toInt());
    row.windows.drRx2 = q.value(9).toInt();
    row.windows.freqRx2 = q.value(10).toUInt();
    for (int channel = 0; channel < 5; ++channel)
        row.freqs[size_t(channel)] = q.value(11 + channel).toInt();
    const QList<DB_UNI::SDbRequstParams> waiting = DB::waitingDeviceWrites(getRequestSource(), value.devEui);
    if (!waiting.isEmpty())
        DB::applyWaitingWrites(waiting, row);

    // A DevNonce of any recent join is a repeat as well: a captured join request sent again
    // would otherwise replace the device's live session.
    const bool repeated = row.devNonce == int(value.devNonce) ||
                          DB::recentDevNonceUsed(row.recentDevNonces, value.devNonce);
    response.joinVerdict = repeated ? LR::LRJoinVerdict_repetitionDevNonce : LR::LRJoinVerdict_validated;
    response.appKey = q.value(1).toByteArray();
    if (response.appKey.size() != 16) {
        response.joinVerdict = LR::LRJoinVerdict_invalidAppKey;
        answer();
        return;
    }
    // A stored AppEUI of any other length (none stored included) accepts every AppEUI.
    response.storedAppEui = QByteArray::fromHex(q.value(2).toString().toLatin1());
    if (response.storedAppEui.size() == 8 && response.storedAppEui != value.appEui) {
        response.joinVerdict = LR::LRJoinVerdict_invalidAppEui;
        answer();
        return;
    }

    response.devClass = q.value(3).toInt();
    response.rxWindow = q.value(4).toInt();
    static_cast<LR::SReceiveWindows &>(response) = row.windows;
    // Channels 4 to 8 in units of 100 Hz, 3 bytes each, least significant first; byte 15 stays 0.
    response.hasCfList = true;
    for (int channel = 0; channel < 5; ++channel) {
        const uint32_t units = uint32_t(row.freqs[size_t(channel)]) / 100;
        response.cfList[size_t(channel * 3)] = static_cast<uint8_t>(units);
        response.cfList[size_t(channel * 3 + 1)] = static_cast<uint8_t>(units >> 8);
        response.cfList[size_t(channel * 3 + 2)] = static_cast<uint8_t>(units >> 16);
    }
    answer();
}
