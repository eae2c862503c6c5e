#include "db/framework/request_kind.h"

namespace DB_UNI {

namespace {
// Every registered record counts as the one id of "any record".
int argumentTypeId(const QVariant &value)
{
    if (!value.isValid())
        return 0;
    const int id = value.typeId();
    return id >= anyRecordTypeId ? anyRecordTypeId : id;
}

QString num(qsizetype value)
{
    return QString::number(value);
}
}  // namespace

CDbRequestKindTable::CDbRequestKindTable(std::initializer_list<SDbRequestKind> kinds) : rows(kinds)
{
    int highest = 0;
    for (const SDbRequestKind &row : rows)
        highest = qMax(highest, row.kind);
    byKind.fill(-1, highest + 1);
    for (qsizetype i = 0; i < rows.size(); ++i)
        byKind[rows.at(i).kind] = int(i);
}

bool CDbRequestKindTable::verify(const SDbRequstParams &request, QString &errText) const
{
    const int kind = request.reqType;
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
    return !failed;
}

}  // namespace DB_UNI
