// Admission of logins by password: at most one check in flight per connection (later ones wait
// in order, a bounded number), a few at once per peer address (those after failures one at a
// time), and a growing delay after failed logins for the same login, the same connection and the
// same peer address, so that a storm of wrong passwords neither holds the digest threads nor
// delays other users for long. Logins without failures behind them go first. Lives in the main
// thread, where connections and sessions live; used by the user registry from there.
#pragma once

#include "db/requests/registry/registry_records.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class CWebSocket;

class CLoginGate : public QObject
{
    Q_OBJECT
public:
    // How an admitted login ended: accepted, refused for its password, or neither (the
    // connection went, the database failed), which does not count as a failure.
    enum EOutcome { Outcome_accepted, Outcome_refused, Outcome_abandoned };
    using Done = std::function<void(EOutcome)>;
    // Starts one admitted login; `done` must be called once when it ends.
    using Starter = std::function<void(const SDbUserParam &user, const QString &uuid, CWebSocket *socket,
                                       int priority, Done done)>;

    explicit CLoginGate(Starter starter, QObject *parent = nullptr);

    // Queues a login of `socket`; false when the connection already has too many waiting (it is
    // then closed).
    bool submit(const SDbUserParam &user, const QString &uuid, CWebSocket *socket);
    // The connection is gone: its waiting logins are dropped.
    void forget(CWebSocket *socket);

    // Longest delay after repeated failures of one login or connection; a peer address waits an
    // eighth of it at most, since several users may share one address. 0 turns delays off.
    static int failureDelayMaxMs;
    static int maxWaitingPerConnection;
    static qsizetype maxWaitingBytesPerConnection;
    static int maxChecksPerAddress;

private:
    struct SAttempt
    {
        SDbUserParam user;
        QString uuid;
        qsizetype bytes = 0;
    };
    struct SFailures
    {
        int count = 0;
        qint64 lastMs = 0;
    };
    struct SConnection
    {
        QPointer<CWebSocket> socket;
        QString address;
        QList<SAttempt> waiting;  // the first one is the next to start
        qsizetype waitingBytes = 0;
        qint64 notBeforeMs = 0;
        bool running = false;
        quint64 order = 0;  // arrival order of the first waiting login
        SFailures failures;
    };

    void makeCurrent(SConnection &conn);
    void pump();
    void schedulePump();
    void finished(CWebSocket *socket, const QString &address, const QString &login, bool clean, EOutcome outcome);
    qint64 delayOf(const SFailures &f, int capMs) const;
    qint64 waitFor(const SFailures &f, int capMs) const;
    void recordFailure(QHash<QString, SFailures> &map, const QString &key);
    bool isClean(const SConnection &conn) const;
    qint64 now() const { return clock.elapsed(); }

    Starter starter;
    QHash<CWebSocket *, SConnection> connections;
    // Checks in flight per peer address, of logins with and without failures behind them.
    struct SLoad
    {
        int clean = 0;
        int suspect = 0;
    };
    QHash<QString, SLoad> running;
    int suspectRunning = 0;
    QHash<QString, SFailures> loginFailures;
    QHash<QString, SFailures> addressFailures;
    // When the next login that follows failures may leave each address.
    QHash<QString, qint64> addressNextSlotMs;
    QTimer timer;
    QElapsedTimer clock;
    quint64 nextOrder = 0;
    bool pumpPosted = false;
};
