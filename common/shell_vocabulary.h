// Shell vocabulary: console colour names, date formats, settings file names (keys: settings_table.h),
// version texts and log file name parts. Read-only after static initialisation; any thread.
#pragma once

#include <QMap>
#include <QString>

extern const QMap<int, QString> CONSOLE_COLOR_NAMES;

extern const QString DATE_TIME_FORMAT_SHORT;
extern const QString DATE_TIME_FORMAT;
extern const QString DATE_TIME_FORMAT_MS;
extern const QString TIME_FORMAT_MS;

extern const QString SETTINGS_FILE_NAME;

extern const QString TMP_SETTINGS_FILE_NAME;

extern const QString APP_VERSION;
extern const QString APP_NAME_AND_VERSION;

extern const QString LOG_FILE_BASE_NAME;
extern const QString LOG_FILE_NUMBER_SEPARATOR;
extern const QString LOG_FILE_EXTENSION;
