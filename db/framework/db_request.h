// One asynchronous database request: receiver and result slot, delivery type, kind,
// arguments and the requester's own extra arguments. A value copied across threads.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace DB_UNI {

// The mark a default answer carries as the last of its extra arguments when its requester asked for
// it (SDbRequstParams::markNotRun): the request never ran, so its values are no result.
struct SDbNotRun
{
    bool operator==(const SDbNotRun &) const { return true; }
};

struct SDbRequstParams
{
    QPointer<QObject> receiver;
    QString method;
    int connectionType = 0;
    int reqType = 0;
    QVariantList args;
    QVariantList extraArgs;
    // An earlier run may be stored: its connection was lost at or after its COMMIT (or its own
    // autocommit write), so the reply that would tell was lost too. A write that is not
    // idempotent checks for its row before writing again.
    bool mayHaveRun = false;
    // Of those, one whose statement went out as the server's own stop cut its connection: the
    // database, should it go on, may still run it (a connection lost to the database server's
    // own end left nothing behind it to run).
    bool cutAtStop = false;
    // The first lookup of an uplink copy: the work it opens is not admitted yet, so under load it is
    // turned away at the door (counted, unanswered) rather than cancelling admitted work.
    bool opensWork = false;
    // Work for a sender no check has vouched for yet (a gateway not known): it runs after admitted
    // work and new uplinks, and is the first answered by default when the queue is full.
    bool servedLast = false;
    // A write that waited in memory while writes failed: only such a write, stored, ends the outage.
    bool waited = false;
    // A read run only to show that its kind runs again after an outage: nobody waits for its answer.
    bool probe = false;
    // Its default answer carries SDbNotRun after the requester's extra arguments (a user's read, whose
    // default values would pass for an empty result).
    bool markNotRun = false;
    // The request's own identity, given by the pool that takes it (newId); kept by its copies, so
    // through a return to the queue and a run again. 0: none.
    quint64 id = 0;
    // The write journal's generation that holds it (see CWriteJournal); 0: none.
    quint32 journaled = 0;

    SDbRequstParams() = default;
    SDbRequstParams(const QPointer<QObject> &receiver, const QString &method, int connectionType, int reqType,
                    const QVariantList &args, const QVariantList &extraArgs);
    // The method name gets storage of its own, so copies in different threads never share it.
    // No move constructor: a move is a copy.
    SDbRequstParams(const SDbRequstParams &other);
    SDbRequstParams &operator=(const SDbRequstParams &other) = default;

    bool isReceiverValid() const;
    // The extra arguments of its default answer (see markNotRun).
    QVariantList defaultAnswerExtra() const;
    // An identity no other request of the process has; any thread.
    static quint64 newId();
};

// Whether `extra` ends with the mark of a request that never ran; `extra` then loses it.
bool takeNotRunMark(QVariantList &extra);

}  // namespace DB_UNI

Q_DECLARE_METATYPE(DB_UNI::SDbRequstParams)
Q_DECLARE_METATYPE(DB_UNI::SDbNotRun)
