// Every database answer the server asks for reaches a slot of its receiver with the signature its
// kind answers with: a slot renamed or changed on one side only fails here, not at run time.
#include "db/framework/request_kind.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "gateway/udp_server.h"
#include "lorawan/device_session.h"
#include "lorawan/uplink_handler.h"
#include "webapi/user_session.h"

#include <QTest>

using namespace DB_UNI;

// The check works on Qt's static meta-objects and the table of request kinds, so it makes no
// receiver, opens no database and starts no server. One test goes from a listed slot to the kind
// it takes answers from, the other walks the kinds themselves. A slot is checked only if it has a
// row in the table, so a new receiver of an answer needs a new row.
class TestAnswerSlots : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs the two by name: it runs the function ending in _data first, then
    // requestersSlots once for each row that was added.
    void requestersSlots_data();
    void requestersSlots();
    void everyAnsweredKindHasAShape();
};

void TestAnswerSlots::requestersSlots_data()
{
    // The column types and names must agree with the QFETCH lines of requestersSlots, which look a
    // column up by name and insist on the same type.
    QTest::addColumn<const QMetaObject *>("meta");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<int>("kind");
    // Plain pointers and an int keep the table a list of literals. The slot name becomes a QString
    // when the row is added.
    struct SRow
    {
        const QMetaObject *meta;
        const char *slot;
        int kind;
    };
    // A kind may stand in several rows, since one request can be made from several places:
    // DbReq_validateGateway answers three slots of CUdpServer, and DbReq_getClassCDeviceTxData one
    // slot in each of three classes. All these slots then have to accept the same argument types.
    const SRow rows[] = {
        {&CUdpServer::staticMetaObject, "validateGatewayResult", DbReq_validateGateway},
        {&CUdpServer::staticMetaObject, "refreshGatewayCheckResult", DbReq_validateGateway},
        {&CUdpServer::staticMetaObject, "validatePnpGatewayResult", DbReq_validateGateway},
        {&CUdpServer::staticMetaObject, "pnpGatewayAddedResult", DbReq_manageGatewayList},
        {&CUdpServer::staticMetaObject, "registeredGatewaysLoaded", DbReq_loadRegisteredGateways},
        {&CAllBsHandler::staticMetaObject, "threadStartedContinueSlot", DbReq_getGatewayStatistics},
        {&CUdpServerHandler::staticMetaObject, "validateDeviceResult1", DbReq_validateDevice},
        {&CUdpServerHandler::staticMetaObject, "validateDeviceResult2", DbReq_validateDevice},
        {&CUdpServerHandler::staticMetaObject, "getRegisterInfoForJoinResult", DbReq_getRegisterInfoForJoin},
        {&CUdpServerHandler::staticMetaObject, "newDataForClassCResult", DbReq_getClassCDeviceTxData},
        {&CRxDeferredPacket::staticMetaObject, "getClassCDeviceTxDataResult", DbReq_getClassCDeviceTxData},
        {&CRxDeferredPacket::staticMetaObject, "getDeviceDataForTxResult1", DbReq_getDeviceDataForTx},
        {&CRxDeferredPacket::staticMetaObject, "getDeviceDataForTxResult2", DbReq_getDeviceDataForTx},
        {&CRxDeferredPacket::staticMetaObject, "getDeviceDataForTxResult3", DbReq_getDeviceDataForTx},
        {&CRxDeferredPacket::staticMetaObject, "joinPacketVerifResult", DbReq_getUniqueDeviceAddresOtaa},
        {&CRxDeferredPacket::staticMetaObject, "classCValidateDeviceResult", DbReq_validateDevice},
        {&CRxDeferredPacket::staticMetaObject, "joinSessionCheckResult", DbReq_validateDevice},
        {&CRxDeferredPacket::staticMetaObject, "joinSessionStoredResult", DbReq_updateDeviceOtaaParameters},
        {&CUserHandler::staticMetaObject, "continueValidating", DbReq_validateUser},
        {&CUserHandler::staticMetaObject, "refreshSettingsNotificationSlotResult", DbReq_validateUser},
        {&CUserHandler::staticMetaObject, "getUsersListResult", DbReq_getUsersList},
        {&CUserHandler::staticMetaObject, "updateUserListResult", DbReq_updateUserList},
        {&CUserHandler::staticMetaObject, "deleteUserListResult", DbReq_deleteUserList},
        {&CUserHandler::staticMetaObject, "getDeviceListResult", DbReq_getDeviceList},
        {&CUserHandler::staticMetaObject, "manageDeviceListResult", DbReq_manageDeviceList},
        {&CUserHandler::staticMetaObject, "deleteDeviceListResult", DbReq_deleteDeviceList},
        {&CUserHandler::staticMetaObject, "getDevicesAttribListResult", DbReq_getDevicesAttribList},
        {&CUserHandler::staticMetaObject, "manageDevicesAttribListResult", DbReq_manageDevicesAttribList},
        {&CUserHandler::staticMetaObject, "deleteDevicesAttribListResult", DbReq_deleteDevicesAttribList},
        {&CUserHandler::staticMetaObject, "getDeviceDataListResult", DbReq_getDeviceDataList},
        {&CUserHandler::staticMetaObject, "appendDataForTxResult", DbReq_appendDataForTx},
        {&CUserHandler::staticMetaObject, "newDataForClassCExistedResult", DbReq_getClassCDeviceTxData},
        {&CUserHandler::staticMetaObject, "getDeviceDownlinkQueueResult", DbReq_getDeviceDownlinkQueue},
        {&CUserHandler::staticMetaObject, "manageDeviceDownlinkQueueResult", DbReq_manageDeviceDownlinkQueue},
        {&CUserHandler::staticMetaObject, "getGatewayListResult", DbReq_getGatewayList},
        {&CUserHandler::staticMetaObject, "manageGatewayListResult", DbReq_manageGatewayList},
        {&CUserHandler::staticMetaObject, "deleteGatewayListResult", DbReq_deleteGatewayList},
        {&CUserHandler::staticMetaObject, "getCoverageMapResult", DbReq_getCoverageMap},
    };
    // The row name joins class and slot, so a failure names the slot at fault and a single row can
    // be run by that name.
    for (const SRow &row : rows)
        QTest::addRow("%s::%s", row.meta->className(), row.slot) << row.meta << QString::fromLatin1(row.slot) << row.kind;
}

// The kind's own description supplies the argument types, and answerSlotIndex looks for a slot of
// that name taking them. Nothing is called on the receiver, only its meta-object is searched.
void TestAnswerSlots::requestersSlots()
{
    QFETCH(const QMetaObject *, meta);
    QFETCH(QString, slot);
    QFETCH(int, kind);
    // An unregistered kind gives a null row. QVERIFY leaves the function on failure, so the lines
    // below never read through a null pointer.
    const SDbRequestKind *row = CCustomDbConnectionRoutine::requestKinds().find(kind);
    QVERIFY(row);
    // Tested before it is called: a kind without an answer has nothing here to call.
    QVERIFY(row->answer.types);
    // Zero is a valid index, so the test is for not negative. The message names class, slot and
    // kind, as the bare index would not tell which side changed.
    QVERIFY2(answerSlotIndex(meta, slot, row->answer.types()) >= 0,
             qPrintable(QStringLiteral("%1 has no %2 answering %3").arg(QLatin1String(meta->className()), slot,
                                                                       QLatin1String(row->name))));
    // A misnamed slot is found by the same check.
    QCOMPARE(answerSlotIndex(meta, slot + QLatin1Char('X'), row->answer.types()), -1);
}

void TestAnswerSlots::everyAnsweredKindHasAShape()
{
    for (const SDbRequestKind &row : CCustomDbConnectionRoutine::requestKinds().kinds()) {
        // The argument types and the default answer go together: a kind has both or neither.
        // Having just one of them fails here.
        QCOMPARE(bool(row.answer.types), bool(row.answer.defaultAnswer));
        // This holds in one direction only: a kind that needs a response must describe its answer,
        // while a kind that describes one need not be marked as needing it.
        if (row.condition.needResponse)
            QVERIFY2(row.answer.types, row.name);
    }
}

QTEST_GUILESS_MAIN(TestAnswerSlots)
#include "tst_answer_slots.moc"
