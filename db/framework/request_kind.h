// The request kinds of the framework's users, one row each: what a request of the kind must carry,
// how a worker may run it, how it is ordered while it waits and what it is answered when it never
// runs. The user of the framework fills one CDbRequestKindTable; it is built before first use,
// read-only afterwards and read from any thread.
#pragma once

#include "db/framework/db_request.h"

#include <QList>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QString>
#include <QVariantList>

#include <initializer_list>
#include <tuple>
#include <utility>

class CDbAbstractConnectionRoutine;
class QObject;
struct SDbLaneKey;

namespace DB_UNI {

// Meta-type id that stands for every registered record (every id from it up counts as it).
constexpr int anyRecordTypeId = 65536;

struct SDbRequestCondition
{
    bool needResponse = true;
    QList<int> argTypes;  // Qt meta-type id of each argument, in order
};

// A handler's answer, by the types of its values. The default answer (a default value of each
// type) and the check of a requester's answer slot both come from this one list.
struct SDbAnswerShape
{
    // Answers a request that never ran.
    void (*defaultAnswer)(QObject *receiver, const QString &method, Qt::ConnectionType type,
                          const QVariantList &extra) = nullptr;
    // The types the handler answers with, in order, before the requester's extra arguments.
    const QList<QMetaType> &(*types)() = nullptr;
};

struct SDbRequestKind
{
    enum EFlag : unsigned {
        // May run inside a group: opens no transaction of its own, needs no lone run.
        Groupable = 1u << 0,
        // Known never to write: runs while writes fail, ahead of the writes that wait.
        OnlyReads = 1u << 1,
        // Run alone, it may run again after its connection was lost under it: it only reads,
        // writes one statement, or writes inside one transaction of its own.
        RerunSafe = 1u << 2,
        // Runs on its own: its lines and answers are never held, it is never run again, and it is
        // not taken between the slices of another long run.
        RunsAlone = 1u << 3,
        // While it waits, its requester can do without its answer: made room for first, by its default.
        ServedByDefault = 1u << 4,
        // While it waits, it may be dropped unanswered to make room.
        Dispensable = 1u << 5,
        // A write that only reads while writes wait in memory (its handler asks the pool): it never
        // waits in the backlog and runs between the tries like a read.
        ReadsWhileWritesWait = 1u << 6,
        // A write answered true as soon as it waits in memory, not when it runs: its requester goes
        // on with what the reads see of it (see waitingWritesOf). Its answer is one bool.
        AnsweredOnceWaiting = 1u << 7,
    };
    // Runs the request on the worker; the worker is the table user's own.
    using FRun = void (*)(CDbAbstractConnectionRoutine &worker, const SDbRequstParams &request);
    // The lanes the request waits in (see SDbLaneKey): their count, 0 for none, -1 when its
    // arguments name no lane (its handler refuses it without touching anything).
    using FLanes = int (*)(const SDbRequstParams &request, SDbLaneKey *keys);
    // The key of the uplink a first lookup opens work for; 0 for none.
    using FUplinkKey = quint64 (*)(const SDbRequstParams &request);

    int kind = 0;
    const char *name = "";
    SDbRequestCondition condition;
    unsigned flags = 0;
    FRun run = nullptr;
    SDbAnswerShape answer;           // empty: never answered
    FLanes lanes = nullptr;          // null: no lane
    FUplinkKey uplinkKey = nullptr;  // null: opens no uplink's work

    bool has(EFlag flag) const { return (flags & flag) != 0; }
};

// The method of `meta` named `method` whose parameters have the types `types` followed by the
// requester's extra arguments (QVariantList); -1 when there is none. Cached; any thread.
int answerSlotIndex(const QMetaObject *meta, const QString &method, const QList<QMetaType> &types);

template <typename... T>
const QList<QMetaType> &answerTypesOf()
{
    static const QList<QMetaType> types{QMetaType::fromType<T>()...};
    return types;
}

template <typename... T, size_t... I>
void invokeWithDefaults(QObject *receiver, const QMetaMethod &slot, Qt::ConnectionType type,
                        const QVariantList &extra, std::index_sequence<I...>)
{
    const std::tuple<T...> values{};
    // The slot's own type names: the call cannot miss it over a spelling of the same type.
    const QList<QByteArray> names = slot.parameterTypes();
    QGenericArgument args[10];
    ((args[I] = QGenericArgument(names.at(qsizetype(I)).constData(), &std::get<I>(values))), ...);
    args[sizeof...(T)] = QGenericArgument(names.at(qsizetype(sizeof...(T))).constData(), &extra);
    slot.invoke(receiver, type, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
                args[9]);
}

template <typename... T>
void defaultAnswerOf(QObject *receiver, const QString &method, Qt::ConnectionType type, const QVariantList &extra)
{
    const int index = answerSlotIndex(receiver->metaObject(), method, answerTypesOf<T...>());
    if (index >= 0)
        invokeWithDefaults<T...>(receiver, receiver->metaObject()->method(index), type, extra,
                                 std::index_sequence_for<T...>());
}

// The answer shape of a handler that answers with values of the types T, in order.
template <typename... T>
constexpr SDbAnswerShape answering()
{
    static_assert(sizeof...(T) >= 1 && sizeof...(T) <= 9, "an answer carries one to nine values");
    return {&defaultAnswerOf<T...>, &answerTypesOf<T...>};
}

class CDbRequestKindTable
{
public:
    CDbRequestKindTable(std::initializer_list<SDbRequestKind> kinds);

    // The row of `kind`; null for a kind the table does not hold.
    const SDbRequestKind *find(int kind) const
    {
        return kind >= 0 && kind < byKind.size() && byKind.at(kind) >= 0 ? &rows.at(byKind.at(kind)) : nullptr;
    }
    bool has(int kind, SDbRequestKind::EFlag flag) const
    {
        const SDbRequestKind *row = find(kind);
        return row && row->has(flag);
    }
    const QList<SDbRequestKind> &kinds() const { return rows; }

    // Checks the request against the condition of its kind. Appends one text per fault to
    // errText; true when the request may be queued or run.
    // answerSlot: also that the receiver has the kind's answer slot; only in the requester's
    // thread, where the receiver cannot be deleted under the check.
    bool verify(const SDbRequstParams &request, QString &errText, bool answerSlot = true) const;

private:
    QList<SDbRequestKind> rows;
    QList<int> byKind;  // row index by kind, -1 where there is none
};

}  // namespace DB_UNI
