// The console: prints the lines of every component in colour, offers them to the users and
// passes them on to the log file. Lives in its own console thread.
#pragma once

#include "common/console_message.h"

#include <QObject>
#include <QPointer>

#include <atomic>

class QTimer;
namespace SINGLE {
template <typename T>
class CInstance;
}

class CConsole : public QObject
{
    Q_OBJECT
public:
    static CConsole *createInstance(QObject *parent = nullptr);
    static CConsole *getInstance();
    static void deinitInstance();

    // Queues the line into the console thread; never blocks the caller.
    static void appendConsoleMsgSafely(const CONS::SConsoleMsg &msg);

    // How long createInstance waits for the console thread, and how often the levels are re-read.
    static int readyTimeoutMs;
    static int reloadIntervalMs;

    int consoleLevel() const { return maxMsgLevel.load(std::memory_order_relaxed); }
    int logLevel() const { return maxLogMsgLevel.load(std::memory_order_relaxed); }

    // The Windows character attribute as an ANSI SGR sequence, and the reset that stands for
    // "back to 15".
    static QByteArray ansiColor(int windowsAttribute);
    static QByteArray ansiReset();

signals:
    void newConsoleMsgCmd(CONS::SConsoleMsg msg);
    void newLogMsg(QString msg);
    void ready();

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();
    void onReloadSettings();
    void onNewMessageReceived(CONS::SConsoleMsg msg);

private:
    friend class SINGLE::CInstance<CConsole>;
    CConsole();
    ~CConsole() override = default;

    // The settings' numbers; lines with a greater level are not shown / not logged.
    // Re-read in the console's thread, readable from any other.
    std::atomic<int> maxMsgLevel{CONS::LogLevelInfo};
    std::atomic<int> maxLogMsgLevel{CONS::LogLevelInfo};
    QTimer *reloadTimer = nullptr;
    bool colourOutput = false;
};
