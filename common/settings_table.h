// The settings table: every key of "settings.conf" and "tmpsettings.conf" with its type,
// default, the moment it is read and its meaning. Code reads a key only through its entry
// (CSettings::value / CTmpSettings::value). Constant data; any thread.
#pragma once

#include "common/console_message.h"

#include <QString>
#include <QVariant>

namespace SETTINGS {

// Only entries built by hand can name Kept, because the two builder functions below fix Settings.
enum class EFile { Settings, Kept };  // "settings.conf" (operator's) / "tmpsettings.conf" (server's)
// Decides which default field of an entry counts: Text uses the text pointer, Int and UInt share
// the one number field.
enum class EType { Text, Int, UInt };
// When the server reads the key, i.e. when a change of it takes effect.
enum class ERead {
    AtStart,        // once while the server starts: a change needs a restart
    PerSession,     // when a device session or a user session is made
    PerUse,         // every time the value is used
    PerConnection,  // whenever a database connection opens (open ones keep the old value)
    Every60s,       // at start, then every 60 s
};

// A plain aggregate, so an entry can be a compile-time constant with no start-up order to mind. It
// is filled by position in number(), text() and KEPT_DEFRAG_COUNTDOWN; reordering the fields means
// changing those three places too. The pointers are not owned: the table passes string literals,
// which live as long as the program.
struct SEntry
{
    const char *key;  // "group/name"
    EFile file;
    EType type;
    // A long long covers the whole range of both int and uint, so one field serves Int and UInt.
    // In a Text entry it is 0 and has no meaning.
    long long number;  // default of a number
    // Null in number entries, so look at the type before using it.
    const char *text;  // default of a text
    ERead read;
    const char *meaning;

    // Reads the key as Latin-1 and makes a new QString on each call.
    QString name() const { return QLatin1String(key); }
    // The QVariant holds an int, a uint or a QString according to the entry's type, so a caller
    // gets the default in the type the table declares.
    QVariant defaultValue() const;
    // The default as the README writes it: the number, the text, or "(empty)".
    QString defaultText() const;
};

// Takes Int or UInt. With EType::Text the default would be looked up in the null text pointer and
// the number lost.
constexpr SEntry number(const char *key, EType type, long long value, ERead read, const char *meaning)
{
    // The file is fixed to Settings; an entry of the other file has to be written out as an
    // aggregate, as KEPT_DEFRAG_COUNTDOWN is.
    return {key, EFile::Settings, type, value, nullptr, read, meaning};
}
// Needs no type argument, since a text entry has just one possible type.
constexpr SEntry text(const char *key, const char *value, ERead read, const char *meaning)
{
    return {key, EFile::Settings, EType::Text, 0, value, read, meaning};
}

using T = EType;
using R = ERead;

// host/
inline constexpr SEntry HOST_IP = text("host/ip", "555", R::PerUse,
    "local address of the gateway link's UDP socket; 555 or empty: not set (read at each bind of the socket)");
inline constexpr SEntry HOST_UDP_PORT = number("host/udpPort", T::Int, 555, R::AtStart,
    "UDP port of the gateway link");
// This port is TCP and the gateway link's is UDP, so the two may have the same number without a
// clash.
inline constexpr SEntry HOST_TCP_PORT = number("host/tcpPort", T::Int, 555, R::AtStart,
    "WebSocket port of the user API");
inline constexpr SEntry HOST_WEB_SOCKET_PATH = text("host/webSocketPath", "", R::AtStart,
    "the one accepted WebSocket path");
inline constexpr SEntry HOST_USE_SSL = number("host/useSSL", T::Int, 0, R::AtStart, "non-zero: TLS 1.3 only");
inline constexpr SEntry HOST_CERT_FILE_NAME = text("host/certFileName", "", R::AtStart,
    "PEM certificate of the user API");
inline constexpr SEntry HOST_KEY_FILE_NAME = text("host/keyFileName", "", R::AtStart,
    "PEM RSA key of the user API");
// 60000 ms is one minute.
inline constexpr SEntry HOST_WEB_SOCKET_PING_INTERVAL_MS = number("host/webSocketPingIntervalMs", T::Int, 60000,
    R::AtStart, "keepalive tick of a WebSocket connection (only a positive value counts)");
inline constexpr SEntry HOST_SESSION_KEEP_MS = number("host/sessionKeepMs", T::Int, 60000, R::AtStart,
    "how long a session keeps its token after its last connection closed (only a positive value counts)");
// Zero is a real choice here and switches the delay off, unlike the two intervals above, where
// only a positive value counts.
inline constexpr SEntry HOST_LOGIN_DELAY_MAX_MS = number("host/loginDelayMaxMs", T::Int, 4000, R::AtStart,
    "longest delay after failed logins (0: none; a negative value counts as not set)");

// lora/
inline constexpr SEntry LORA_USE_PNP_GATEWAY = number("lora/usePnPGateway", T::Int, 0, R::AtStart,
    "non-zero: unknown gateways are registered at their first datagram");
// 500 ms allows at most two registrations a second, which bounds how fast unknown gateways can
// fill the table of gateways.
inline constexpr SEntry LORA_PNP_GATEWAY_INTERVAL_MS = number("lora/pnpGatewayIntervalMs", T::Int, 500, R::AtStart,
    "least time between two plug-and-play registrations (negative counts as 0)");
// The comparison is strict: with 1000, a gateway is still added while 999 are registered and none
// once there are 1000. With 0, or a negative value, none is added.
inline constexpr SEntry LORA_PNP_GATEWAY_LIMIT = number("lora/pnpGatewayLimit", T::Int, 1000, R::AtStart,
    "plug-and-play registers a new gateway only while fewer gateways are registered (negative counts as 0)");
inline constexpr SEntry LORA_UNKNOWN_GATEWAY_MEMORY_MS = number("lora/unknownGatewayMemoryMs", T::Int, 5000,
    R::AtStart, "how long a gateway found unknown is refused from memory (negative counts as 0)");
// The floor of 1 keeps the period from being zero.
inline constexpr SEntry LORA_UNKNOWN_GATEWAY_REPORT_MS = number("lora/unknownGatewayReportMs", T::Int, 10000,
    R::AtStart, "period of the line totalling refused datagrams (at least 1)");
// Only the low 7 bits matter, so 129 acts like 1. In a 32-bit device address these are the top
// bits: network 1 gives addresses from 0x02000000 to 0x03FFFFFF.
inline constexpr SEntry LORA_NETWORK_ID = number("lora/networkID", T::UInt, 1, R::AtStart,
    "network identifier: low 7 bits in join accepts and the top 7 bits of the addresses given at join");
// Seventeen bits hold 0 to 131071, so the default fits without loss; together with the 7 bits of
// lora/networkID they make up the 24-bit NetID.
inline constexpr SEntry LORA_NETWORK_ARBITRARY_ID = number("lora/networkArbitraryID", T::UInt, 124365,
    R::PerSession, "the other 17 bits of the NetID in join accepts (masked; 0 counts as the default)");
// The test is for greater than 0, not non-zero, so a negative value leaves this off just as the
// default does.
inline constexpr SEntry LORA_RESET_FCNT_ENABLE = number("lora/resetFcntEnable", T::Int, 0, R::PerUse,
    "greater than 0: an ABP device restarting its uplink counter restarts the downlink counter");
// The default 0 lies below the clamp and therefore works as 3.
inline constexpr SEntry LORA_RESET_FCNT_THRESHOLD = number("lora/resetFcntThreshold", T::UInt, 0, R::PerUse,
    "counter difference above which the downlink counter follows the uplink counter (clamped to 3..50000)");
inline constexpr SEntry LORA_MAX_STAT_PACKETS = number("lora/maxStatPackets", T::Int, 100, R::AtStart,
    "read and kept; changes nothing");

// root/
inline constexpr SEntry ROOT_LOGIN = text("root/root", "root", R::PerSession, "login of the built-in root user");
// Whether this is read as the password or as its digest depends on root/encryptRootPassword, so
// change the two keys together.
inline constexpr SEntry ROOT_PASSWORD = text("root/password", "846", R::PerSession,
    "its password or MD5 digest (also read at start for the built-in password warning)");
// A flag stored as Text: its default comes back as a QString, not as an int like that of
// host/useSSL.
inline constexpr SEntry ROOT_ENCRYPT_PASSWORD = text("root/encryptRootPassword", "0", R::PerSession,
    "1: root/password holds the MD5 digest");

// console/
inline constexpr SEntry CONSOLE_MAX_MSG_LEVEL = number("console/maxMsgLevel", T::UInt, CONS::LogLevelInfo,
    R::Every60s, "lines with a greater level are not shown, logged or sent");
// A line must pass console/maxMsgLevel first, so the lower of the two limits decides what reaches
// the file: with 2 there and 4 here, a line of level 3 is not logged.
inline constexpr SEntry CONSOLE_MAX_LOG_MSG_LEVEL = number("console/maxLogMsgLevel", T::UInt, CONS::LogLevelInfo,
    R::Every60s, "shown lines with a greater level do not go to the log file");
// The default 2 is also the smallest number of files that can be kept, as 1 is raised to it.
inline constexpr SEntry CONSOLE_MAX_LOG_FILES_CNT = number("console/maxLogFilesCnt", T::Int, 2, R::PerUse,
    "numbered log files kept (1 counts as 2; outside 2..1000 keeps all); read at start and at each new file");

// external_db/: each connection reads them when it opens; the facade fixes its pools at start.
inline constexpr SEntry EXTERNAL_DB_USE = number("external_db/useExternalDb", T::Int, 0, R::PerConnection,
    "non-zero: the external database instead of server.db");
inline constexpr SEntry EXTERNAL_DB_TYPE = text("external_db/typeExternalDb", "", R::PerConnection,
    "MYSQL, POSTGRESQL or SQLITE");
inline constexpr SEntry EXTERNAL_DB_NAME = text("external_db/nameExternalDb", "", R::PerConnection, "database name");
inline constexpr SEntry EXTERNAL_DB_IP = text("external_db/ipExternalDb", "", R::PerConnection, "database server host");
// The default 0 is refused for the two server databases, so switching to one of them needs this
// key to be set.
inline constexpr SEntry EXTERNAL_DB_PORT = number("external_db/portExternalDb", T::UInt, 0, R::PerConnection,
    "database server port; required for MYSQL and POSTGRESQL, 0 and numbers outside 1..65535 are refused; not used for SQLITE");
inline constexpr SEntry EXTERNAL_DB_USER = text("external_db/userExternalDb", "", R::PerConnection, "user name");
inline constexpr SEntry EXTERNAL_DB_PASSWORD = text("external_db/passwordExternalDb", "", R::PerConnection, "password");

// database/
inline constexpr SEntry DATABASE_TASK_OPTIMIZATION_TIME = text("database/taskOptimizationTime", "00:00:10",
    R::PerUse, "daily maintenance time hh:mm:ss; read when the next run is scheduled (at start, after each run)");
// An out-of-range value, 0 included, stops the whole daily maintenance and not just the
// defragmentation.
inline constexpr SEntry DATABASE_DEFRAG_PERIOD = number("database/defragPeriod", T::UInt, 30, R::PerUse,
    "days between defragmentations; outside 1..365 no maintenance runs at all");
inline constexpr SEntry DATABASE_OUTAGE_WRITE_BUDGET_MIB = number("database/outageWriteBudgetMiB", T::Int, 64,
    R::AtStart, "memory for the writes that wait while the database takes none (0, negative or text: the default)");
inline constexpr SEntry DATABASE_WRITE_JOURNAL_MIB = number("database/writeJournalMiB", T::Int, 256, R::AtStart,
    "most disk the journal of the writes that wait (writes.journal in the working directory) may take (0, negative or text: the default)");

// tmpsettings.conf, kept by the server
inline constexpr SEntry KEPT_DEFRAG_COUNTDOWN = {"common/counter1", EFile::Kept, T::UInt, 0, nullptr, R::PerUse,
    "daily runs left until the next defragmentation (0: not started)"};

// Filled by hand: a new entry has to be added here as well, or code that walks this list will not
// see it. It holds pointers to the entries themselves; as inline variables they have one address
// in the whole program.
inline constexpr const SEntry *ALL[] = {
    &HOST_IP, &HOST_UDP_PORT, &HOST_TCP_PORT, &HOST_WEB_SOCKET_PATH, &HOST_USE_SSL, &HOST_CERT_FILE_NAME,
    &HOST_KEY_FILE_NAME, &HOST_WEB_SOCKET_PING_INTERVAL_MS, &HOST_SESSION_KEEP_MS, &HOST_LOGIN_DELAY_MAX_MS,
    &LORA_USE_PNP_GATEWAY, &LORA_PNP_GATEWAY_INTERVAL_MS, &LORA_PNP_GATEWAY_LIMIT, &LORA_UNKNOWN_GATEWAY_MEMORY_MS,
    &LORA_UNKNOWN_GATEWAY_REPORT_MS, &LORA_NETWORK_ID, &LORA_NETWORK_ARBITRARY_ID, &LORA_RESET_FCNT_ENABLE,
    &LORA_RESET_FCNT_THRESHOLD, &LORA_MAX_STAT_PACKETS,
    &ROOT_LOGIN, &ROOT_PASSWORD, &ROOT_ENCRYPT_PASSWORD,
    &CONSOLE_MAX_MSG_LEVEL, &CONSOLE_MAX_LOG_MSG_LEVEL, &CONSOLE_MAX_LOG_FILES_CNT,
    &EXTERNAL_DB_USE, &EXTERNAL_DB_TYPE, &EXTERNAL_DB_NAME, &EXTERNAL_DB_IP, &EXTERNAL_DB_PORT, &EXTERNAL_DB_USER,
    &EXTERNAL_DB_PASSWORD,
    &DATABASE_TASK_OPTIMIZATION_TIME, &DATABASE_DEFRAG_PERIOD, &DATABASE_OUTAGE_WRITE_BUDGET_MIB, &DATABASE_WRITE_JOURNAL_MIB,
    &KEPT_DEFRAG_COUNTDOWN,
};

// The words of the README's "read" column.
QString readText(ERead read);

}  // namespace SETTINGS
