/*
 * Prints messages from other threads through one console object that lives in a thread of its own.
 * appendConsoleMsgSafely queues a message to that thread, where onNewMessageReceived checks its
 * level, writes it and passes it on by signals. The level limits are read at construction and
 * again on a timer. createInstance must come before the first message; one sent earlier, or after
 * deinitInstance, is dropped with a complaint on the debug output.
 */
#include "app/console.h"

#include "app/settings.h"
#include "common/shell_vocabulary.h"
#include "common/single_instance.h"

#include <QDebug>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {
QPointer<CConsole> instance;
QThread *consoleThread = nullptr;
// Serialises creators while one of them waits for the console thread.
QMutex outerMutex;
// Serialises the making of the console against its destruction (main thread).
QMutex innerMutex;
}  // namespace

int CConsole::readyTimeoutMs = 600000;
int CConsole::reloadIntervalMs = 60000;

CConsole::CConsole() : QObject(nullptr)
{
    qRegisterMetaType<CONS::SConsoleMsg>("CONS::SConsoleMsg");
    // Qt's default message handler writes to stderr; colour only makes sense on a terminal.
    colourOutput = ::isatty(STDERR_FILENO) == 1;
    onReloadSettings();
}

CConsole *CConsole::createInstance(QObject *)
{
    if (instance)
        return instance;
    QMutexLocker outer(&outerMutex);
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    CConsole *console = new CConsole();
    // Set before the thread starts, so that a message sent meanwhile already finds the console. A
    // timeout below is only reported: the instance stays and is returned.
    instance = console;
    if (!SINGLE::startInOwnThread(console, consoleThread, &CConsole::threadStartedSlot,
                                  &CConsole::ready, readyTimeoutMs))
        qDebug() << "[CConsole::createInstance] Timeout!";
    return instance;
}

CConsole *CConsole::getInstance()
{
    return instance;
}

void CConsole::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (instance && !SINGLE::invokeThreadStopped(instance, false))
        qDebug() << "[CConsole::deinitInstance] Invalid invokeMethod!";
    // The thread is stopped before the delete, so that no slot is still running on the object.
    SINGLE::stopThread(consoleThread);
    delete instance.data();
    instance = nullptr;
}

void CConsole::appendConsoleMsgSafely(const CONS::SConsoleMsg &msg)
{
    CConsole *console = instance;
    if (!console) {
        qDebug() << "[CConsole::appendConsoleMsgSafely] Object [CConsole] is not created yet!";
        return;
    }
    // The slot is looked up by its name at run time: a rename would still compile, but this call
    // would then return false.
    if (!QMetaObject::invokeMethod(console, "onNewMessageReceived", Qt::QueuedConnection,
                                   Q_ARG(CONS::SConsoleMsg, msg)))
        qDebug() << "[CConsole::appendConsoleMsgSafely] Invalid invokeMethod!";
}

QByteArray CConsole::ansiColor(int windowsAttribute)
{
    // Windows: bit 0 blue, bit 1 green, bit 2 red, bit 3 bright. ANSI: bit 0 red, 1 green, 2 blue.
    const int a = windowsAttribute & 0x0F;
    // Swaps the red and blue bits. For 12 (bright red) bit 2 gives rgb 1 and bit 3 selects base
    // 90, so the code is 91; for 1 (blue) it is 30 + 4 = 34.
    const int rgb = ((a & 4) ? 1 : 0) | ((a & 2) ? 2 : 0) | ((a & 1) ? 4 : 0);
    const int code = ((a & 8) ? 90 : 30) + rgb;
    return QByteArray("\x1b[") + QByteArray::number(code) + 'm';
}

QByteArray CConsole::ansiReset()
{
    return QByteArrayLiteral("\x1b[0m");
}

void CConsole::threadStartedSlot()
{
    // Made here and not in the constructor, because a QTimer must be started and stopped in the
    // thread it belongs to.
    reloadTimer = new QTimer(this);
    reloadTimer->setInterval(reloadIntervalMs);
    reloadTimer->setSingleShot(false);
    connect(reloadTimer, &QTimer::timeout, this, &CConsole::onReloadSettings);
    reloadTimer->start();
    // Comes last: createInstance waits for this signal.
    emit ready();
}

void CConsole::threadStoppedSlot()
{
    if (reloadTimer)
        reloadTimer->stop();
}

void CConsole::onReloadSettings()
{
    // Text that is not a number converts to 0, which lets through only messages of level 0 or
    // below.
    maxMsgLevel = static_cast<int>(
        CSettings::getValue(SETTINGS_GROUP_CONSOLE + SETTINGS_KEY_MAX_MSG_LEVEL, 4).toUInt());
    maxLogMsgLevel = static_cast<int>(
        CSettings::getValue(SETTINGS_GROUP_CONSOLE + SETTINGS_KEY_MAX_LOG_MSG_LEVEL, 4).toUInt());
}

void CConsole::onNewMessageReceived(CONS::SConsoleMsg msg)
{
    // This limit also guards the log file: with limits 2 here and 4 for the log, a message of
    // level 3 reaches neither.
    if (msg.level > maxMsgLevel)
        return;
    // Colour, text and reset leave in one write so lines never interleave.
    QByteArray out;
    const QByteArray text = msg.text.toUtf8();
    if (colourOutput) {
        out.reserve(text.size() + 16);
        out += ansiColor(msg.color);
        out += text;
        out += ansiReset();
    } else {
        out = text;
    }
    qDebug().noquote().nospace() << out.constData();
    emit newConsoleMsgCmd(msg);
    if (msg.level <= maxLogMsgLevel)
        emit newLogMsg(msg.text);
}
