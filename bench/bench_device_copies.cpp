// The memory the server's copy of its devices (DB::CDeviceCopies) takes per device: N devices
// (100,000 by default, or the first argument) are copied as their lookups fill the copy (a session
// row and an empty queue each, the common case), and the heap in use (malloc's count) and the
// resident size are read before and after. Then the time of a lookup from the copy, and the
// copy's file: its size, the time of a snapshot, of its write and of a restore from it.
#include "db/requests/network/device_copies.h"
#include "db/requests/network/device_copy_file.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace {

qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

QByteArray key(quint64 seed)
{
    QByteArray bytes(16, Qt::Uninitialized);
    qToBigEndian(seed, bytes.data());
    qToBigEndian(~seed, bytes.data() + 8);
    return bytes;
}

DB::SDeviceSessionRow row(int i)
{
    DB::SDeviceSessionRow r;
    QByteArray eui(8, Qt::Uninitialized);
    qToBigEndian(quint64(0x70B3D50000000000ull) + quint64(i), eui.data());
    r.devEui = eui;
    r.otaaAddress = 0x02000000u + uint32_t(i);
    r.otaaAppsKey = key(quint64(i) * 3);
    r.otaaNwksKey = key(quint64(i) * 5);
    r.devClass = 0;
    r.rxWindow = 2;
    r.fcntUp = uint32_t(i);
    r.fcntDown = uint32_t(i) / 2;
    r.appEui = QStringLiteral("70B3D57ED0000001");
    r.freqs = {867100000, 867300000, 867500000, 867700000, 867900000};
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int devices = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    DB::CDeviceCopies copies;
    // The rows are made before the count: in the server they are the lookups' own, freed after.
    QList<DB::SDeviceSessionRow> rows;
    rows.reserve(devices);
    for (int i = 0; i < devices; ++i)
        rows.append(row(i));
    const DB::SQueueRows empty{false, 0, {}, 0, 0, {}, true, {}};

    malloc_trim(0);
    const qint64 heapBefore = heapInUse();
    const qint64 rssBefore = residentBytes();
    for (int i = 0; i < devices; ++i) {
        copies.storeSession(rows.at(i), copies.writeMark(), {});
        copies.storeQueue(QString::fromLatin1(rows.at(i).devEui.toHex()), empty, copies.writeMark(), false);
    }
    const qint64 heapAfter = heapInUse();
    const qint64 rssAfter = residentBytes();
    if (copies.size() != devices) {
        std::fprintf(stderr, "copied %lld of %d devices\n", static_cast<long long>(copies.size()), devices);
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    DB::SDeviceSessionRow found;
    qint64 hits = 0;
    for (int i = 0; i < devices; ++i)
        hits += copies.sessionRow(0x02000000u + uint32_t(i), found) ? 1 : 0;
    const double lookupUs = double(clock.nsecsElapsed()) / 1000.0 / devices;

    const double heapPerDevice = double(heapAfter - heapBefore) / devices;
    const double rssPerDevice = double(rssAfter - rssBefore) / devices;
    std::printf("devices: %d\n", devices);
    std::printf("heap: %.1f bytes/device, %.1f MiB in all\n", heapPerDevice, (heapAfter - heapBefore) / 1048576.0);
    std::printf("resident: %.1f bytes/device, %.1f MiB in all\n", rssPerDevice, (rssAfter - rssBefore) / 1048576.0);
    std::printf("lookup from the copy: %.3f us (%lld found)\n", lookupUs, static_cast<long long>(hits));

    QTemporaryDir dir;
    clock.restart();
    const QByteArray snapshot = copies.snapshot();
    const double snapshotMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    const bool written =
        dir.isValid() && DB::writeDeviceCopy(dir.filePath(QLatin1String(DB::deviceCopyFileName)), snapshot);
    const double writeMs = double(clock.nsecsElapsed()) / 1e6;
    DB::CDeviceCopies restarted;
    clock.restart();
    const bool restored = restarted.restore(snapshot) && restarted.size() == devices;
    const double restoreMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("copy file: %lld bytes, %.1f bytes/device\n", static_cast<long long>(snapshot.size()),
                double(snapshot.size()) / devices);
    std::printf("snapshot %.1f ms, write %.1f ms, restore %.1f ms%s\n", snapshotMs, writeMs, restoreMs,
                written && restored ? "" : " (failed)");
    return hits == devices && written && restored ? 0 : 1;
}
