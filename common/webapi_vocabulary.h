// WebSocket API vocabulary: JSON keys, server-information and console-push keys, command names,
// rights, status words, error codes, option words and the command lists.
// Read-only after static initialisation; any thread.
#pragma once

#include <QString>
#include <QStringList>

// Request and answer envelope
extern const QString WS_KEY_CMD;
// Only declarations stand here. Without extern a const at namespace scope would have internal
// linkage, so each constant needs extern here and one definition in a .cpp file that sees this
// header. A declaration that lacks its definition still compiles and fails only at link time, once
// something uses it.
extern const QString WS_KEY_KEYWORD;
// The texts behind these names are the contract with clients: a C++ name can be changed within the
// program alone, while a changed text breaks a client that still sends or expects the old one.
extern const QString WS_KEY_SELECT;
// These strings are built at run time, before main, and C++ gives no order between the static
// objects of different .cpp files. A static object elsewhere must therefore not read them while it
// is being constructed.
extern const QString WS_KEY_DEV_EUI_LIST;
extern const QString WS_KEY_APP_EUI_LIST;
// JSON keys are case-sensitive, and a lookup of an absent key simply finds nothing. Going through
// the constant turns a misspelt name into a compile error, where a misspelt literal would pass
// unnoticed.
extern const QString WS_KEY_STATUS;
extern const QString WS_KEY_DEVICES_LIST;

// Login and user records
extern const QString WS_KEY_UUID;
extern const QString WS_KEY_LOGIN;
extern const QString WS_KEY_PASSWORD;
extern const QString WS_KEY_TOKEN;
extern const QString WS_KEY_CONSOLE_ENABLE;
extern const QString WS_KEY_COMMAND_LIST;
extern const QString WS_KEY_DEVICE_ACCESS;
extern const QString WS_KEY_RX_SETTINGS;
extern const QString WS_KEY_UNSOLICITED;
extern const QString WS_KEY_RX_WITH_MAC_COMMANDS;

// User lists
extern const QString WS_KEY_USER_LIST;
extern const QString WS_KEY_ADD_USER_LIST;
extern const QString WS_KEY_DELETE_USER_LIST;
extern const QString WS_KEY_USER_DELETED;

// Devices and stored packets
extern const QString WS_KEY_DEV_EUI;
extern const QString WS_KEY_DEV_NAME;
extern const QString WS_KEY_LAST_DATA_TS;
// LoRaWAN counts the uplinks and the downlinks of a session separately, so neither counter can be
// derived from the other and each has a key.
extern const QString WS_KEY_FCNT_UP;
extern const QString WS_KEY_FCNT_DOWN;
extern const QString WS_KEY_DATE_FROM;
extern const QString WS_KEY_DATE_TO;
extern const QString WS_KEY_BEGIN_INDEX;
extern const QString WS_KEY_LIMIT;
extern const QString WS_KEY_DIRECTION;
extern const QString WS_KEY_TOTAL_NUM;
extern const QString WS_KEY_DATA_WITH_MAC_COMMANDS;
extern const QString WS_KEY_DATA_LIST;
extern const QString WS_KEY_ERR_STRING;
extern const QString WS_KEY_APPEND_STATUS;
extern const QString WS_KEY_TS;
extern const QString WS_KEY_GATEWAY_ID;
extern const QString WS_KEY_ACK;
extern const QString WS_KEY_FCNT;
extern const QString WS_KEY_PORT;
extern const QString WS_KEY_DATA;
extern const QString WS_KEY_MAC_DATA;
extern const QString WS_KEY_FREQ;
extern const QString WS_KEY_DR;
extern const QString WS_KEY_RSSI;
extern const QString WS_KEY_SNR;
extern const QString WS_KEY_TYPE;
extern const QString WS_KEY_PACKET_STATUS;
extern const QString WS_KEY_UPDATE_STATUS;
extern const QString WS_KEY_DELETE_KEYS;
extern const QString WS_KEY_DELETE_STATUS;

// Gateways
extern const QString WS_KEY_GATEWAY_LIST;
// A constant of its own beside WS_KEY_GATEWAY_ID. The similar names promise no equal text, so one
// must not be put in place of the other.
extern const QString WS_KEY_GATEWAY_ITEM_ID;
extern const QString WS_KEY_EXTRA_INFO;
extern const QString WS_KEY_ACTIVE;
extern const QString WS_KEY_LATENCY;
extern const QString WS_KEY_DOWNLINK_CHANNEL;
extern const QString WS_KEY_MAX_POWER;
extern const QString WS_KEY_RX_ONLY;
extern const QString WS_KEY_COMPANION_GATEWAY;
extern const QString WS_KEY_POSITION;
extern const QString WS_KEY_LONGITUDE;
extern const QString WS_KEY_LATITUDE;
extern const QString WS_KEY_ALTITUDE;
extern const QString WS_KEY_GATEWAY_ADD_STATUS;
extern const QString WS_KEY_LAST_ONLINE;

// Device registration and radio settings
extern const QString WS_KEY_ABP;
// With ABP no join takes place: the address and both session keys have to be known to device and
// server beforehand, so all three belong to the registration.
extern const QString WS_KEY_DEV_ADDRESS;
extern const QString WS_KEY_APPS_KEY;
extern const QString WS_KEY_NWKS_KEY;
extern const QString WS_KEY_OTAA;
// With OTAA the identifiers and the root key are set beforehand, and each join yields a new
// address and new session keys. That is why this group has no counterpart to the address and
// session keys of the ABP group.
extern const QString WS_KEY_APP_EUI;
extern const QString WS_KEY_APP_KEY;
extern const QString WS_KEY_LAST_JOIN_TS;
extern const QString WS_KEY_FREQUENCY_PLAN;
// The numbering starts at 4 because the common LoRaWAN plans fix the first three channels as join
// channels. Five more frequencies, for channels 4 to 8, can be handed to a device in the join
// accept.
extern const QString WS_KEY_FREQ4;
extern const QString WS_KEY_FREQ5;
extern const QString WS_KEY_FREQ6;
extern const QString WS_KEY_FREQ7;
extern const QString WS_KEY_FREQ8;
extern const QString WS_KEY_CHANNEL_MASK;
// Sixteen separate constants, as many as a LoRaWAN channel mask has bits. They form no array, so
// code that walks the channels has to list them itself, and their numbers start at 1, not at 0.
extern const QString WS_KEY_CHANNEL1_EN;
extern const QString WS_KEY_CHANNEL2_EN;
extern const QString WS_KEY_CHANNEL3_EN;
extern const QString WS_KEY_CHANNEL4_EN;
extern const QString WS_KEY_CHANNEL5_EN;
extern const QString WS_KEY_CHANNEL6_EN;
extern const QString WS_KEY_CHANNEL7_EN;
extern const QString WS_KEY_CHANNEL8_EN;
extern const QString WS_KEY_CHANNEL9_EN;
extern const QString WS_KEY_CHANNEL10_EN;
extern const QString WS_KEY_CHANNEL11_EN;
extern const QString WS_KEY_CHANNEL12_EN;
extern const QString WS_KEY_CHANNEL13_EN;
extern const QString WS_KEY_CHANNEL14_EN;
extern const QString WS_KEY_CHANNEL15_EN;
extern const QString WS_KEY_CHANNEL16_EN;
extern const QString WS_KEY_CLASS;
extern const QString WS_KEY_RX_WINDOW;
// The two receive delays are tied: in LoRaWAN the second window opens one second after the first,
// so a first delay of 1 s means a second of 2 s. Changing one without the other leaves a pair that
// the device cannot follow.
extern const QString WS_KEY_DELAY_RX1;
extern const QString WS_KEY_DELAY_RX2;
// Join answers have delays of their own because a device waits longer for them than for data, by
// default 5 s and 6 s in the common regional plans.
extern const QString WS_KEY_DELAY_JOIN1;
extern const QString WS_KEY_DELAY_JOIN2;
// Data rate and frequency are named for the second window only: the first window takes both from
// the uplink it follows, while the second listens on fixed values that device and server must
// agree on.
extern const QString WS_KEY_DR_RX2;
extern const QString WS_KEY_FREQ_RX2;
extern const QString WS_KEY_ADR;
extern const QString WS_KEY_PREFER_DR;
extern const QString WS_KEY_PREFER_POWER;
extern const QString WS_KEY_LAST_RSSI;
extern const QString WS_KEY_LAST_SNR;
extern const QString WS_KEY_REACTION_TIME;
// A class A device listens only after its own uplink, so data for it has to wait in a queue. A
// class C device listens almost all the time, which makes queueing a matter of choice there.
extern const QString WS_KEY_USE_DOWNLINK_QUEUE_CLASS_C;
// Separate from WS_KEY_ADR: in LoRaWAN a device says in its uplinks whether it takes part in ADR,
// while the network side decides for itself whether to send adjustments.
extern const QString WS_KEY_SERVER_ADR_ENABLE;
extern const QString WS_KEY_DEVICE_ADD_STATUS;
extern const QString WS_KEY_DATA_STORAGE_PERIOD;
extern const QString WS_KEY_DEVICE_DELETE_STATUS;

// Settings-application report (read and written by no component)
extern const QString WS_KEY_SETTINGS_APPLY_STATUS;
extern const QString WS_KEY_CHANNEL_MASK_APLLIED;
extern const QString WS_KEY_DELAY_RX1_APPLIED;
extern const QString WS_KEY_DR_RX2_APPLIED;
extern const QString WS_KEY_FREQ_RX2_APPLIED;
extern const QString WS_KEY_FREQ4_APPLIED;
extern const QString WS_KEY_FREQ5_APPLIED;
extern const QString WS_KEY_FREQ6_APPLIED;
extern const QString WS_KEY_FREQ7_APPLIED;
extern const QString WS_KEY_FREQ8_APPLIED;

// Downlink queue
extern const QString WS_KEY_ACTION;
extern const QString WS_KEY_TS_LIST;
extern const QString WS_KEY_QUEUE_MANAGE_STATUS;

// Server information
extern const QString SERVER_INFO_KEY_VERSION;
extern const QString SERVER_INFO_KEY_TIME;
extern const QString SERVER_INFO_KEY_UTC;
extern const QString SERVER_INFO_KEY_TIME_ZONE;
extern const QString SERVER_INFO_KEY_TIME_ZONE_UTC_OFFSET;

// Console push
extern const QString CONSOLE_KEY_HEX;
extern const QString CONSOLE_KEY_MESSAGE;
extern const QString CONSOLE_KEY_COLOR;

// E-mail (read and written by no component)
extern const QString EMAIL_KEY_SMTP_SERVER;
extern const QString EMAIL_KEY_ADDRESS;
extern const QString EMAIL_KEY_PORT;
extern const QString EMAIL_KEY_CONNECTION_TYPE;
// This constant and the next two are values, not keys, as the missing KEY in their names shows.
extern const QString EMAIL_CONNECTION_TCP;
extern const QString EMAIL_CONNECTION_SSL;
extern const QString EMAIL_CONNECTION_TLS;
extern const QString EMAIL_KEY_SENDER;
extern const QString EMAIL_KEY_SENDER_NAME;
extern const QString EMAIL_KEY_SENDER_EMAIL;
extern const QString EMAIL_KEY_SENDER_PASSWORD;
extern const QString EMAIL_KEY_RECIPIENTS;
extern const QString EMAIL_KEY_RECIPIENT_NAME;
extern const QString EMAIL_KEY_RECIPIENT_EMAIL;
extern const QString EMAIL_KEY_SUBJECT;
extern const QString EMAIL_KEY_TEXT;
extern const QString EMAIL_KEY_EMAIL_ID;
extern const QString EMAIL_ERR_INVALID_SENDING_TIMEOUT;

// Commands
extern const QString CMD_AUTH_REQ;
// A request and its answer are tied by name alone. Both are plain strings, so code that sends the
// wrong _RESP constant still compiles.
extern const QString CMD_AUTH_RESP;
extern const QString CMD_CLOSE_AUTH_REQ;
extern const QString CMD_CLOSE_AUTH_RESP;
extern const QString CMD_TOKEN_AUTH_REQ;
extern const QString CMD_TOKEN_AUTH_RESP;
extern const QString CMD_PING_REQ;
extern const QString CMD_PING_RESP;
extern const QString CMD_GET_USERS_REQ;
extern const QString CMD_GET_USERS_RESP;
extern const QString CMD_MANAGE_USERS_REQ;
extern const QString CMD_MANAGE_USERS_RESP;
extern const QString CMD_DELETE_USERS_REQ;
extern const QString CMD_DELETE_USERS_RESP;
extern const QString CMD_GET_DEVICE_APPDATA_REQ;
extern const QString CMD_GET_DEVICE_APPDATA_RESP;
extern const QString CMD_GET_DATA_REQ;
extern const QString CMD_GET_DATA_RESP;
extern const QString CMD_SEND_DATA_REQ;
extern const QString CMD_SEND_DATA_RESP;
extern const QString CMD_MANAGE_DEVICE_APPDATA_REQ;
extern const QString CMD_MANAGE_DEVICE_APPDATA_RESP;
extern const QString CMD_DELETE_DEVICE_APPDATA_REQ;
extern const QString CMD_DELETE_DEVICE_APPDATA_RESP;
extern const QString CMD_GET_GATEWAYS_REQ;
extern const QString CMD_GET_GATEWAYS_RESP;
extern const QString CMD_MANAGE_GATEWAYS_REQ;
extern const QString CMD_MANAGE_GATEWAYS_RESP;
extern const QString CMD_DELETE_GATEWAYS_REQ;
extern const QString CMD_DELETE_GATEWAYS_RESP;
extern const QString CMD_GET_DEVICES_REQ;
extern const QString CMD_GET_DEVICES_RESP;
extern const QString CMD_MANAGE_DEVICES_REQ;
extern const QString CMD_MANAGE_DEVICES_RESP;
extern const QString CMD_DELETE_DEVICES_REQ;
extern const QString CMD_DELETE_DEVICES_RESP;
extern const QString CMD_GET_COVERAGE_MAP_REQ;
extern const QString CMD_GET_COVERAGE_MAP_RESP;
extern const QString CMD_GET_DEVICE_DOWNLINK_QUEUE_REQ;
extern const QString CMD_GET_DEVICE_DOWNLINK_QUEUE_RESP;
extern const QString CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_REQ;
extern const QString CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_RESP;
extern const QString CMD_SERVER_INFO_REQ;
extern const QString CMD_SERVER_INFO_RESP;
extern const QString CMD_SEND_EMAIL_REQ;
extern const QString CMD_SEND_EMAIL_RESP;
// From here to the end of the group no constant has a _REQ partner, so the pairing by name that
// holds above cannot be used to find a request for these.
extern const QString CMD_SEND_EMAIL_RESULT_RESP;
extern const QString CMD_ALTER_USER_RESP;
extern const QString CMD_RX;
extern const QString CMD_TX;
extern const QString CMD_CONSOLE;

// Right names
extern const QString RIGHT_GET_USERS;
extern const QString RIGHT_MANAGE_USERS;
extern const QString RIGHT_DELETE_USERS;
extern const QString RIGHT_GET_DEVICE_APPDATA;
extern const QString RIGHT_GET_DATA;
extern const QString RIGHT_SEND_DATA;
extern const QString RIGHT_MANAGE_DEVICE_APPDATA;
extern const QString RIGHT_DELETE_DEVICE_APPDATA;
extern const QString RIGHT_GET_GATEWAYS;
extern const QString RIGHT_MANAGE_GATEWAYS;
extern const QString RIGHT_DELETE_GATEWAYS;
extern const QString RIGHT_GET_DEVICES;
extern const QString RIGHT_MANAGE_DEVICES;
extern const QString RIGHT_DELETE_DEVICES;
extern const QString RIGHT_GET_COVERAGE_MAP;
extern const QString RIGHT_GET_DEVICE_DOWNLINK_QUEUE;
extern const QString RIGHT_MANAGE_DEVICE_DOWNLINK_QUEUE;
extern const QString RIGHT_SERVER_INFO;
extern const QString RIGHT_SEND_EMAIL;
// Follows CMD_TX, which has no _REQ form. CMD_RX and CMD_CONSOLE have no right constant of their
// own in this group.
extern const QString RIGHT_TX;

// Per-item status words and access modes
extern const QString STATUS_ADDED;
extern const QString STATUS_UPDATED;
extern const QString STATUS_NOTHING_TO_UPDATE;
extern const QString STATUS_UPDATE_VIA_MAC_BUFFER;
extern const QString STATUS_SERVER_INTERNAL_ERROR;
extern const QString STATUS_NO_REGISTER_KEYS;
extern const QString STATUS_REPETITION_DEV_ADDR;
// The ABP, OTAA and unqualified forms are three distinct words, so code that tests for existing
// registration data has to compare with each of them.
extern const QString STATUS_ABP_REGINFO_ALREADY_EXIST;
extern const QString STATUS_OTAA_REGINFO_ALREADY_EXIST;
extern const QString STATUS_REGINFO_ALREADY_EXIST;
extern const QString STATUS_EMPTY_DATA_FOR_UPDATE;
extern const QString STATUS_INVALID_DEV_EUI;
extern const QString STATUS_INVALID_ABP_PARAM_LIST;
extern const QString STATUS_INVALID_SESSION_KEY_VALUE;
extern const QString STATUS_INVALID_OTAA_PARAM_LIST;
extern const QString STATUS_INVALID_FREQUENCY_PLAN;
extern const QString STATUS_INVALID_APP_KEY_VALUE;
extern const QString STATUS_INVALID_CHANNEL_MASK_PARAM_LIST;
extern const QString STATUS_INVALID_CLASS;
extern const QString STATUS_UNSUPPORT_CLASS;
extern const QString STATUS_INVALID_RX_WINDOW;
extern const QString STATUS_INVALID_DATA_RATE;
extern const QString STATUS_INVALID_POWER;
extern const QString STATUS_INVALID_DELAY;
extern const QString STATUS_DELETED;
extern const QString STATUS_NOT_FOUND;
// This constant and the next are the access modes of the heading, placed among the status words.
// They describe a user's reach, not the outcome of an operation.
extern const QString DEVICE_ACCESS_FULL;
extern const QString DEVICE_ACCESS_SELECTED;
extern const QString STATUS_NOT_ADDED;
extern const QString STATUS_DATA_ADDED;
extern const QString STATUS_DATA_IGNORED_QUEUE_DO_NOT_USED;
extern const QString STATUS_INVALID_DEV_ADDR_VALUE;
extern const QString STATUS_FREQUENCY_PLAN_IS_ABSENT;

// Error codes (values of "err_string")
extern const QString ERR_INVALID_JSON_MSG;
extern const QString ERR_CMD_NOT_FOUND;
extern const QString ERR_UNKNOWN_CMD;
extern const QString ERR_UNKNOWN_AUTH;
extern const QString ERR_INVALID_TOKEN;
extern const QString ERR_INVALID_LOGIN_OR_PASSWORD;
extern const QString ERR_INVALID_CMD;
extern const QString ERR_EMPTY_INPUT_PARAMETER_LIST;
extern const QString ERR_INACCESSIBLE_COMMAND;
extern const QString ERR_INACCESSIBLE_DEV_EUI;
extern const QString ERR_INVALID_DIRECTION;
// Not interchangeable with STATUS_SERVER_INTERNAL_ERROR: this one is a value of "err_string", the
// other reports on a single item of a list.
extern const QString ERR_SERVER_INTERNAL_ERROR;
extern const QString ERR_INVALID_JSON_FIELD;
extern const QString ERR_DALETE;

// Option words of "keyword"
extern const QString KEYWORD_NO_ATTRIBUTES;
extern const QString KEYWORD_ADD_DATA_INFO;
extern const QString KEYWORD_NO_REGINFO;
extern const QString KEYWORD_NO_COMMAND_AND_DEV_EUI;

// Who answers a command: a block of the user session (webapi/commands/command_table.cpp), the
// connection itself (the logins and "ping_req"), or nobody (accepted, no effect).
enum class EWebCommandRun { SessionBlock, Connection, NoEffect };

// Every command a connection accepts, in the order clients see them, with the right a user needs
// for it; no right for those the connection answers. A new command is a row here and, when a
// session block runs it, its block in webapi/commands/command_table.cpp.
struct SWebCommand
{
    // The struct is an aggregate filled by position, and this member and the next have the same
    // type. A row with the two swapped compiles and pairs the command with the wrong right.
    QString command;
    // Left out of a row, this stays a null QString, which also tests as empty. That is how "no
    // right needed" can be told from a named right.
    QString right;
    // The default lets a row give just command and right, as in {CMD_GET_USERS_REQ,
    // RIGHT_GET_USERS}, and still be run by a session block. The other two kinds have to be
    // written out.
    EWebCommandRun run = EWebCommandRun::SessionBlock;
};
// Within one .cpp file static objects are constructed in the order of their definitions. Constants
// used in the rows must therefore be defined above this table, and lists taken from it below;
// otherwise they would be read before they exist.
extern const QList<SWebCommand> WEB_COMMANDS;

// Command lists, each in a fixed order; WEB_COMMAND_LIST and USER_COMMAND_LIST are taken from WEB_COMMANDS.
extern const QStringList WEB_COMMAND_LIST;
// Not among the lists taken from WEB_COMMANDS, so a new row there does not by itself show up here.
extern const QStringList WEB_AUTH_COMMAND_LIST;
extern const QStringList USER_COMMAND_LIST;
