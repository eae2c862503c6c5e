/*
 * Builds, copies and numbers request records, and handles the not-run mark at both ends:
 * defaultAnswerExtra appends it to a default answer's extra arguments and takeNotRunMark strips it
 * again.
 */
#include "db/framework/db_request.h"

#include <atomic>

namespace DB_UNI {

SDbRequstParams::SDbRequstParams(const QPointer<QObject> &receiver, const QString &method, int connectionType,
                                 int reqType, const QVariantList &args, const QVariantList &extraArgs)
    : receiver(receiver), method(method), connectionType(connectionType), reqType(reqType), args(args),
      extraArgs(extraArgs)
{
}

// The fields are listed by hand: one added to the struct but not here would silently fall back to
// its default in each copy.
SDbRequstParams::SDbRequstParams(const SDbRequstParams &other)
    : receiver(other.receiver),
      method(other.method.constData(), other.method.size()),
      connectionType(other.connectionType),
      reqType(other.reqType),
      args(other.args),
      extraArgs(other.extraArgs),
      mayHaveRun(other.mayHaveRun),
      cutAtStop(other.cutAtStop),
      opensWork(other.opensWork),
      servedLast(other.servedLast),
      waited(other.waited),
      probe(other.probe),
      markNotRun(other.markNotRun),
      id(other.id),
      journaled(other.journaled)
{
}

bool SDbRequstParams::isReceiverValid() const
{
    return !receiver.isNull() && !method.isEmpty();
}

QVariantList SDbRequstParams::defaultAnswerExtra() const
{
    if (!markNotRun)
        return extraArgs;
    QVariantList extra = extraArgs;
    // The mark goes last because takeNotRunMark looks only at the last entry.
    extra.append(QVariant::fromValue(SDbNotRun()));
    return extra;
}

quint64 SDbRequstParams::newId()
{
    static std::atomic<quint64> last{0};
    // fetch_add returns the old value, so the first id is 1 and 0 stays free to mean none.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool takeNotRunMark(QVariantList &extra)
{
    if (extra.isEmpty() || extra.constLast().metaType() != QMetaType::fromType<SDbNotRun>())
        return false;
    extra.removeLast();
    return true;
}

}  // namespace DB_UNI
