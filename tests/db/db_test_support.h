// Shared helpers of the database tests: a working directory with its own settings.conf, the
// real database servers named by the environment, and a collector of console lines.
#pragma once

#include "common/console.h"
#include "common/console_message.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

namespace ZTEST {

struct SServer
{
    QString type;  // "MYSQL" or "POSTGRESQL"
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString database;
    bool available() const { return port > 0; }
};

inline SServer server(const QString &type)
{
    const QByteArray prefix = type == QLatin1String("MYSQL") ? "ZELO_TEST_MYSQL_" : "ZELO_TEST_PG_";
    SServer s;
    s.type = type;
    s.host = QString::fromLocal8Bit(qgetenv(prefix + "HOST"));
    s.port = qEnvironmentVariableIntValue(prefix + "PORT");
    s.user = QString::fromLocal8Bit(qgetenv(prefix + "USER"));
    s.password = QString::fromLocal8Bit(qgetenv(prefix + "PASSWORD"));
    s.database = QString::fromLocal8Bit(qgetenv(prefix + "DB"));
    if (s.host.isEmpty())
        s.port = 0;
    return s;
}

#define ZTEST_REQUIRE_SERVER(s)                                                                       \
    do {                                                                                              \
        if (!(s).available())                                                                         \
            QSKIP("No test database server: ZELO_TEST_* variables are not set (scripts/test-db-servers.sh)"); \
    } while (0)

// Settings for an external database of `s` under `dbName`.
inline QString externalSettings(const SServer &s, const QString &dbName)
{
    return QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=%1\nnameExternalDb=%2\nipExternalDb=%3\n"
                          "portExternalDb=%4\nuserExternalDb=%5\npasswordExternalDb=%6\n")
        .arg(s.type, dbName, s.host)
        .arg(s.port)
        .arg(s.user, s.password);
}

// The same settings as "group/key" pairs, for a server started by the test.
inline QList<QPair<QString, QString>> externalSettingPairs(const SServer &s, const QString &dbName)
{
    return {{"external_db/useExternalDb", "1"},
            {"external_db/typeExternalDb", s.type},
            {"external_db/nameExternalDb", dbName},
            {"external_db/ipExternalDb", s.host},
            {"external_db/portExternalDb", QString::number(s.port)},
            {"external_db/userExternalDb", s.user},
            {"external_db/passwordExternalDb", s.password}};
}

inline void writeSettings(const QString &externalDbGroup)
{
    QFile f(QDir::current().filePath(QStringLiteral("settings.conf")));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    f.write(externalDbGroup.toUtf8());
}

// A direct connection of the test itself to `s` (database `dbName`), under a name of its own.
inline QSqlDatabase openDirect(const SServer &s, const QString &dbName)
{
    const QString name = QUuid::createUuid().toString();
    QSqlDatabase db = QSqlDatabase::addDatabase(s.type == QLatin1String("MYSQL") ? "QMYSQL" : "QPSQL", name);
    db.setHostName(s.host);
    db.setPort(s.port);
    db.setUserName(s.user);
    db.setPassword(s.password);
    db.setDatabaseName(dbName);
    db.open();
    return db;
}

inline void closeDirect(QSqlDatabase &db)
{
    const QString name = db.connectionName();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

// Drops the test's own databases on `s`, through a connection to a database that stays.
inline void dropDatabases(const SServer &s, const QStringList &names)
{
    if (names.isEmpty())
        return;
    QSqlDatabase admin = openDirect(s, s.type == QLatin1String("MYSQL") ? s.database : QStringLiteral("postgres"));
    for (const QString &name : names)
        QSqlQuery(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(name), admin);
    closeDirect(admin);
}

// Console lines as the console passes them on, collected from any thread.
class CLineCollector : public QObject
{
public:
    void attach()
    {
        QObject::connect(CConsole::getInstance(), &CConsole::newConsoleMsgCmd, this,
                         [this](const CONS::SConsoleMsg &m) {
                             QMutexLocker l(&lock);
                             lines.append(m);
                         }, Qt::DirectConnection);
    }
    // A copy of its own: a list shared with the console thread would be detached and written
    // there while the test reads it.
    QList<CONS::SConsoleMsg> all()
    {
        QMutexLocker l(&lock);
        return QList<CONS::SConsoleMsg>(lines.cbegin(), lines.cend());
    }
    QStringList matching(const QString &part)
    {
        QMutexLocker l(&lock);
        QStringList out;
        for (const auto &m : std::as_const(lines))
            if (m.text.contains(part))
                out << m.text;
        return out;
    }
    bool has(const QString &part) { return !matching(part).isEmpty(); }
    void clear()
    {
        QMutexLocker l(&lock);
        lines.clear();
    }

private:
    // Guards lines: appended in the console thread, read in the test thread.
    QMutex lock;
    QList<CONS::SConsoleMsg> lines;
};

}  // namespace ZTEST
