/*
 * Finds the row of a request kind and checks a request against it. The constructor turns the list
 * of rows into an index by kind number; verify uses it to find the row, then compares arguments,
 * receiver and method name with the row's condition. For the answer it asks answerSlotIndex, which
 * searches the receiver's meta-object and keeps the result in a cache shared by all threads.
 * Default answers go through the same lookup, so both agree on which slot fits.
 */
#include "db/framework/request_kind.h"

#include <QHash>
#include <QReadWriteLock>

namespace DB_UNI {

namespace {
// Every registered record counts as the one id of "any record".
int argumentTypeId(const QVariant &value)
{
    if (!value.isValid())
        return 0;
    const int id = value.typeId();
    // An id of 65540 becomes 65536 while a QString keeps its 10, so a condition cannot tell one
    // record type from another.
    return id >= anyRecordTypeId ? anyRecordTypeId : id;
}

QString num(qsizetype value)
{
    return QString::number(value);
}

struct SSlotKey
{
    const QMetaObject *meta;
    QString method;
    // Compared and hashed by address, not by content: the list must outlive the cache, as the
    // static one in answerTypesOf does.
    const QList<QMetaType> *types;
    bool operator==(const SSlotKey &o) const { return meta == o.meta && types == o.types && method == o.method; }
};

size_t qHash(const SSlotKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.meta, key.method, key.types);
}

// Guards slotIndexes; taken by every requester thread and by the workers' default answers.
QReadWriteLock slotIndexesLock;
QHash<SSlotKey, int> slotIndexes;

int findAnswerSlot(const QMetaObject *meta, const QString &method, const QList<QMetaType> &types)
{
    const QByteArray name = method.toUtf8();
    // Runs from the highest index down because a class's own methods come after those of its base:
    // a slot declared again in a derived class is found first.
    for (int i = meta->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod candidate = meta->method(i);
        if (candidate.name() != name || candidate.parameterCount() != types.size() + 1)
            continue;
        // For the types {bool, QString} a slot needs three parameters, the third a QVariantList.
        // Types must match exactly; nothing is converted.
        bool same = candidate.parameterMetaType(int(types.size())) == QMetaType::fromType<QVariantList>();
        for (qsizetype j = 0; same && j < types.size(); ++j)
            same = candidate.parameterMetaType(int(j)) == types.at(j);
        if (same)
            return i;
    }
    return -1;
}

QString signatureText(const QMetaObject *meta, const QString &method, const QList<QMetaType> &types)
{
    QString text = QString::fromLatin1(meta->className()) + QStringLiteral("::") + method + QLatin1Char('(');
    // {bool, QString} gives "Class::method(bool,QString,QVariantList)".
    for (const QMetaType &type : types)
        text += QString::fromLatin1(type.name()) + QLatin1Char(',');
    return text + QStringLiteral("QVariantList)");
}
}  // namespace

int answerSlotIndex(const QMetaObject *meta, const QString &method, const QList<QMetaType> &types)
{
    const SSlotKey key{meta, method, &types};
    {
        QReadLocker lock(&slotIndexesLock);
        const auto it = slotIndexes.constFind(key);
        if (it != slotIndexes.constEnd())
            return it.value();
    }
    // The search runs with no lock held, so two threads may both miss and search; they store the
    // same index. A -1 is stored too, which spares later requests a search for an absent slot.
    const int index = findAnswerSlot(meta, method, types);
    QWriteLocker lock(&slotIndexesLock);
    slotIndexes.insert(key, index);
    return index;
}

CDbRequestKindTable::CDbRequestKindTable(std::initializer_list<SDbRequestKind> kinds) : rows(kinds)
{
    int highest = 0;
    for (const SDbRequestKind &row : rows)
        highest = qMax(highest, row.kind);
    // One place for each number from 0 to the highest: kinds 1 and 4 give {-1, 0, -1, -1, 1}.
    // Kinds index this list, so they must not be negative; of two rows with one kind the later is
    // found.
    byKind.fill(-1, highest + 1);
    for (qsizetype i = 0; i < rows.size(); ++i)
        byKind[rows.at(i).kind] = int(i);
}

bool CDbRequestKindTable::verify(const SDbRequstParams &request, QString &errText, bool answerSlot) const
{
    const int kind = request.reqType;
    // Numbers start at 1, so a row of kind 0 never passes. A gap between known kinds gets past
    // this test and is caught by find.
    if (kind < 1 || kind >= byKind.size()) {
        errText += QStringLiteral("ERROR! Invalid type of request [") + num(kind) + QStringLiteral("]!");
        return false;
    }
    const SDbRequestKind *row = find(kind);
    if (!row) {
        errText += QStringLiteral("ERROR! List of verifying conditions is not contain condition for type: [") +
                   num(kind) + QStringLiteral("]!");
        return false;
    }
    const SDbRequestCondition &condition = row->condition;

    bool failed = false;
    // A wrong count skips the type checks, which use one index for both lists.
    if (request.args.size() != condition.argTypes.size()) {
        errText += QStringLiteral("ERROR! Invalid size of argumets reqType [") + num(kind) + QStringLiteral("]: have [") +
                   num(request.args.size()) + QStringLiteral("], should have [") + num(condition.argTypes.size()) +
                   QStringLiteral("]!");
        failed = true;
    } else {
        for (qsizetype j = 0; j < condition.argTypes.size(); ++j) {
            const int have = argumentTypeId(request.args.at(j));
            const int should = condition.argTypes.at(j);
            if (have != should) {
                errText += QStringLiteral("ERROR! Invalid argument reqType [") + num(kind) + QStringLiteral("] type num[") +
                           num(j) + QStringLiteral("]: have [") + num(have) + QStringLiteral("], should be [") +
                           num(should) + QStringLiteral("]");
                failed = true;
            }
        }
    }

    if (condition.needResponse) {
        if (request.receiver.isNull()) {
            errText += QStringLiteral("ERROR! Invalid response object pointer reqType [") + num(kind) + QStringLiteral("]!");
            failed = true;
        }
        if (request.method.isEmpty()) {
            errText += QStringLiteral("ERROR! Empty object's method name for response reqType [") + num(kind) +
                       QStringLiteral("]!");
            failed = true;
        }
    }
    // A misnamed answer slot, or one of another signature, is refused here, where the requester
    // hears of it, rather than found by a failed call once the request has run. A kind that needs
    // no answer may be given a receiver that wants none.
    if (answerSlot && condition.needResponse && row->answer.types && !request.receiver.isNull() &&
        !request.method.isEmpty()) {
        const QMetaObject *meta = request.receiver->metaObject();
        if (answerSlotIndex(meta, request.method, row->answer.types()) < 0) {
            errText += QStringLiteral("ERROR! No answer slot [") +
                       signatureText(meta, request.method, row->answer.types()) + QStringLiteral("] for reqType [") +
                       num(kind) + QStringLiteral("]!");
            failed = true;
        }
    }
    return !failed;
}

}  // namespace DB_UNI
