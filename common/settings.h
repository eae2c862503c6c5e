// "settings.conf" (read only) and "tmpsettings.conf" (the maintenance countdown).
// Static accessors used from every thread; each class serialises its QSettings object.
#pragma once

#include <QSettings>
#include <QVariant>

class CSettings : public QSettings
{
    Q_OBJECT
public:
    // Re-reads the file, then returns the key's value or `defaultValue` when it is absent.
    static QVariant getValue(const QString &key, const QVariant &defaultValue = QVariant());

private:
    CSettings();
};

class CTmpSettings : public QSettings
{
    Q_OBJECT
public:
    static QVariant getValue(const QString &key, const QVariant &defaultValue = QVariant());
    // Sets the value and writes the file before returning.
    static void setValue(const QString &key, const QVariant &value);

private:
    CTmpSettings();
};
