/*
 * Keeps account rows in memory by login and turns them into checksummed bytes and back. A lookup
 * takes a mark before its statement and hands it to store with the row, which is dropped if the
 * forget count has moved since. CUserAccountsChange moves that count at both ends of a change, so
 * a lookup overlapping either end cannot leave an outdated row. A second count tells whether the
 * file is behind. Both counts rise under the write lock that guards the rows.
 */
#include "db/requests/registry/user_copies.h"

#include "db/framework/request_kind.h"
#include "db/requests/request_types.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QMetaMethod>
#include <QSaveFile>
#include <QtEndian>

#include <array>

namespace DB {

namespace {

constexpr quint32 magic = 0x5A555343;  // "ZUSC"
// Fields are told apart by position alone, so a change of their order or types in snapshot and
// readRow needs another number here; restore refuses any other.
constexpr quint32 version = 1;
constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Computed at compile time: entry i is byte i after eight steps of the reflected CRC-32
// polynomial. Entry 128 shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
constexpr std::array<quint32, 256> crcTable = [] {
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

quint32 crc32(const char *data, qsizetype size)
{
    quint32 c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        c = crcTable[(c ^ quint8(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Compares every field of SDbUserParam. A field added there must be added here too, or store would
// take a row that differs only in it for unchanged and keep the old one.
bool sameRow(const SDbUserParam &a, const SDbUserParam &b)
{
    return a.id == b.id && a.login == b.login && a.password == b.password && a.token == b.token &&
           a.commandList == b.commandList && a.devEuiList == b.devEuiList && a.fullDevAccess == b.fullDevAccess &&
           a.unsolicited == b.unsolicited && a.direction == b.direction && a.withMacCommands == b.withMacCommands &&
           a.consoleEnable == b.consoleEnable && a.updateMask == b.updateMask;
}

// A text as QDataStream writes it, its length checked against what is left before anything is
// allocated for it: damaged bytes may claim any length.
bool readText(QDataStream &in, QString &text)
{
    quint32 bytes = 0;
    in >> bytes;
    if (in.status() != QDataStream::Ok)
        return false;
    // QDataStream's mark for a null string; an empty one has length 0.
    if (bytes == 0xFFFFFFFFu) {
        text = QString();
        return true;
    }
    // The length counts bytes, two per UTF-16 unit: "abc" is written as 6, and an odd length is
    // refused.
    if (bytes % 2 != 0 || bytes > quint64(in.device()->bytesAvailable()))
        return false;
    text.resize(qsizetype(bytes / 2));
    if (in.readRawData(reinterpret_cast<char *>(text.data()), int(bytes)) != int(bytes))
        return false;
    // Raw reads skip the stream's byte order, so the big-endian units are turned into the host's
    // in place.
    qFromBigEndian<char16_t>(text.data(), text.size(), text.data());
    return true;
}

bool readTexts(QDataStream &in, QStringList &texts)
{
    quint32 count = 0;
    in >> count;
    // Each text takes four bytes at least.
    if (in.status() != QDataStream::Ok || count > quint64(in.device()->bytesAvailable()) / 4)
        return false;
    texts.clear();
    // The check above bounds this: with 40 bytes left, a count of 11 is refused before anything is
    // reserved.
    texts.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        if (!readText(in, text))
            return false;
        texts.append(std::move(text));
    }
    return true;
}

// Reads in the order snapshot writes. On false, `row` may be partly filled and must be dropped.
bool readRow(QDataStream &in, SDbUserParam &row)
{
    quint32 id = 0, mask = 0;
    qint32 full = 0, unsolicited = 0, direction = 0, withMac = 0, console = 0;
    in >> id;
    if (!readText(in, row.login) || !readText(in, row.password) || !readText(in, row.token) ||
        !readTexts(in, row.commandList) || !readTexts(in, row.devEuiList))
        return false;
    in >> full >> unsolicited >> direction >> withMac >> console >> mask;
    if (in.status() != QDataStream::Ok || id == 0 || row.login.isEmpty())
        return false;
    row.id = id;
    row.fullDevAccess = full;
    row.unsolicited = unsolicited;
    row.direction = direction;
    row.withMacCommands = withMac;
    row.consoleEnable = console;
    row.updateMask = mask;
    return true;
}

}  // namespace

CUserCopies &CUserCopies::instance()
{
    static CUserCopies copies;
    return copies;
}

void CUserCopies::store(const QString &login, const SDbUserParam &row, quint64 mark)
{
    if (login.isEmpty())
        return;
    QWriteLocker locker(&lock);
    // No mark is needed to remove a row: at worst the login is missing from the copy until its
    // next lookup.
    if (row.id == 0) {
        if (rows.remove(login))
            changes.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // A change of accounts began since the lookup's statement: what it read may be gone.
    if (forgets.load(std::memory_order_relaxed) != mark)
        return;
    // An unchanged row leaves the change count alone, so repeated logins do not make the file look
    // behind.
    auto it = rows.find(login);
    if (it != rows.end() && sameRow(*it, row))
        return;
    if (it == rows.end())
        rows.insert(login, row);
    else
        *it = row;
    changes.fetch_add(1, std::memory_order_acq_rel);
}

void CUserCopies::forgetLogins(const QStringList &logins)
{
    QWriteLocker locker(&lock);
    // Raised even if none of the logins is held, since a lookup of one may be under way. The count
    // is shared by all accounts, so lookups of others under way store nothing either.
    forgets.fetch_add(1, std::memory_order_acq_rel);
    bool removed = false;
    for (const QString &login : logins)
        removed |= rows.remove(login);
    if (removed)
        changes.fetch_add(1, std::memory_order_acq_rel);
}

void CUserCopies::forgetId(uint32_t id)
{
    QWriteLocker locker(&lock);
    forgets.fetch_add(1, std::memory_order_acq_rel);
    // Few accounts log in: a look at each is cheaper than an index kept by id.
    const qsizetype before = rows.size();
    rows.removeIf([id](const QHash<QString, SDbUserParam>::iterator &it) { return it->id == id; });
    if (rows.size() != before)
        changes.fetch_add(1, std::memory_order_acq_rel);
}

bool CUserCopies::row(const QString &login, SDbUserParam &out) const
{
    QReadLocker locker(&lock);
    const auto it = rows.constFind(login);
    if (it == rows.constEnd())
        return false;
    out = *it;
    return true;
}

qsizetype CUserCopies::size() const
{
    QReadLocker locker(&lock);
    return rows.size();
}

void CUserCopies::clear()
{
    QWriteLocker locker(&lock);
    forgets.fetch_add(1, std::memory_order_acq_rel);
    if (rows.isEmpty())
        return;
    rows.clear();
    changes.fetch_add(1, std::memory_order_acq_rel);
}

QByteArray CUserCopies::snapshot() const
{
    QByteArray bytes;
    {
        // The inner scope ends the stream and the read lock before the checksum is computed.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // Fixed, so that the bytes do not depend on the Qt release in use; restore sets the same.
        out.setVersion(QDataStream::Qt_6_0);
        QReadLocker locker(&lock);
        out << magic << version << quint32(rows.size());
        for (const SDbUserParam &r : rows)
            out << quint32(r.id) << r.login << r.password << r.token << r.commandList << r.devEuiList
                << qint32(r.fullDevAccess) << qint32(r.unsolicited) << qint32(r.direction)
                << qint32(r.withMacCommands) << qint32(r.consoleEnable) << quint32(r.updateMask);
    }
    const quint32 crc = crc32(bytes.constData(), bytes.size());
    const qsizetype at = bytes.size();
    bytes.resize(at + 4);
    qToBigEndian(crc, bytes.data() + at);
    return bytes;
}

bool CUserCopies::restore(QByteArrayView bytes)
{
    constexpr qsizetype headerBytes = 12;
    // 12 bytes of header and 4 of checksum make 16, the size of a snapshot without rows.
    if (bytes.size() < headerBytes + 4)
        return false;
    const qsizetype body = bytes.size() - 4;
    if (crc32(bytes.data(), body) != qFromBigEndian<quint32>(bytes.data() + body))
        return false;
    // Wraps the caller's bytes without copying them; they must stay valid until the function
    // returns.
    const QByteArray raw = QByteArray::fromRawData(bytes.data(), body);
    QDataStream in(raw);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 fileMagic = 0, fileVersion = 0, count = 0;
    in >> fileMagic >> fileVersion >> count;
    if (in.status() != QDataStream::Ok || fileMagic != magic || fileVersion != version)
        return false;
    // Filled aside without the lock, so a refusal at any row leaves the held rows untouched.
    QHash<QString, SDbUserParam> read;
    // A false count cannot run on: readRow fails once the bytes are used up.
    for (quint32 i = 0; i < count; ++i) {
        SDbUserParam row;
        if (!readRow(in, row))
            return false;
        const QString login = row.login;
        read.insert(login, std::move(row));
    }
    if (!in.atEnd())
        return false;
    QWriteLocker locker(&lock);
    // The replaced rows end up in `read`, which is destroyed after the locker, hence outside the
    // lock.
    rows.swap(read);
    forgets.fetch_add(1, std::memory_order_acq_rel);
    changes.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

CUserAccountsChange::CUserAccountsChange(QStringList logins, CUserCopies &copies)
    : logins(std::move(logins)), copies(copies)
{
    forget();
}

CUserAccountsChange::CUserAccountsChange(uint32_t id, CUserCopies &copies) : id(id), copies(copies)
{
    forget();
}

// Catches a lookup that took its mark after the first forget but still read the old row. Runs on
// every way out of the handler's scope.
CUserAccountsChange::~CUserAccountsChange()
{
    forget();
}

void CUserAccountsChange::forget()
{
    // A non-zero id decides; without an id and with no logins nothing is forgotten.
    if (id != 0)
        copies.forgetId(id);
    else if (!logins.isEmpty())
        copies.forgetLogins(logins);
}

bool answerUserFromCopy(const DB_UNI::SDbRequstParams &request, CUserCopies &copies)
{
    if (request.reqType != DB_UNI::DbReq_validateUser)
        return false;
    QObject *receiver = request.receiver.data();
    if (!receiver || request.method.isEmpty())
        return false;
    SDbUserParam row;
    if (!copies.row(request.args.value(0).toString(), row))
        return false;
    const QMetaObject *meta = receiver->metaObject();
    const int index = DB_UNI::answerSlotIndex(meta, request.method, DB_UNI::answerTypesOf<bool, SDbUserParam>());
    if (index < 0)
        return false;
    const QMetaMethod slot = meta->method(index);
    // The slot's own type names, as the handler's answer uses them.
    const QList<QByteArray> names = slot.parameterTypes();
    const bool found = true;
    // A queued call copies its arguments before it returns, so pointers to locals are fine here;
    // the slot runs later in the receiver's thread.
    return slot.invoke(receiver, Qt::QueuedConnection, QGenericArgument(names.at(0).constData(), &found),
                       QGenericArgument(names.at(1).constData(), &row),
                       QGenericArgument(names.at(2).constData(), &request.extraArgs));
}

// Until the commit renames the new file into place, a failure leaves the old one as it was. False
// from the last step means the new bytes are there but their permissions could not be set.
bool writeUserCopy(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Before the digests are written: the file aside takes the old file's permissions or the
    // umask's.
    if (!file.setPermissions(ownerOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return false;
    return QFile::setPermissions(path, ownerOnly);
}

bool readUserCopy(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    // readAll reports no failure itself and may return only part of the file, so the error state
    // decides.
    return file.error() == QFileDevice::NoError;
}

}  // namespace DB
