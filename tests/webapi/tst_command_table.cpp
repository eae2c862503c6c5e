// The user API's command table against the session's command blocks: a command without a block is
// dropped silently at run time, so every command a session runs must have one, and no block may
// wait for a command that no connection accepts.
#include "common/webapi_vocabulary.h"
#include "webapi/user_session.h"

#include <QtTest>

class TestCommandTable : public QObject
{
    Q_OBJECT

private slots:
    void everyCommandHasItsBlock_data();
    void everyCommandHasItsBlock();
    void everyBlockHasItsCommand();
};

void TestCommandTable::everyCommandHasItsBlock_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("run");
    for (const SWebCommand &c : WEB_COMMANDS)
        QTest::newRow(qPrintable(c.command)) << c.command << int(c.run);
}

void TestCommandTable::everyCommandHasItsBlock()
{
    QFETCH(QString, command);
    QFETCH(int, run);
    const bool sessionRuns = EWebCommandRun(run) == EWebCommandRun::SessionBlock;
    QCOMPARE(CUserHandler::commandBlocks().contains(command), sessionRuns);
    if (sessionRuns)
        QVERIFY(CUserHandler::commandBlocks().value(command) != nullptr);
}

void TestCommandTable::everyBlockHasItsCommand()
{
    QStringList sessionCommands;
    for (const SWebCommand &c : WEB_COMMANDS) {
        if (c.run == EWebCommandRun::SessionBlock)
            sessionCommands << c.command;
    }
    const QList<QString> blocks = CUserHandler::commandBlocks().keys();
    for (const QString &command : blocks)
        QVERIFY2(sessionCommands.contains(command), qPrintable(command));
    QCOMPARE(blocks.size(), sessionCommands.size());
}

QTEST_GUILESS_MAIN(TestCommandTable)
#include "tst_command_table.moc"
