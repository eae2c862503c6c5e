#include "common/settings.h"

#include "common/shell_vocabulary.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
// Guards the lazy creation, sync() and read of the settings object; taken by every thread
// that reads "settings.conf".
QMutex settingsLock;
CSettings *settingsObject = nullptr;

// Guards the same for "tmpsettings.conf"; taken by the maintenance thread (and tests).
QMutex tmpSettingsLock;
CTmpSettings *tmpSettingsObject = nullptr;
}  // namespace

CSettings::CSettings() : QSettings(SETTINGS_FILE_NAME, QSettings::IniFormat) {}

QVariant CSettings::read(const QString &key, const QVariant &defaultValue)
{
    QMutexLocker locker(&settingsLock);
    if (!settingsObject)
        settingsObject = new CSettings();
    settingsObject->sync();
    return settingsObject->QSettings::value(key, defaultValue);
}

QVariant CSettings::value(const SETTINGS::SEntry &entry)
{
    Q_ASSERT(entry.file == SETTINGS::EFile::Settings);
    return read(entry.name(), entry.defaultValue());
}

QVariant CSettings::valueIfSet(const SETTINGS::SEntry &entry)
{
    Q_ASSERT(entry.file == SETTINGS::EFile::Settings);
    return read(entry.name(), QVariant());
}

CTmpSettings::CTmpSettings() : QSettings(TMP_SETTINGS_FILE_NAME, QSettings::IniFormat) {}

QVariant CTmpSettings::read(const QString &key, const QVariant &defaultValue)
{
    QMutexLocker locker(&tmpSettingsLock);
    if (!tmpSettingsObject)
        tmpSettingsObject = new CTmpSettings();
    tmpSettingsObject->sync();
    return tmpSettingsObject->QSettings::value(key, defaultValue);
}

QVariant CTmpSettings::value(const SETTINGS::SEntry &entry)
{
    Q_ASSERT(entry.file == SETTINGS::EFile::Kept);
    return read(entry.name(), entry.defaultValue());
}

QVariant CTmpSettings::valueIfSet(const SETTINGS::SEntry &entry)
{
    Q_ASSERT(entry.file == SETTINGS::EFile::Kept);
    return read(entry.name(), QVariant());
}

void CTmpSettings::setValue(const SETTINGS::SEntry &entry, const QVariant &value)
{
    Q_ASSERT(entry.file == SETTINGS::EFile::Kept);
    const QString key = entry.name();
    QMutexLocker locker(&tmpSettingsLock);
    // A writer of its own: a kept object posts its deferred sync to the thread that made it,
    // where it would run outside the lock. Objects on one file share Qt's cache of it.
    QSettings writer(TMP_SETTINGS_FILE_NAME, QSettings::IniFormat);
    writer.setValue(key, value);
    writer.sync();
}
