// Shell vocabulary: console colour names, date formats, settings file, groups and keys,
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

extern const QString SETTINGS_GROUP_HOST;
extern const QString SETTINGS_GROUP_LORA;
extern const QString SETTINGS_GROUP_ROOT;
extern const QString SETTINGS_GROUP_CONSOLE;
extern const QString SETTINGS_GROUP_SYSLOG;
extern const QString SETTINGS_GROUP_EXTERNAL_DB;
extern const QString SETTINGS_GROUP_DATABASE;
extern const QString SETTINGS_GROUP_EMAIL;

extern const QString SETTINGS_KEY_IP;
extern const QString SETTINGS_KEY_UDP_PORT;
extern const QString SETTINGS_KEY_TCP_PORT;
extern const QString SETTINGS_KEY_WEB_SOCKET_PATH;
extern const QString SETTINGS_KEY_USE_SSL;
extern const QString SETTINGS_KEY_CERT_FILE_NAME;
extern const QString SETTINGS_KEY_KEY_FILE_NAME;
extern const QString SETTINGS_KEY_NETWORK_ID;
extern const QString SETTINGS_KEY_NETWORK_ARBITRARY_ID;
extern const QString SETTINGS_KEY_USE_PNP_GATEWAY;
extern const QString SETTINGS_KEY_MAX_STAT_PACKETS;
extern const QString SETTINGS_KEY_RESET_FCNT_ENABLE;
extern const QString SETTINGS_KEY_RESET_FCNT_THRESHOLD;
extern const QString SETTINGS_KEY_ROOT;
extern const QString SETTINGS_KEY_ROOT_PASSWORD;
extern const QString SETTINGS_KEY_ENCRYPT_ROOT_PASSWORD;
extern const QString SETTINGS_KEY_MAX_MSG_LEVEL;
extern const QString SETTINGS_KEY_MAX_LOG_MSG_LEVEL;
extern const QString SETTINGS_KEY_MAX_LOG_FILES_CNT;
extern const QString SETTINGS_KEY_SYSLOG_LEVEL;
extern const QString SETTINGS_KEY_SYSLOG_FACILITY;
extern const QString SETTINGS_KEY_USE_EXTERNAL_DB;
extern const QString SETTINGS_KEY_TYPE_EXTERNAL_DB;
extern const QString SETTINGS_KEY_NAME_EXTERNAL_DB;
extern const QString SETTINGS_KEY_IP_EXTERNAL_DB;
extern const QString SETTINGS_KEY_PORT_EXTERNAL_DB;
extern const QString SETTINGS_KEY_USER_EXTERNAL_DB;
extern const QString SETTINGS_KEY_PASSWORD_EXTERNAL_DB;
extern const QString SETTINGS_KEY_TASK_OPTIMIZATION_TIME;
extern const QString SETTINGS_KEY_DEFRAG_PERIOD;
extern const QString SETTINGS_KEY_EMAIL_TIMEOUT;

extern const QString TMP_SETTINGS_FILE_NAME;
extern const QString TMP_SETTINGS_GROUP_COMMON;
extern const QString TMP_SETTINGS_KEY_COUNTER1;

extern const QString APP_VERSION;
extern const QString APP_NAME_AND_VERSION;

extern const QString LOG_FILE_BASE_NAME;
extern const QString LOG_FILE_NUMBER_SEPARATOR;
extern const QString LOG_FILE_EXTENSION;
