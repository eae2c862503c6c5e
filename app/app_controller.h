// Application controller: registers the shared types, starts, wires and stops every
// component in their fixed order, and turns the end of the event loop into the exit code.
// Main thread.
#pragma once

#include <QObject>

class CCoreApplication : public QObject
{
    Q_OBJECT
public:
    explicit CCoreApplication(QObject *parent);
    int exec();

public slots:
    int attach();
    int detach();

protected:
    virtual int onAttach() = 0;
    virtual int onDetach() = 0;
};

class CAbstractController : public QObject
{
    Q_OBJECT
public:
    explicit CAbstractController(QObject *parent);

public slots:
    void attach();
    void detach();

protected:
    virtual int onAttach() = 0;
    virtual int onDetach() = 0;
};

// Reports the class name "CCoreApplication": it has no meta-object of its own.
class CAppController : public CCoreApplication
{
public:
    explicit CAppController(QObject *parent);

    // How long a stop waits at most for the uplinks acknowledged before it to reach their rows.
    static int uplinkDrainMs;

protected:
    int onAttach() override;
    int onDetach() override;
};

// Registers every record and container type that crosses threads, under its names.
void registerSharedMetaTypes();
