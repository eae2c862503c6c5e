/*
 * Builds the JSON text of one downlink by appending its fields in a fixed order, timed either as
 * immediate or by a gateway counter value derived from the uplink's rxTmst. An empty array means
 * that a timed downlink had no time reference.
 */
#include "gateway/packet_forwarder/txpk_json.h"

#include "common/logging.h"

namespace PF {

QByteArray prepare_txpkJson(const SPfPrepareTxpk &txpk, uint32_t rxTmst)
{
    QString timing;
    // Tested first, so an immediate downlink needs no offset and ignores rxTmst.
    if (txpk.imme) {
        timing = QStringLiteral("\"imme\":true");
    } else if (txpk.tmstOffset == 0) {
        LOG_WARN(QStringLiteral("WARNING! [prepare_txpkJson] Invalid time reference!"));
        return QByteArray();
    } else {
        // The gateway's counter wraps at 2^32, so the sum does too.
        const uint32_t tmst = rxTmst + static_cast<uint32_t>(txpk.tmstOffset);
        // With rxTmst 4294967000 and an offset of 1000000 the value written is 999704.
        timing = QStringLiteral("\"tmst\":") + QString::number(tmst);
    }
    const auto flag = [](bool value) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    };

    QString text;
    text.reserve(192 + txpk.data.size());
    text += QStringLiteral("{\"txpk\":{");
    text += timing;
    text += QStringLiteral(",\"freq\":");
    // Hz become MHz with at most six significant digits and no trailing zeros: 868100000 is
    // written as 868.1.
    text += QString::number(static_cast<double>(txpk.freq) / 1000000.0, 'g', 6);
    text += QStringLiteral(",\"rfch\":");
    text += QString::number(txpk.rfch);
    text += QStringLiteral(",\"powe\":");
    text += QString::number(txpk.powe);
    text += QStringLiteral(",\"modu\":\"");
    text += txpk.modu;
    text += QStringLiteral("\",\"datr\":\"SF");
    text += QString::number(txpk.sf);
    text += QStringLiteral("BW125\",\"codr\":\"");
    text += txpk.codr;
    text += QStringLiteral("\",\"ipol\":");
    text += flag(txpk.ipol);
    text += QStringLiteral(",\"size\":");
    text += QString::number(txpk.size);
    text += QStringLiteral(",\"data\":\"");
    text += txpk.data;
    text += QStringLiteral("\",\"ncrc\":");
    text += flag(txpk.ncrc);
    text += QStringLiteral("}}");
    return text.toUtf8();
}

}  // namespace PF
