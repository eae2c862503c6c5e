#include "common/shell_vocabulary.h"

const QMap<int, QString> CONSOLE_COLOR_NAMES = {
    {0, QStringLiteral("invisible")}, {1, QStringLiteral("blue")},    {2, QStringLiteral("green")},
    {4, QStringLiteral("red")},       {5, QStringLiteral("purple")},  {11, QStringLiteral("cyan")},
    {14, QStringLiteral("yellow")},   {15, QStringLiteral("common")},
};

const QString DATE_TIME_FORMAT_SHORT = QStringLiteral("dd-MMM-yy HH:mm:ss");
const QString DATE_TIME_FORMAT = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString DATE_TIME_FORMAT_MS = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
const QString TIME_FORMAT_MS = QStringLiteral("HH:mm:ss.zzz");

const QString SETTINGS_FILE_NAME = QStringLiteral("settings.conf");

const QString SETTINGS_GROUP_HOST = QStringLiteral("host/");
const QString SETTINGS_GROUP_LORA = QStringLiteral("lora/");
const QString SETTINGS_GROUP_ROOT = QStringLiteral("root/");
const QString SETTINGS_GROUP_CONSOLE = QStringLiteral("console/");
const QString SETTINGS_GROUP_SYSLOG = QStringLiteral("syslog/");
const QString SETTINGS_GROUP_EXTERNAL_DB = QStringLiteral("external_db/");
const QString SETTINGS_GROUP_DATABASE = QStringLiteral("database/");
const QString SETTINGS_GROUP_EMAIL = QStringLiteral("email/");

const QString SETTINGS_KEY_IP = QStringLiteral("ip");
const QString SETTINGS_KEY_UDP_PORT = QStringLiteral("udpPort");
const QString SETTINGS_KEY_TCP_PORT = QStringLiteral("tcpPort");
const QString SETTINGS_KEY_WEB_SOCKET_PATH = QStringLiteral("webSocketPath");
const QString SETTINGS_KEY_USE_SSL = QStringLiteral("useSSL");
const QString SETTINGS_KEY_CERT_FILE_NAME = QStringLiteral("certFileName");
const QString SETTINGS_KEY_KEY_FILE_NAME = QStringLiteral("keyFileName");
const QString SETTINGS_KEY_NETWORK_ID = QStringLiteral("networkID");
const QString SETTINGS_KEY_NETWORK_ARBITRARY_ID = QStringLiteral("networkArbitraryID");
const QString SETTINGS_KEY_USE_PNP_GATEWAY = QStringLiteral("usePnPGateway");
const QString SETTINGS_KEY_MAX_STAT_PACKETS = QStringLiteral("maxStatPackets");
const QString SETTINGS_KEY_RESET_FCNT_ENABLE = QStringLiteral("resetFcntEnable");
const QString SETTINGS_KEY_RESET_FCNT_THRESHOLD = QStringLiteral("resetFcntThreshold");
const QString SETTINGS_KEY_ROOT = QStringLiteral("root");
const QString SETTINGS_KEY_ROOT_PASSWORD = QStringLiteral("password");
const QString SETTINGS_KEY_ENCRYPT_ROOT_PASSWORD = QStringLiteral("encryptRootPassword");
const QString SETTINGS_KEY_MAX_MSG_LEVEL = QStringLiteral("maxMsgLevel");
const QString SETTINGS_KEY_MAX_LOG_MSG_LEVEL = QStringLiteral("maxLogMsgLevel");
const QString SETTINGS_KEY_MAX_LOG_FILES_CNT = QStringLiteral("maxLogFilesCnt");
const QString SETTINGS_KEY_SYSLOG_LEVEL = QStringLiteral("level");
const QString SETTINGS_KEY_SYSLOG_FACILITY = QStringLiteral("facility");
const QString SETTINGS_KEY_USE_EXTERNAL_DB = QStringLiteral("useExternalDb");
const QString SETTINGS_KEY_TYPE_EXTERNAL_DB = QStringLiteral("typeExternalDb");
const QString SETTINGS_KEY_NAME_EXTERNAL_DB = QStringLiteral("nameExternalDb");
const QString SETTINGS_KEY_IP_EXTERNAL_DB = QStringLiteral("ipExternalDb");
const QString SETTINGS_KEY_PORT_EXTERNAL_DB = QStringLiteral("portExternalDb");
const QString SETTINGS_KEY_USER_EXTERNAL_DB = QStringLiteral("userExternalDb");
const QString SETTINGS_KEY_PASSWORD_EXTERNAL_DB = QStringLiteral("passwordExternalDb");
const QString SETTINGS_KEY_TASK_OPTIMIZATION_TIME = QStringLiteral("taskOptimizationTime");
const QString SETTINGS_KEY_DEFRAG_PERIOD = QStringLiteral("defragPeriod");
const QString SETTINGS_KEY_EMAIL_TIMEOUT = QStringLiteral("emailTimeout");

const QString TMP_SETTINGS_FILE_NAME = QStringLiteral("tmpsettings.conf");
const QString TMP_SETTINGS_GROUP_COMMON = QStringLiteral("common/");
const QString TMP_SETTINGS_KEY_COUNTER1 = QStringLiteral("counter1");

// Defined in this one unit so the banner text is built after the version it quotes.
const QString APP_VERSION = QStringLiteral("1.9.0rc18.5");
const QString APP_NAME_AND_VERSION = QStringLiteral("IOT Zelo Server ") + APP_VERSION;

const QString LOG_FILE_BASE_NAME = QStringLiteral("history");
const QString LOG_FILE_NUMBER_SEPARATOR = QStringLiteral("_");
const QString LOG_FILE_EXTENSION = QStringLiteral("log");
