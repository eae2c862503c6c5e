// A QSignalSpy for signals emitted in another thread. QSignalSpy records in the emitting thread,
// so reading it in the test thread races with the recording (and a record may land while the spy
// is being destroyed). This spy records through a queued connection in its own (the test's)
// thread: the QTRY_* macros spin the event loop that delivers the records.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QVariant>

#include <type_traits>

class CQueuedSignalSpy : public QObject, public QList<QList<QVariant>>
{
public:
    template <typename Sender, typename... Args>
    CQueuedSignalSpy(const Sender *sender, void (Sender::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](Args... args) { append(QList<QVariant>{QVariant::fromValue(std::decay_t<Args>(args))...}); },
            Qt::QueuedConnection);
    }

    // Takes in what was emitted before the call, then forgets everything.
    void clear()
    {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        QList<QList<QVariant>>::clear();
    }
};
