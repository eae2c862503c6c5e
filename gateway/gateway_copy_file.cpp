/*
 * Writes the gateway list as a binary stream, a header with magic, version and count followed by
 * one record per gateway, and reads it back all or nothing. Both functions must keep the same
 * field order and widths; a changed layout needs a new version number, so that older files are
 * refused.
 */
#include "gateway/gateway_copy_file.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

namespace GW {

namespace {

constexpr quint32 magic = 0x5A475743;  // "ZGWC"
constexpr quint32 version = 1;

}  // namespace

bool writeGatewayCopy(const QString &path, const QList<SDbBsParameters> &gateways)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_6_0);
    out << magic << version << quint32(gateways.size());
    for (const SDbBsParameters &g : gateways)
        out << qint32(g.id) << g.mac << quint32(g.latency) << quint16(g.downlinkChannel) << g.rxOnly
            << g.companionGateway << quint16(g.maxPower);
    // Without commit the temporary file is discarded and the previous copy stays.
    return out.status() == QDataStream::Ok && file.commit();
}

bool readGatewayCopy(const QString &path, QList<SDbBsParameters> &gateways)
{
    gateways.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 fileMagic = 0, fileVersion = 0, count = 0;
    in >> fileMagic >> fileVersion >> count;
    if (in.status() != QDataStream::Ok || fileMagic != magic || fileVersion != version)
        return false;
    // Filled apart from the caller's list, so a failure halfway leaves that list empty, not
    // partial.
    QList<SDbBsParameters> read;
    for (quint32 i = 0; i < count; ++i) {
        SDbBsParameters g;
        qint32 id = 0;
        quint32 latency = 0;
        quint16 channel = 0, power = 0;
        in >> id >> g.mac >> latency >> channel >> g.rxOnly >> g.companionGateway >> power;
        // Also ends the loop at the first missing record when the count is too large.
        if (in.status() != QDataStream::Ok || id == 0 || g.mac.size() != 8)
            return false;
        g.id = id;
        g.latency = latency;
        g.downlinkChannel = channel;
        g.maxPower = power;
        read.append(g);
    }
    gateways = read;
    return true;
}

}  // namespace GW
