// One transaction of a registry handler on the worker's connection: rolled back unless
// committed. Used only inside a handler, in the database worker's thread.
#pragma once

#include <QSqlDatabase>

class CRegistryTransaction
{
public:
    explicit CRegistryTransaction(QSqlDatabase &db) : db(db) { open = db.transaction(); }
    ~CRegistryTransaction() { rollback(); }
    CRegistryTransaction(const CRegistryTransaction &) = delete;
    CRegistryTransaction &operator=(const CRegistryTransaction &) = delete;

    // False when the transaction could not be begun (the database's last error tells why).
    bool isOpen() const { return open; }
    // False when it was not open or the commit failed; a failed one stays open, so that its error
    // can be logged before rollback() or the destructor ends it.
    bool commit()
    {
        if (!open || !db.commit())
            return false;
        open = false;
        return true;
    }
    void rollback()
    {
        if (open)
            db.rollback();
        open = false;
    }

private:
    QSqlDatabase &db;
    bool open = false;
};
