// One running zelo-server with its database for the user API command tests: SQLite (the
// server's own server.db), PostgreSQL or MariaDB (the test database servers), a direct
// connection of the test to the same database, and WebSocket clients logged in.
#pragma once

#include "../db/db_test_support.h"
#include "support/progress_wait.h"
#include "support/sql_helpers.h"
#include "support/websocket_client.h"
#include "webapi_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace ZTEST {

using ApiSettings = QList<QPair<QString, QString>>;

inline QJsonObject jsonObj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

inline QStringList jsonTexts(const QJsonArray &a)
{
    QStringList out;
    for (const QJsonValue &v : a)
        out << v.toString();
    return out;
}

inline void apiBackendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgres") << QStringLiteral("postgres");
    QTest::newRow("mariadb") << QStringLiteral("mariadb");
}

class CApiBackend
{
public:
    ~CApiBackend()
    {
        ws.stop();
        if (db.isOpen())
            closeDirect(db);
        if (!dbName.isEmpty())
            dropDatabases(external, {dbName});
    }

    // Starts the server on `backend` ("sqlite", "postgres" or "mariadb") with root/s3cret; false
    // when the backend's test server is not there.
    bool start(const QString &backend, ApiSettings settings = {})
    {
        settings += ApiSettings{{"root/root", "root"}, {"root/password", "s3cret"}};
        if (backend != QLatin1String("sqlite")) {
            const QString type = backend == QLatin1String("postgres") ? QStringLiteral("POSTGRESQL") : QStringLiteral("MYSQL");
            external = server(type);
            if (!external.available())
                return false;
            dbName = QStringLiteral("zelo_cmd_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
            settings += externalSettingPairs(external, dbName);
        }
        // A UDP port of the server's own, chosen by ws.start().
        settings += ApiSettings{{"host/ip", "127.0.0.1"}};
        if (!ws.start(settings))
            return false;
        udpPort = ws.udpPort;
        // The UDP socket opens once the registered gateways are read, which may come after the
        // rest of the start on a busy machine: a PULL_DATA sent before would be lost.
        if (!waitUntilUdpOpenWhileProgressing(ws.proc))
            return false;
        db = dbName.isEmpty() ? openServerDb(ws.proc) : openDirect(external, dbName);
        return db.isOpen();
    }

    QList<QVariantList> query(const QString &sql, const QVariantList &bind = {}) { return sqlQuery(db, sql, bind); }
    bool exec(const QString &sql, const QVariantList &bind = {}) { return sqlExec(db, sql, bind); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }

    // A client connected and logged in; null when either failed.
    std::unique_ptr<CTestWsClient> client(const QString &login, const QString &password)
    {
        auto c = std::make_unique<CTestWsClient>();
        if (!c->open(ws.wsPort) || !c->login(login, password).value("status").toBool())
            return nullptr;
        return c;
    }

    // Sends a command and waits for its answer (matched by "cmd" and "uuid").
    QJsonObject ask(CTestWsClient &c, QJsonObject request, const QString &answerCmd, int timeoutMs = 10000)
    {
        static int counter = 0;
        const QString uuid = QStringLiteral("q%1").arg(++counter);
        request.insert("uuid", uuid);
        c.send(request);
        return c.waitFor(
            [&](const QJsonObject &o) { return o.value("cmd").toString() == answerCmd && o.value("uuid").toString() == uuid; },
            timeoutMs);
    }

    CWsServer ws;
    QSqlDatabase db;
    SServer external;
    QString dbName;
    uint16_t udpPort = 0;
};

}  // namespace ZTEST
