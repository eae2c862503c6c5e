// The server's copy of the accounts that logged in: the row the login lookup (request 1) last
// found of each, by login. Kept so that a login is answered while the database cannot be read,
// also by a server started meanwhile (the copy is kept in a file of its own, see the facade).
// A user's change of accounts forgets those it touches. One per process; any thread (a
// read-write lock).
#pragma once

#include "db/framework/db_request.h"
#include "db/requests/registry/registry_records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <atomic>

namespace DB {

// The file's name in the working directory.
inline constexpr const char *userCopyFileName = "users.copy";

class CUserCopies
{
public:
    static CUserCopies &instance();

    CUserCopies() = default;
    CUserCopies(const CUserCopies &) = delete;
    CUserCopies &operator=(const CUserCopies &) = delete;

    // Taken before a lookup's statement: a user change that begins after it makes the lookup's
    // store take nothing (what it read may be gone).
    quint64 readMark() const { return forgets.load(std::memory_order_acquire); }
    // What the lookup of `login` that began at `mark` answers: an account found (id not 0) is
    // held, a login without one is no longer.
    void store(const QString &login, const SDbUserParam &row, quint64 mark);

    // A user changes or deletes these accounts (by login, or the one of `id`): called as the
    // change begins and again when it ends, stored or not.
    void forgetLogins(const QStringList &logins);
    void forgetId(uint32_t id);

    // The row held of `login`; false for none.
    bool row(const QString &login, SDbUserParam &out) const;
    qsizetype size() const;
    void clear();

    // Grows with every change of what is held: the file is behind while it differs from the
    // count its bytes were taken at.
    quint64 changeCount() const { return changes.load(std::memory_order_acquire); }
    // Every row as the bytes of the file; restore takes them back in place of what is held, or
    // refuses bytes cut short or damaged (false) and leaves the copy as it is.
    QByteArray snapshot() const;
    bool restore(QByteArrayView bytes);

private:
    mutable QReadWriteLock lock;
    QHash<QString, SDbUserParam> rows;
    std::atomic<quint64> forgets{0};  // changed under the write lock
    std::atomic<quint64> changes{0};
};

// A user's change of accounts as its request runs: the copy forgets them as it begins and again
// when it is done, so that no lookup begun before brings back what the change replaced.
class CUserAccountsChange
{
public:
    explicit CUserAccountsChange(QStringList logins, CUserCopies &copies = CUserCopies::instance());
    explicit CUserAccountsChange(uint32_t id, CUserCopies &copies = CUserCopies::instance());
    ~CUserAccountsChange();
    CUserAccountsChange(const CUserAccountsChange &) = delete;
    CUserAccountsChange &operator=(const CUserAccountsChange &) = delete;

private:
    void forget();

    QStringList logins;
    uint32_t id = 0;
    CUserCopies &copies;
};

// Answers a login lookup (request 1) of a login the copy holds as its handler does (true and the
// row, with the requester's extra arguments), posted queued to the request's slot. False (nothing
// posted) for another kind, a login not held, or a receiver gone.
bool answerUserFromCopy(const DB_UNI::SDbRequstParams &request, CUserCopies &copies = CUserCopies::instance());

// Replaces the file with `bytes` (written aside, then renamed), readable by its owner only.
bool writeUserCopy(const QString &path, const QByteArray &bytes);
// The file's bytes; false for a file that is missing or cannot be read.
bool readUserCopy(const QString &path, QByteArray &bytes);

}  // namespace DB
