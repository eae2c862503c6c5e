// Process signals that end the event loop with the Windows C run-time numbers the server
// reports: SIGINT 2, SIGTERM 15, SIGABRT 22, SIGQUIT 21 (the Ctrl-Break analogue).
// The handler only writes to a self-pipe; the main thread reads it and ends the loop.
#pragma once

#include <QObject>

class QSocketNotifier;

class CSignalHandler : public QObject
{
    Q_OBJECT
public:
    explicit CSignalHandler(QObject *parent = nullptr);
    ~CSignalHandler() override;

    // The Windows number the server reports for a POSIX signal, or 0 for others.
    static int windowsNumber(int posixSignal);

private slots:
    void readSignal();

private:
    QSocketNotifier *notifier = nullptr;
};
