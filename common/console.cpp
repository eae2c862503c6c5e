/*
 * Moves lines from the calling threads into the console thread, where they are filtered, printed
 * and re-emitted as signals. appendConsoleMsgSafely posts each message as a queued call, and
 * onNewMessageReceived then handles them one after another. A repeating timer re-reads both level
 * limits from the settings. createInstance has to come before the first message, because a line
 * sent without an instance is dropped with a debug note.
 */
#include "common/console.h"

#include "common/settings.h"
#include "common/single_instance.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {
SINGLE::CInstance<CConsole> instance;
}  // namespace

int CConsole::readyTimeoutMs = 600000;
int CConsole::reloadIntervalMs = 60000;

CConsole::CConsole() : QObject(nullptr)
{
    // A queued call stores a copy of its argument by type name, so the type must be registered
    // before the first message is posted.
    qRegisterMetaType<CONS::SConsoleMsg>("CONS::SConsoleMsg");
    // Qt's default message handler writes to stderr; colour only makes sense on a terminal.
    colourOutput = ::isatty(STDERR_FILENO) == 1;
    // Loads the levels now, since the timer first fires only after a full interval.
    onReloadSettings();
}

CConsole *CConsole::createInstance(QObject *)
{
    return instance.createInOwnThread([]() { return new CConsole(); }, [](CConsole *console, QThread *&thread) {
        thread->setObjectName(QStringLiteral("zelo-console"));
        if (!SINGLE::startInOwnThread(console, thread, &CConsole::threadStartedSlot, &CConsole::ready, readyTimeoutMs))
            qDebug() << "[CConsole::createInstance] Timeout!";
    });
}

CConsole *CConsole::getInstance()
{
    return instance.get();
}

void CConsole::deinitInstance()
{
    SINGLE::CInstance<CConsole>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStopped(dying.get(), false))
        qDebug() << "[CConsole::deinitInstance] Invalid invokeMethod!";
}

void CConsole::appendConsoleMsgSafely(const CONS::SConsoleMsg &msg)
{
    SINGLE::CInstance<CConsole>::CUse console(instance);
    if (!console) {
        qDebug() << "[CConsole::appendConsoleMsgSafely] Object [CConsole] is not created yet!";
        return;
    }
    if (!QMetaObject::invokeMethod(console.get(), "onNewMessageReceived", Qt::QueuedConnection,
                                   Q_ARG(CONS::SConsoleMsg, msg)))
        qDebug() << "[CConsole::appendConsoleMsgSafely] Invalid invokeMethod!";
}

QByteArray CConsole::ansiColor(int windowsAttribute)
{
    // Windows: bit 0 blue, bit 1 green, bit 2 red, bit 3 bright. ANSI: bit 0 red, 1 green, 2 blue.
    const int a = windowsAttribute & 0x0F;
    // Swaps red and blue between the two bit orders: attribute 14 (bright, red, green) gives rgb 3
    // and code 93, attribute 4 gives rgb 1 and code 31.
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
    // A QTimer must be started in the thread it belongs to, so it is created here and not in the
    // constructor. ready goes out last, when the timer already runs.
    reloadTimer = new QTimer(this);
    reloadTimer->setInterval(reloadIntervalMs);
    reloadTimer->setSingleShot(false);
    connect(reloadTimer, &QTimer::timeout, this, &CConsole::onReloadSettings);
    reloadTimer->start();
    emit ready();
}

void CConsole::threadStoppedSlot()
{
    // Still null if threadStartedSlot never ran.
    if (reloadTimer)
        reloadTimer->stop();
}

void CConsole::onReloadSettings()
{
    // A setting that does not convert to a number gives 0, which lets through only lines of level
    // 0 or below.
    maxMsgLevel = static_cast<int>(CSettings::value(SETTINGS::CONSOLE_MAX_MSG_LEVEL).toUInt());
    maxLogMsgLevel = static_cast<int>(CSettings::value(SETTINGS::CONSOLE_MAX_LOG_MSG_LEVEL).toUInt());
}

void CConsole::onNewMessageReceived(CONS::SConsoleMsg msg)
{
    // With a limit of 4, an info line (4) passes and a debug line (20) ends here. It then reaches
    // neither signal, so a log limit above the console limit adds no lines to the log.
    if (msg.level > maxMsgLevel)
        return;
    // Colour, text and reset leave in one write so lines never interleave.
    QByteArray out;
    const QByteArray text = msg.text.toUtf8();
    if (colourOutput) {
        // The escape codes add at most 9 bytes, 5 for the colour and 4 for the reset, so one
        // allocation is enough.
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
