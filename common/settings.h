// "settings.conf" (read only) and "tmpsettings.conf" (the maintenance countdown), read through
// the entries of the settings table. Static accessors used from every thread; each class
// serialises its QSettings object.
#pragma once

#include "common/settings_table.h"

#include <QSettings>
#include <QVariant>

class CSettings : public QSettings
{
    Q_OBJECT
public:
    // Re-reads the file, then returns the entry's value or its default when the key is absent.
    static QVariant value(const SETTINGS::SEntry &entry);
    // As value(), but an invalid QVariant when the key is absent.
    static QVariant valueIfSet(const SETTINGS::SEntry &entry);

private:
    CSettings();
    static QVariant read(const QString &key, const QVariant &defaultValue);
};

class CTmpSettings : public QSettings
{
    Q_OBJECT
public:
    static QVariant value(const SETTINGS::SEntry &entry);
    static QVariant valueIfSet(const SETTINGS::SEntry &entry);
    // Sets the value and writes the file before returning.
    static void setValue(const SETTINGS::SEntry &entry, const QVariant &value);

private:
    CTmpSettings();
    static QVariant read(const QString &key, const QVariant &defaultValue);
};
