#include "common/log_file.h"

#include "common/settings.h"
#include "common/shell_vocabulary.h"
#include "common/single_instance.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {
SINGLE::CInstance<CLogFile> instance;

// The log file's own notes go to the debug output in the WARN pattern, never to the console.
void note(const char *signature, int line, const QString &text)
{
    const QString out =
        QStringLiteral("WARN [%1](%2:%3) - %4")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MM-yyyy hh:mm:ss.zzz")))
            .arg(QString::fromUtf8(signature))
            .arg(line)
            .arg(text);
    qDebug().noquote() << out;
}

QString numberedName(quint32 n)
{
    return QStringLiteral("%1%2%3.%4")
        .arg(LOG_FILE_BASE_NAME, LOG_FILE_NUMBER_SEPARATOR, QString::number(n), LOG_FILE_EXTENSION);
}

// history_N.log -> N; false for names that do not fit the numbering.
bool fileNumberOf(const QString &name, quint32 &number)
{
    const QStringList pieces = name.split(QLatin1Char('.')).first().split(QLatin1Char('_'));
    if (pieces.size() != 2)
        return false;
    bool ok = false;
    const uint n = pieces.at(1).toUInt(&ok, 10);
    if (!ok || n == 0)
        return false;
    number = n;
    return true;
}

// Only the server's own naming family: the working directory is shared with files of others
// (redirected output, other programs' logs) that the tidy-up must never touch.
QStringList listLogFiles()
{
    QStringList names = QDir::current().entryList({QStringLiteral("*.") + LOG_FILE_EXTENSION}, QDir::Files,
                                                  QDir::Name);
    names.removeIf([](const QString &name) { return !name.startsWith(LOG_FILE_BASE_NAME); });
    return names;
}

// "maxLogFilesCnt": 1 counts as 2; anything outside 2..1000 (negative included) keeps every file.
int keptFilesCount()
{
    int count = CSettings::value(SETTINGS::CONSOLE_MAX_LOG_FILES_CNT).toInt();
    if (count == 1)
        count = 2;
    if (count < 2 || count > 1000)
        count = 0;
    return count;
}

const QString starLine = QString(65, QLatin1Char('*'));
}  // namespace

int CLogFile::sizeCheckIntervalMs = 60000;
int CLogFile::writeRetryMs = 1000;

CLogFile::CLogFile(QObject *parent) : QObject(parent), startTime(QDateTime::currentDateTime()) {}

CLogFile *CLogFile::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CLogFile(parent); });
}

CLogFile *CLogFile::getInstance()
{
    return instance.get();
}

void CLogFile::deinitInstance()
{
    SINGLE::CInstance<CLogFile>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStoppedAndPull(dying.get()))
        note(__PRETTY_FUNCTION__, __LINE__, QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CLogFile::addNewMessageSafely(const QString &text)
{
    SINGLE::CInstance<CLogFile>::CUse log(instance);
    if (log)
        emit log->addNewMessage(text);
}

void CLogFile::addNewMessageSlot(QString logStr)
{
    emit addNewMessage(logStr);
}

void CLogFile::addLogMetod(const QString &text)
{
    const QByteArray line = QStringLiteral("\n[%1]%2")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MMM-yy HH:mm:ss.zzz")), text)
                                .toUtf8();
    // Counted as written: a burst of lines between two timer checks cannot carry the file past
    // the limit. A line that would pass it opens the next file first.
    if (file.isOpen() && writtenSize > 0 && writtenSize + line.size() > maxFileSize)
        rotate();
    if (file.isOpen()) {
        writeLine(line);
    } else {
        qDebug() << "[CLogFile::addLogMetod] File is closed!";
    }
    QString shown = text;
    emit addLogSignal(shown.remove(QStringLiteral("\ninvisible")));
}

bool CLogFile::writeLine(const QByteArray &line)
{
    const qint64 now = QDeadlineTimer::current().deadline();
    if (failedAtMs >= 0 && now - failedAtMs < writeRetryMs) {
        ++droppedLines;
        return false;
    }
    if (failedAtMs >= 0) {
        const QByteArray gap = QStringLiteral("\n[%1]WARN: %2 log lines were not written: the file could not be written")
                                   .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MMM-yy HH:mm:ss.zzz")))
                                   .arg(droppedLines)
                                   .toUtf8();
        const qint64 written = file.write(gap);
        if (written < gap.size() || !file.flush()) {
            failedAtMs = now;
            ++droppedLines;
            // What the file still buffers goes: a full disk must not grow the memory.
            file.close();
            openCurrentFile();
            return false;
        }
        writtenSize += written;
        note(__PRETTY_FUNCTION__, __LINE__,
             QStringLiteral("LOG: the log file is written again, %1 lines were dropped").arg(droppedLines));
        failedAtMs = -1;
        droppedLines = 0;
    }
    const qint64 written = file.write(line);
    if (written > 0)
        writtenSize += written;
    if (written == line.size() && file.flush())
        return true;
    note(__PRETTY_FUNCTION__, __LINE__,
         QStringLiteral("LOG: the log file [%1] cannot be written (%2): lines are dropped and counted, tried again "
                        "every %3 ms")
             .arg(file.fileName(), file.errorString())
             .arg(writeRetryMs));
    failedAtMs = now;
    droppedLines = 1;
    file.close();
    openCurrentFile();
    return false;
}

void CLogFile::removeLogFile(const QString &name)
{
    static const char *signature = "CLogFile::start()::<lambda(QString)>";
    note(signature, __LINE__, QStringLiteral("LOG: found useless log file [%1]. File would be deleted").arg(name));
    QFile f(QDir::currentPath() + QLatin1Char('/') + name);
    if (!f.exists())
        note(signature, __LINE__, QStringLiteral("DEBUG: invalid file finding [%1]").arg(name));
    else if (!f.remove())
        note(signature, __LINE__, QStringLiteral("LOG: Invalid file removing [%1]").arg(name));
}

bool CLogFile::openCurrentFile()
{
    // Text mode, read/write, appending to an existing file.
    return file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text);
}

void CLogFile::start()
{
    connect(this, &CLogFile::addNewMessage, this, &CLogFile::addLogMetod, Qt::QueuedConnection);

    QList<quint32> numbers;
    const QString plainName = QStringLiteral("%1.%2").arg(LOG_FILE_BASE_NAME, LOG_FILE_EXTENSION);
    for (const QString &name : listLogFiles()) {
        quint32 n = 0;
        if (name == plainName || !name.contains(QLatin1Char('_')) || !fileNumberOf(name, n))
            removeLogFile(name);
        else
            numbers.append(n);
    }

    if (!numbers.isEmpty()) {
        std::sort(numbers.begin(), numbers.end());
        const int kept = keptFilesCount();
        if (kept != 0) {
            while (numbers.size() > kept)
                removeLogFile(numberedName(numbers.takeFirst()));
        }
        fileNumber = numbers.last();
        // A file of exactly the limit is continued; the size check rotates it later.
        if (QFileInfo(QDir::current().filePath(numberedName(fileNumber))).size() > maxFileSize) {
            note(__PRETTY_FUNCTION__, __LINE__, QStringLiteral("LOG: the last file size is too big, start new file"));
            if (kept != 0 && numbers.size() == kept)
                removeLogFile(numberedName(numbers.takeFirst()));
            ++fileNumber;
        }
    }

    file.setFileName(QStringLiteral("./") + numberedName(fileNumber));
    if (!openCurrentFile()) {
        note(__PRETTY_FUNCTION__, __LINE__, QStringLiteral("[CLogFile] Invalid file opening!"));
        return;
    }
    writtenSize = file.size();
    note(__PRETTY_FUNCTION__, __LINE__, QStringLiteral("LOG: current file for log messages [%1]").arg(file.fileName()));

    sizeTimer = new QTimer(this);
    sizeTimer->setInterval(sizeCheckIntervalMs);
    sizeTimer->setSingleShot(false);
    connect(sizeTimer, &QTimer::timeout, this, &CLogFile::checkFileSize, Qt::QueuedConnection);
    sizeTimer->start();

    emit addNewMessage(starLine);
    emit addNewMessage(QStringLiteral("**                      New session                            **"));
}

void CLogFile::checkFileSize()
{
    // The counted size is the running check; this one catches a file changed from outside.
    writtenSize = QFileInfo(file.fileName()).size();
    if (writtenSize < maxFileSize)
        return;
    rotate();
}

void CLogFile::rotate()
{
    static const char *signature = "CLogFile::start()::<lambda()>";
    QList<quint32> numbers;
    for (const QString &name : listLogFiles()) {
        quint32 n = 0;
        if (name.contains(QLatin1Char('_')) && fileNumberOf(name, n))
            numbers.append(n);
    }
    // Even when the current file has vanished from the listing, the next number is opened: the
    // written-bytes check would otherwise list the directory again for every line.
    std::sort(numbers.begin(), numbers.end());
    const int kept = keptFilesCount();
    if (kept != 0) {
        // Leaves room for the new file: with it there are at most `kept` numbered files.
        while (!numbers.isEmpty() && kept <= numbers.size()) {
            const QString name = numberedName(numbers.takeFirst());
            note(signature, __LINE__, QStringLiteral("LOG: found extra log file [%1]. File would be deleted").arg(name));
            QFile f(QDir::currentPath() + QLatin1Char('/') + name);
            if (!f.exists())
                note(signature, __LINE__, QStringLiteral("DEBUG: invalid file finding [%1]").arg(name));
            else if (!f.remove())
                note(signature, __LINE__, QStringLiteral("LOG: Invalid file removing [%1]").arg(name));
        }
    }

    const quint32 oldNumber = fileNumber;
    do {
        ++fileNumber;
    } while (QFile::exists(QDir::current().filePath(numberedName(fileNumber))));
    const QString newName = QDir::currentPath() + QLatin1Char('/') + numberedName(fileNumber);
    note(signature, __LINE__,
         QStringLiteral("LOG: current log file changed from [%1%2%3.%4] to [%5]")
             .arg(LOG_FILE_BASE_NAME, LOG_FILE_NUMBER_SEPARATOR, QString::number(oldNumber),
                  LOG_FILE_EXTENSION, newName));

    file.close();
    file.setFileName(newName);
    writtenSize = 0;
    if (!openCurrentFile()) {
        qDebug() << "[CLogFile] Invalid file opening!";
        return;
    }
    writtenSize = file.size();
    // Written at once, so that the banner heads the new file before the line that caused the turn.
    addLogMetod(starLine);
    addLogMetod(QStringLiteral("** New log file started [%1], old server session started [%2] **")
                    .arg(QDateTime::currentDateTime().toString(DATE_TIME_FORMAT),
                         startTime.toString(DATE_TIME_FORMAT)));
}

void CLogFile::threadStoppedSlot()
{
    if (sizeTimer)
        sizeTimer->stop();
    file.close();
}
