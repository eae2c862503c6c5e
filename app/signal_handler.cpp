/*
 * Carries a signal from the handler to the Qt event loop as one byte in a pipe, where a socket
 * notifier picks it up and the byte becomes the loop's exit code. The pipe belongs to the process
 * and is reused by a later CSignalHandler.
 */
#include "app/signal_handler.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int pipeFds[2] = {-1, -1};

extern "C" void onSignal(int posixSignal)
{
    // write() may change errno, and the interrupted code must find its own value again.
    const int savedErrno = errno;
    const unsigned char code = static_cast<unsigned char>(CSignalHandler::windowsNumber(posixSignal));
    if (pipeFds[1] >= 0) {
        ssize_t ignored = ::write(pipeFds[1], &code, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

const int handledSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGQUIT};
}  // namespace

int CSignalHandler::windowsNumber(int posixSignal)
{
    switch (posixSignal) {
    case SIGINT: return 2;
    case SIGTERM: return 15;
    case SIGABRT: return 22;
    case SIGQUIT: return 21;
    default: return 0;
    }
}

CSignalHandler::CSignalHandler(QObject *parent) : QObject(parent)
{
    if (pipeFds[0] < 0) {
        // Non-blocking at both ends: a full pipe cannot hang the handler, and the loop in
        // readSignal ends once the pipe is empty.
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipeFds[0] = pipeFds[1] = -1;
            return;
        }
    }
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &CSignalHandler::readSignal);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : handledSignals)
        ::sigaction(sig, &action, nullptr);
}

CSignalHandler::~CSignalHandler()
{
    // CCoreApplication::exec keeps this object until detach() has returned, so a second Ctrl-C
    // during the stop does not kill the process.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig : handledSignals)
        ::sigaction(sig, &action, nullptr);
}

void CSignalHandler::readSignal()
{
    unsigned char code = 0;
    while (::read(pipeFds[0], &code, 1) == 1)
        QCoreApplication::exit(code);
}
