// The log file: writes the console lines that pass the log level to rotating history_N.log
// files in the working directory. Lives in the log thread, made and ended by the controller.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QPointer>

class QTimer;

class CLogFile : public QObject
{
    Q_OBJECT
public:
    static CLogFile *createInstance(QObject *parent = nullptr);
    static CLogFile *getInstance();
    static void deinitInstance();
    static void addNewMessageSafely(const QString &text);

    // A file from this size on is rotated: the bytes are counted as they are written, and a
    // line that would carry the file past the limit goes to the next file. A timer check every
    // sizeCheckIntervalMs catches a file changed from outside.
    static constexpr qint64 maxFileSize = 26214400;
    static int sizeCheckIntervalMs;
    // After a write failed (a full disk), lines are dropped and counted for this long before the
    // next try: no retry per line. Tests shorten it.
    static int writeRetryMs;

    QString currentFileName() const { return file.fileName(); }

signals:
    void addLogSignal(QString);
    void addNewMessage(QString);

public slots:
    void addNewMessageSlot(QString logStr);
    void start();

private slots:
    void threadStoppedSlot();
    void addLogMetod(const QString &text);
    void checkFileSize();
    void rotate();

private:
    explicit CLogFile(QObject *parent);

    void removeLogFile(const QString &name);
    bool openCurrentFile();
    // Writes one line; false when the file system refused it (the line is then counted as dropped).
    bool writeLine(const QByteArray &line);

    QFile file;
    quint32 fileNumber = 1;
    qint64 writtenSize = 0;  // bytes in the current file
    QDateTime startTime;
    QTimer *sizeTimer = nullptr;
    qint64 failedAtMs = -1;   // the last refused write (monotonic), -1 while writing works
    qint64 droppedLines = 0;  // lines not written since then
};
