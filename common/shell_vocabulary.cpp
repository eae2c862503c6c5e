/*
 * Defines the console, date, version and file name texts in one translation unit, where they are
 * initialised from top to bottom. Static objects of other units cannot rely on them being ready.
 */
#include "common/shell_vocabulary.h"

// The numbers have gaps, such as 3 and 6 to 10; QMap::value returns an empty string for those.
const QMap<int, QString> CONSOLE_COLOR_NAMES = {
    {0, QStringLiteral("invisible")}, {1, QStringLiteral("blue")},    {2, QStringLiteral("green")},
    {4, QStringLiteral("red")},       {5, QStringLiteral("purple")},  {11, QStringLiteral("cyan")},
    {14, QStringLiteral("yellow")},   {15, QStringLiteral("common")},
};

// The month is an abbreviated name, so unlike the yyyy-MM-dd formats these texts do not sort by
// time.
const QString DATE_TIME_FORMAT_SHORT = QStringLiteral("dd-MMM-yy HH:mm:ss");
const QString DATE_TIME_FORMAT = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString DATE_TIME_FORMAT_MS = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
const QString TIME_FORMAT_MS = QStringLiteral("HH:mm:ss.zzz");

const QString SETTINGS_FILE_NAME = QStringLiteral("settings.conf");

const QString TMP_SETTINGS_FILE_NAME = QStringLiteral("tmpsettings.conf");

// Defined in this one unit so the banner text is built after the version it quotes.
const QString APP_VERSION = QStringLiteral("1.9.0rc18.5");
const QString APP_NAME_AND_VERSION = QStringLiteral("IOT Zelo Server ") + APP_VERSION;

const QString LOG_FILE_BASE_NAME = QStringLiteral("history");
const QString LOG_FILE_NUMBER_SEPARATOR = QStringLiteral("_");
const QString LOG_FILE_EXTENSION = QStringLiteral("log");
