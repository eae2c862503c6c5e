/*
 * Defines the words of the WebSocket API, namely the JSON member names, command names, rights,
 * status words and error codes, and builds the command lists from them. WEB_COMMANDS pairs a
 * request with the right it needs and the way it is run; webCommandTexts() then takes either the
 * commands or the rights out of that table. Static objects in one unit are initialised from top to
 * bottom, so the order texts, table, lists must stay as it is. The texts are what goes over the
 * wire: changing one changes the protocol, while renaming a constant does not.
 */
#include "common/webapi_vocabulary.h"

// Request and answer envelope
const QString WS_KEY_CMD = QStringLiteral("cmd");
// Carries option words; those known here are the KEYWORD_ texts near the end.
const QString WS_KEY_KEYWORD = QStringLiteral("keyword");
const QString WS_KEY_SELECT = QStringLiteral("select");
// Spelling styles are mixed across the API, even within one word as here. JSON names are
// case-sensitive, so take the constant and do not retype the text.
const QString WS_KEY_DEV_EUI_LIST = QStringLiteral("devEui_list");
const QString WS_KEY_APP_EUI_LIST = QStringLiteral("appEui_list");
const QString WS_KEY_STATUS = QStringLiteral("status");
// Plural "devices", whereas the lists of gateways and users use the singular, so one name cannot
// be worked out from another.
const QString WS_KEY_DEVICES_LIST = QStringLiteral("devices_list");

// Login and user records
const QString WS_KEY_UUID = QStringLiteral("uuid");
const QString WS_KEY_LOGIN = QStringLiteral("login");
const QString WS_KEY_PASSWORD = QStringLiteral("password");
const QString WS_KEY_TOKEN = QStringLiteral("token");
// Written in camel case although its neighbours in the user record use underscores.
const QString WS_KEY_CONSOLE_ENABLE = QStringLiteral("consoleEnable");
const QString WS_KEY_COMMAND_LIST = QStringLiteral("command_list");
const QString WS_KEY_DEVICE_ACCESS = QStringLiteral("device_access");
const QString WS_KEY_RX_SETTINGS = QStringLiteral("rx_settings");
const QString WS_KEY_UNSOLICITED = QStringLiteral("unsolicited");
// The same text as WS_KEY_DATA_WITH_MAC_COMMANDS. The two constants are independent, so changing
// one leaves the other part of the API as it was.
const QString WS_KEY_RX_WITH_MAC_COMMANDS = QStringLiteral("withMacCommands");

// User lists
const QString WS_KEY_USER_LIST = QStringLiteral("user_list");
// Separate from user_list: the three list names differ only by their prefix, so they can be told
// apart even in one object.
const QString WS_KEY_ADD_USER_LIST = QStringLiteral("add_user_list");
const QString WS_KEY_DELETE_USER_LIST = QStringLiteral("delete_user_list");
// The same text as STATUS_DELETED, but a member name here and a value there.
const QString WS_KEY_USER_DELETED = QStringLiteral("deleted");

// Devices and stored packets
const QString WS_KEY_DEV_EUI = QStringLiteral("devEui");
const QString WS_KEY_DEV_NAME = QStringLiteral("devName");
const QString WS_KEY_LAST_DATA_TS = QStringLiteral("last_data_ts");
// The up and down counters have their own names here, in contrast to the single "fcnt" further
// down.
const QString WS_KEY_FCNT_UP = QStringLiteral("fcnt_up");
const QString WS_KEY_FCNT_DOWN = QStringLiteral("fcnt_down");
const QString WS_KEY_DATE_FROM = QStringLiteral("date_from");
const QString WS_KEY_DATE_TO = QStringLiteral("date_to");
// Together with "limit" this names a page of a longer result, while "totalNum" is the name for a
// count.
const QString WS_KEY_BEGIN_INDEX = QStringLiteral("begin_index");
const QString WS_KEY_LIMIT = QStringLiteral("limit");
const QString WS_KEY_DIRECTION = QStringLiteral("direction");
const QString WS_KEY_TOTAL_NUM = QStringLiteral("totalNum");
// Second constant for the text of WS_KEY_RX_WITH_MAC_COMMANDS; see there before changing it.
const QString WS_KEY_DATA_WITH_MAC_COMMANDS = QStringLiteral("withMacCommands");
const QString WS_KEY_DATA_LIST = QStringLiteral("data_list");
// Its values are the ERR_ codes below, which are distinct from the per-item STATUS_ words.
const QString WS_KEY_ERR_STRING = QStringLiteral("err_string");
// One of several result names, next to "update_status" and "delete_status": adding, updating and
// deleting have a name of their own, so code handling one must not look for another.
const QString WS_KEY_APPEND_STATUS = QStringLiteral("append_status");
const QString WS_KEY_TS = QStringLiteral("ts");
// Shares its text with WS_KEY_GATEWAY_ITEM_ID in the gateway section; a change of the wire name
// has to be made in both.
const QString WS_KEY_GATEWAY_ID = QStringLiteral("gatewayId");
const QString WS_KEY_ACK = QStringLiteral("ack");
const QString WS_KEY_FCNT = QStringLiteral("fcnt");
// EMAIL_KEY_PORT has the same text, so the meaning of "port" depends on the message it stands in.
const QString WS_KEY_PORT = QStringLiteral("port");
const QString WS_KEY_DATA = QStringLiteral("data");
// A separate member from "data", so MAC content need not be mixed with the application payload.
const QString WS_KEY_MAC_DATA = QStringLiteral("macData");
const QString WS_KEY_FREQ = QStringLiteral("freq");
const QString WS_KEY_DR = QStringLiteral("dr");
const QString WS_KEY_RSSI = QStringLiteral("rssi");
const QString WS_KEY_SNR = QStringLiteral("snr");
const QString WS_KEY_TYPE = QStringLiteral("type");
// Camel case, unlike the other status members of this section.
const QString WS_KEY_PACKET_STATUS = QStringLiteral("packetStatus");
const QString WS_KEY_UPDATE_STATUS = QStringLiteral("update_status");
const QString WS_KEY_DELETE_KEYS = QStringLiteral("delete_keys");
const QString WS_KEY_DELETE_STATUS = QStringLiteral("delete_status");

// Gateways
const QString WS_KEY_GATEWAY_LIST = QStringLiteral("gateway_list");
// Repeats the text of WS_KEY_GATEWAY_ID for use in gateway records.
const QString WS_KEY_GATEWAY_ITEM_ID = QStringLiteral("gatewayId");
const QString WS_KEY_EXTRA_INFO = QStringLiteral("extraInfo");
const QString WS_KEY_ACTIVE = QStringLiteral("active");
const QString WS_KEY_LATENCY = QStringLiteral("latency");
const QString WS_KEY_DOWNLINK_CHANNEL = QStringLiteral("downlinkChannel");
const QString WS_KEY_MAX_POWER = QStringLiteral("maxPower");
const QString WS_KEY_RX_ONLY = QStringLiteral("rxOnly");
const QString WS_KEY_COMPANION_GATEWAY = QStringLiteral("companionGateway");
// Longitude, latitude and altitude follow as names of their own.
const QString WS_KEY_POSITION = QStringLiteral("position");
const QString WS_KEY_LONGITUDE = QStringLiteral("longitude");
const QString WS_KEY_LATITUDE = QStringLiteral("latitude");
const QString WS_KEY_ALTITUDE = QStringLiteral("altitude");
// Names the gateway before the action, as the device results do; the stored-packet results carry
// no such prefix.
const QString WS_KEY_GATEWAY_ADD_STATUS = QStringLiteral("gateway_add_status");
// Distinct from "active": one names a state, the other a last time.
const QString WS_KEY_LAST_ONLINE = QStringLiteral("lastOnline");

// Device registration and radio settings
const QString WS_KEY_ABP = QStringLiteral("ABP");
// Spelled out in full here, while the status words about it, such as "repetitionDevAddr", use the
// short form.
const QString WS_KEY_DEV_ADDRESS = QStringLiteral("devAddress");
// One letter apart from "appKey" below, yet a different key: in LoRaWAN this is the application
// session key, which an ABP device is given directly. Mixing up the two constants compiles without
// complaint.
const QString WS_KEY_APPS_KEY = QStringLiteral("appsKey");
// The network session key, the partner of "appsKey"; an ABP device needs both, together with its
// address.
const QString WS_KEY_NWKS_KEY = QStringLiteral("nwksKey");
// The other way to activate a device: its session keys are not entered but derived at each join
// from the application key.
const QString WS_KEY_OTAA = QStringLiteral("OTAA");
const QString WS_KEY_APP_EUI = QStringLiteral("appEui");
// The long-lived root key of an OTAA device, not a session key.
const QString WS_KEY_APP_KEY = QStringLiteral("appKey");
const QString WS_KEY_LAST_JOIN_TS = QStringLiteral("last_join_ts");
const QString WS_KEY_FREQUENCY_PLAN = QStringLiteral("frequencyPlan");
// Numbering starts at 4 and ends at 8. Five is also the number of extra frequencies a LoRaWAN join
// accept can carry in plans such as EU868, where the first three channels are fixed.
const QString WS_KEY_FREQ4 = QStringLiteral("freq4");
const QString WS_KEY_FREQ5 = QStringLiteral("freq5");
const QString WS_KEY_FREQ6 = QStringLiteral("freq6");
const QString WS_KEY_FREQ7 = QStringLiteral("freq7");
const QString WS_KEY_FREQ8 = QStringLiteral("freq8");
const QString WS_KEY_CHANNEL_MASK = QStringLiteral("channelMask");
// Channels are numbered from 1 to 16 in these names, whereas LoRaWAN counts channels from 0; keep
// this in mind when turning the flags into mask bits. Sixteen flags match the width of one LoRaWAN
// channel mask.
const QString WS_KEY_CHANNEL1_EN = QStringLiteral("channel1En");
const QString WS_KEY_CHANNEL2_EN = QStringLiteral("channel2En");
const QString WS_KEY_CHANNEL3_EN = QStringLiteral("channel3En");
const QString WS_KEY_CHANNEL4_EN = QStringLiteral("channel4En");
const QString WS_KEY_CHANNEL5_EN = QStringLiteral("channel5En");
const QString WS_KEY_CHANNEL6_EN = QStringLiteral("channel6En");
const QString WS_KEY_CHANNEL7_EN = QStringLiteral("channel7En");
const QString WS_KEY_CHANNEL8_EN = QStringLiteral("channel8En");
const QString WS_KEY_CHANNEL9_EN = QStringLiteral("channel9En");
const QString WS_KEY_CHANNEL10_EN = QStringLiteral("channel10En");
const QString WS_KEY_CHANNEL11_EN = QStringLiteral("channel11En");
const QString WS_KEY_CHANNEL12_EN = QStringLiteral("channel12En");
const QString WS_KEY_CHANNEL13_EN = QStringLiteral("channel13En");
const QString WS_KEY_CHANNEL14_EN = QStringLiteral("channel14En");
const QString WS_KEY_CHANNEL15_EN = QStringLiteral("channel15En");
const QString WS_KEY_CHANNEL16_EN = QStringLiteral("channel16En");
const QString WS_KEY_CLASS = QStringLiteral("class");
const QString WS_KEY_RX_WINDOW = QStringLiteral("rxWindow");
// LoRaWAN opens two receive windows after an uplink, hence the pairs of names; the first window's
// delay and the second's are separate members.
const QString WS_KEY_DELAY_RX1 = QStringLiteral("delayRx1");
const QString WS_KEY_DELAY_RX2 = QStringLiteral("delayRx2");
// Join accepts have their own pair of delays, because LoRaWAN opens the windows later after a join
// request than after a data uplink.
const QString WS_KEY_DELAY_JOIN1 = QStringLiteral("delayJoin1");
const QString WS_KEY_DELAY_JOIN2 = QStringLiteral("delayJoin2");
// Data rate and frequency are named for the second window only; in LoRaWAN the first window takes
// its values from the uplink it answers.
const QString WS_KEY_DR_RX2 = QStringLiteral("drRx2");
const QString WS_KEY_FREQ_RX2 = QStringLiteral("freqRx2");
// Not the same switch as "serverAdrEnable" below: adaptive data rate involves both the device and
// the server, and the two have separate names.
const QString WS_KEY_ADR = QStringLiteral("adr");
const QString WS_KEY_PREFER_DR = QStringLiteral("preferDr");
const QString WS_KEY_PREFER_POWER = QStringLiteral("preferPower");
// The "last" prefix keeps the device's most recent value apart from the plain "rssi" of a single
// packet.
const QString WS_KEY_LAST_RSSI = QStringLiteral("lastRssi");
const QString WS_KEY_LAST_SNR = QStringLiteral("lastSnr");
const QString WS_KEY_REACTION_TIME = QStringLiteral("reactionTime");
const QString WS_KEY_USE_DOWNLINK_QUEUE_CLASS_C = QStringLiteral("useDownlinkQueueClassC");
const QString WS_KEY_SERVER_ADR_ENABLE = QStringLiteral("serverAdrEnable");
const QString WS_KEY_DEVICE_ADD_STATUS = QStringLiteral("device_add_status");
const QString WS_KEY_DATA_STORAGE_PERIOD = QStringLiteral("dataStoragePeriod");
// Has the "device" prefix, so it cannot be confused with "delete_status" of the stored-packet
// commands.
const QString WS_KEY_DEVICE_DELETE_STATUS = QStringLiteral("device_delete_status");

// Settings-application report (read and written by no component)
const QString WS_KEY_SETTINGS_APPLY_STATUS = QStringLiteral("settingsApplyStatus");
const QString WS_KEY_CHANNEL_MASK_APLLIED = QStringLiteral("channelMaskApllied");
// This text and those after it are the setting's own member name with "Applied" added: "delayRx1"
// gives "delayRx1Applied".
const QString WS_KEY_DELAY_RX1_APPLIED = QStringLiteral("delayRx1Applied");
const QString WS_KEY_DR_RX2_APPLIED = QStringLiteral("drRx2Applied");
const QString WS_KEY_FREQ_RX2_APPLIED = QStringLiteral("freqRx2Applied");
const QString WS_KEY_FREQ4_APPLIED = QStringLiteral("freq4Applied");
const QString WS_KEY_FREQ5_APPLIED = QStringLiteral("freq5Applied");
const QString WS_KEY_FREQ6_APPLIED = QStringLiteral("freq6Applied");
const QString WS_KEY_FREQ7_APPLIED = QStringLiteral("freq7Applied");
const QString WS_KEY_FREQ8_APPLIED = QStringLiteral("freq8Applied");

// Downlink queue
const QString WS_KEY_ACTION = QStringLiteral("action");
// The plural companion of "ts", for naming several entries by their timestamps.
const QString WS_KEY_TS_LIST = QStringLiteral("ts_list");
const QString WS_KEY_QUEUE_MANAGE_STATUS = QStringLiteral("queue_manage_status");

// Server information
const QString SERVER_INFO_KEY_VERSION = QStringLiteral("version");
const QString SERVER_INFO_KEY_TIME = QStringLiteral("time");
// Stands beside "time" as a separate member, so a reader must pick the right one of the two.
const QString SERVER_INFO_KEY_UTC = QStringLiteral("utc");
const QString SERVER_INFO_KEY_TIME_ZONE = QStringLiteral("time_zone");
// Extends the text of "time_zone", so a match by prefix would take one for the other; compare
// whole names.
const QString SERVER_INFO_KEY_TIME_ZONE_UTC_OFFSET = QStringLiteral("time_zone_utc_offset");

// Console push
const QString CONSOLE_KEY_HEX = QStringLiteral("hex");
const QString CONSOLE_KEY_MESSAGE = QStringLiteral("message");
const QString CONSOLE_KEY_COLOR = QStringLiteral("color");

// E-mail (read and written by no component)
const QString EMAIL_KEY_SMTP_SERVER = QStringLiteral("smtp_server");
const QString EMAIL_KEY_ADDRESS = QStringLiteral("address");
const QString EMAIL_KEY_PORT = QStringLiteral("port");
const QString EMAIL_KEY_CONNECTION_TYPE = QStringLiteral("connection_type");
// This and the next two are values for "connection_type", not member names, and are written in
// capitals.
const QString EMAIL_CONNECTION_TCP = QStringLiteral("TCP");
const QString EMAIL_CONNECTION_SSL = QStringLiteral("SSL");
const QString EMAIL_CONNECTION_TLS = QStringLiteral("TLS");
const QString EMAIL_KEY_SENDER = QStringLiteral("sender");
// The same text as EMAIL_KEY_RECIPIENT_NAME. A JSON object cannot usefully hold one name twice, so
// sender and recipient need separate objects; this also goes for "email".
const QString EMAIL_KEY_SENDER_NAME = QStringLiteral("name");
const QString EMAIL_KEY_SENDER_EMAIL = QStringLiteral("email");
// Equal to WS_KEY_PASSWORD, though this one belongs to the mail account and not to an API user.
const QString EMAIL_KEY_SENDER_PASSWORD = QStringLiteral("password");
const QString EMAIL_KEY_RECIPIENTS = QStringLiteral("recipients");
const QString EMAIL_KEY_RECIPIENT_NAME = QStringLiteral("name");
const QString EMAIL_KEY_RECIPIENT_EMAIL = QStringLiteral("email");
const QString EMAIL_KEY_SUBJECT = QStringLiteral("subject");
const QString EMAIL_KEY_TEXT = QStringLiteral("text");
const QString EMAIL_KEY_EMAIL_ID = QStringLiteral("email_id");
// A value rather than a member name, and the one error text kept outside the ERR_ group.
const QString EMAIL_ERR_INVALID_SENDING_TIMEOUT = QStringLiteral("invalid_email_sending_timeout");

// Commands
const QString CMD_AUTH_REQ = QStringLiteral("auth_req");
// Requests end in "_req" and answers in "_resp". Only the request goes into WEB_COMMANDS, so an
// answer name sent as a command is not found in the lists built from it.
const QString CMD_AUTH_RESP = QStringLiteral("auth_resp");
// Contains "auth_req" as its ending, as "token_auth_req" does, so commands must be compared as
// whole texts.
const QString CMD_CLOSE_AUTH_REQ = QStringLiteral("close_auth_req");
const QString CMD_CLOSE_AUTH_RESP = QStringLiteral("close_auth_resp");
const QString CMD_TOKEN_AUTH_REQ = QStringLiteral("token_auth_req");
const QString CMD_TOKEN_AUTH_RESP = QStringLiteral("token_auth_resp");
// Needs no right in WEB_COMMANDS, like the three login commands, but is left out of
// WEB_AUTH_COMMAND_LIST.
const QString CMD_PING_REQ = QStringLiteral("ping_req");
const QString CMD_PING_RESP = QStringLiteral("ping_resp");
const QString CMD_GET_USERS_REQ = QStringLiteral("get_users_req");
const QString CMD_GET_USERS_RESP = QStringLiteral("get_users_resp");
const QString CMD_MANAGE_USERS_REQ = QStringLiteral("manage_users_req");
const QString CMD_MANAGE_USERS_RESP = QStringLiteral("manage_users_resp");
const QString CMD_DELETE_USERS_REQ = QStringLiteral("delete_users_req");
const QString CMD_DELETE_USERS_RESP = QStringLiteral("delete_users_resp");
// The "device_appdata" family and the "devices" family further down are separate commands with
// separate rights: having "get_devices" does not bring "get_device_appdata" with it.
const QString CMD_GET_DEVICE_APPDATA_REQ = QStringLiteral("get_device_appdata_req");
const QString CMD_GET_DEVICE_APPDATA_RESP = QStringLiteral("get_device_appdata_resp");
const QString CMD_GET_DATA_REQ = QStringLiteral("get_data_req");
const QString CMD_GET_DATA_RESP = QStringLiteral("get_data_resp");
const QString CMD_SEND_DATA_REQ = QStringLiteral("send_data_req");
const QString CMD_SEND_DATA_RESP = QStringLiteral("send_data_resp");
const QString CMD_MANAGE_DEVICE_APPDATA_REQ = QStringLiteral("manage_device_appdata_req");
const QString CMD_MANAGE_DEVICE_APPDATA_RESP = QStringLiteral("manage_device_appdata_resp");
const QString CMD_DELETE_DEVICE_APPDATA_REQ = QStringLiteral("delete_device_appdata_req");
const QString CMD_DELETE_DEVICE_APPDATA_RESP = QStringLiteral("delete_device_appdata_resp");
const QString CMD_GET_GATEWAYS_REQ = QStringLiteral("get_gateways_req");
const QString CMD_GET_GATEWAYS_RESP = QStringLiteral("get_gateways_resp");
const QString CMD_MANAGE_GATEWAYS_REQ = QStringLiteral("manage_gateways_req");
const QString CMD_MANAGE_GATEWAYS_RESP = QStringLiteral("manage_gateways_resp");
const QString CMD_DELETE_GATEWAYS_REQ = QStringLiteral("delete_gateways_req");
const QString CMD_DELETE_GATEWAYS_RESP = QStringLiteral("delete_gateways_resp");
const QString CMD_GET_DEVICES_REQ = QStringLiteral("get_devices_req");
const QString CMD_GET_DEVICES_RESP = QStringLiteral("get_devices_resp");
const QString CMD_MANAGE_DEVICES_REQ = QStringLiteral("manage_devices_req");
const QString CMD_MANAGE_DEVICES_RESP = QStringLiteral("manage_devices_resp");
const QString CMD_DELETE_DEVICES_REQ = QStringLiteral("delete_devices_req");
const QString CMD_DELETE_DEVICES_RESP = QStringLiteral("delete_devices_resp");
const QString CMD_GET_COVERAGE_MAP_REQ = QStringLiteral("get_coverage_map_req");
const QString CMD_GET_COVERAGE_MAP_RESP = QStringLiteral("get_coverage_map_resp");
const QString CMD_GET_DEVICE_DOWNLINK_QUEUE_REQ = QStringLiteral("get_device_downlink_queue_req");
const QString CMD_GET_DEVICE_DOWNLINK_QUEUE_RESP = QStringLiteral("get_device_downlink_queue_resp");
// There is no delete command for the queue, unlike for users, gateways and devices; this family
// has just get and manage.
const QString CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_REQ = QStringLiteral("manage_device_downlink_queue_req");
const QString CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_RESP = QStringLiteral("manage_device_downlink_queue_resp");
const QString CMD_SERVER_INFO_REQ = QStringLiteral("server_info_req");
const QString CMD_SERVER_INFO_RESP = QStringLiteral("server_info_resp");
// Its row in WEB_COMMANDS is marked NoEffect, yet the command and its right still appear in the
// lists built from the table.
const QString CMD_SEND_EMAIL_REQ = QStringLiteral("send_email_req");
const QString CMD_SEND_EMAIL_RESP = QStringLiteral("send_email_resp");
// A second answer name besides "send_email_resp", so this one request has two.
const QString CMD_SEND_EMAIL_RESULT_RESP = QStringLiteral("send_email_result_resp");
// Has no request of the same stem among these constants and no row in WEB_COMMANDS.
const QString CMD_ALTER_USER_RESP = QStringLiteral("alter_user_resp");
// Carries neither ending and is not in WEB_COMMANDS, so it has no right of its own, in contrast to
// "tx".
const QString CMD_RX = QStringLiteral("rx");
// Listed in WEB_COMMANDS as a command despite the lack of "_req"; its right has the very same
// text.
const QString CMD_TX = QStringLiteral("tx");
const QString CMD_CONSOLE = QStringLiteral("console");

// Right names
const QString RIGHT_GET_USERS = QStringLiteral("get_users");
// A right is the command without "_req": "manage_users_req" needs "manage_users". Code does not
// derive this; the pairs are written out in WEB_COMMANDS, so a new right takes effect in the lists
// only through a row there.
const QString RIGHT_MANAGE_USERS = QStringLiteral("manage_users");
const QString RIGHT_DELETE_USERS = QStringLiteral("delete_users");
const QString RIGHT_GET_DEVICE_APPDATA = QStringLiteral("get_device_appdata");
const QString RIGHT_GET_DATA = QStringLiteral("get_data");
const QString RIGHT_SEND_DATA = QStringLiteral("send_data");
const QString RIGHT_MANAGE_DEVICE_APPDATA = QStringLiteral("manage_device_appdata");
const QString RIGHT_DELETE_DEVICE_APPDATA = QStringLiteral("delete_device_appdata");
const QString RIGHT_GET_GATEWAYS = QStringLiteral("get_gateways");
const QString RIGHT_MANAGE_GATEWAYS = QStringLiteral("manage_gateways");
const QString RIGHT_DELETE_GATEWAYS = QStringLiteral("delete_gateways");
const QString RIGHT_GET_DEVICES = QStringLiteral("get_devices");
const QString RIGHT_MANAGE_DEVICES = QStringLiteral("manage_devices");
const QString RIGHT_DELETE_DEVICES = QStringLiteral("delete_devices");
const QString RIGHT_GET_COVERAGE_MAP = QStringLiteral("get_coverage_map");
const QString RIGHT_GET_DEVICE_DOWNLINK_QUEUE = QStringLiteral("get_device_downlink_queue");
const QString RIGHT_MANAGE_DEVICE_DOWNLINK_QUEUE = QStringLiteral("manage_device_downlink_queue");
const QString RIGHT_SERVER_INFO = QStringLiteral("server_info");
const QString RIGHT_SEND_EMAIL = QStringLiteral("send_email");
// Equal to CMD_TX, so a text "tx" alone does not tell whether a command or a right is meant.
const QString RIGHT_TX = QStringLiteral("tx");

// Per-item status words and access modes
const QString STATUS_ADDED = QStringLiteral("added");
const QString STATUS_UPDATED = QStringLiteral("updated");
const QString STATUS_NOTHING_TO_UPDATE = QStringLiteral("nothingToUpdate");
const QString STATUS_UPDATE_VIA_MAC_BUFFER = QStringLiteral("updateViaMacBuffer");
// The per-item form; the error code for a whole answer is "server_internal_error". The two texts
// are not interchangeable.
const QString STATUS_SERVER_INTERNAL_ERROR = QStringLiteral("serverInternalError");
const QString STATUS_NO_REGISTER_KEYS = QStringLiteral("noRegisterKeys");
const QString STATUS_REPETITION_DEV_ADDR = QStringLiteral("repetitionDevAddr");
// Three words tell existing registration data apart: ABP, OTAA and the general one two lines
// below.
const QString STATUS_ABP_REGINFO_ALREADY_EXIST = QStringLiteral("abpReginfoAlreadyExist");
const QString STATUS_OTAA_REGINFO_ALREADY_EXIST = QStringLiteral("otaaReginfoAlreadyExist");
const QString STATUS_REGINFO_ALREADY_EXIST = QStringLiteral("reginfoAlreadyExist");
const QString STATUS_EMPTY_DATA_FOR_UPDATE = QStringLiteral("emptyDataForUpdate");
const QString STATUS_INVALID_DEV_EUI = QStringLiteral("invalidDevEui");
const QString STATUS_INVALID_ABP_PARAM_LIST = QStringLiteral("invalidAbpParamList");
// Concerns session keys; a bad application key has its own word, "invalidAppKeyValue".
const QString STATUS_INVALID_SESSION_KEY_VALUE = QStringLiteral("invalidSessionKeyValue");
const QString STATUS_INVALID_OTAA_PARAM_LIST = QStringLiteral("invalidOtaaParamList");
const QString STATUS_INVALID_FREQUENCY_PLAN = QStringLiteral("invalidFrequencyPlan");
const QString STATUS_INVALID_APP_KEY_VALUE = QStringLiteral("invalidAppKeyValue");
const QString STATUS_INVALID_CHANNEL_MASK_PARAM_LIST = QStringLiteral("invalidChannelMaskParamList");
const QString STATUS_INVALID_CLASS = QStringLiteral("invalidClass");
const QString STATUS_UNSUPPORT_CLASS = QStringLiteral("unsupportClass");
const QString STATUS_INVALID_RX_WINDOW = QStringLiteral("invalidRxWindow");
const QString STATUS_INVALID_DATA_RATE = QStringLiteral("invalidDataRate");
const QString STATUS_INVALID_POWER = QStringLiteral("invalidPower");
const QString STATUS_INVALID_DELAY = QStringLiteral("invalidDelay");
// WS_KEY_USER_DELETED uses this text as a member name.
const QString STATUS_DELETED = QStringLiteral("deleted");
const QString STATUS_NOT_FOUND = QStringLiteral("notFound");
// The two access modes are in capitals, unlike the status words around them, and must be compared
// that way.
const QString DEVICE_ACCESS_FULL = QStringLiteral("FULL");
const QString DEVICE_ACCESS_SELECTED = QStringLiteral("SELECTED");
const QString STATUS_NOT_ADDED = QStringLiteral("notAdded");
const QString STATUS_DATA_ADDED = QStringLiteral("dataAdded");
// The hyphen is part of the word, which therefore cannot be used as an identifier in a client's
// code.
const QString STATUS_DATA_IGNORED_QUEUE_DO_NOT_USED = QStringLiteral("dataIgnored-queueDoNotUsed");
const QString STATUS_INVALID_DEV_ADDR_VALUE = QStringLiteral("invalidDevAddrValue");
const QString STATUS_FREQUENCY_PLAN_IS_ABSENT = QStringLiteral("frequencyPlanIsAbsent");

// Error codes (values of "err_string")
const QString ERR_INVALID_JSON_MSG = QStringLiteral("invalid_json_msg");
// Easily confused with "unknown_cmd" and "invalid_cmd" below: three separate codes, so choose by
// the text and not by the likeness of the names.
const QString ERR_CMD_NOT_FOUND = QStringLiteral("cmd_not_found");
const QString ERR_UNKNOWN_CMD = QStringLiteral("unknown_cmd");
const QString ERR_UNKNOWN_AUTH = QStringLiteral("unknown_auth");
const QString ERR_INVALID_TOKEN = QStringLiteral("invalid_token");
const QString ERR_INVALID_LOGIN_OR_PASSWORD = QStringLiteral("invalid_login_or_password");
const QString ERR_INVALID_CMD = QStringLiteral("invalid_cmd");
const QString ERR_EMPTY_INPUT_PARAMETER_LIST = QStringLiteral("empty_input_parameter_list");
const QString ERR_INACCESSIBLE_COMMAND = QStringLiteral("inaccessible_command");
const QString ERR_INACCESSIBLE_DEV_EUI = QStringLiteral("inaccessible_devEui");
// Camel case, while its neighbours use underscores; a client has to match it exactly.
const QString ERR_INVALID_DIRECTION = QStringLiteral("invalidDirection");
const QString ERR_SERVER_INTERNAL_ERROR = QStringLiteral("server_internal_error");
const QString ERR_INVALID_JSON_FIELD = QStringLiteral("invalid_json_field");
const QString ERR_DALETE = QStringLiteral("dalete");

// Option words of "keyword"
const QString KEYWORD_NO_ATTRIBUTES = QStringLiteral("no_attributes");
const QString KEYWORD_ADD_DATA_INFO = QStringLiteral("add_data_info");
const QString KEYWORD_NO_REGINFO = QStringLiteral("no_reginfo");
// One option word covering both the command list and the device list, not two words to be split at
// "and".
const QString KEYWORD_NO_COMMAND_AND_DEV_EUI = QStringLiteral("no_command_and_devEui");

// Built in this file after the texts they copy.
const QList<SWebCommand> WEB_COMMANDS = {
    {CMD_AUTH_REQ, QString(), EWebCommandRun::Connection},
    {CMD_CLOSE_AUTH_REQ, QString(), EWebCommandRun::Connection},
    {CMD_TOKEN_AUTH_REQ, QString(), EWebCommandRun::Connection},
    {CMD_PING_REQ, QString(), EWebCommandRun::Connection},
    {CMD_GET_USERS_REQ, RIGHT_GET_USERS},
    {CMD_MANAGE_USERS_REQ, RIGHT_MANAGE_USERS},
    {CMD_DELETE_USERS_REQ, RIGHT_DELETE_USERS},
    {CMD_GET_DEVICE_APPDATA_REQ, RIGHT_GET_DEVICE_APPDATA},
    {CMD_GET_DATA_REQ, RIGHT_GET_DATA},
    {CMD_SEND_DATA_REQ, RIGHT_SEND_DATA},
    {CMD_MANAGE_DEVICE_APPDATA_REQ, RIGHT_MANAGE_DEVICE_APPDATA},
    {CMD_DELETE_DEVICE_APPDATA_REQ, RIGHT_DELETE_DEVICE_APPDATA},
    {CMD_GET_GATEWAYS_REQ, RIGHT_GET_GATEWAYS},
    {CMD_MANAGE_GATEWAYS_REQ, RIGHT_MANAGE_GATEWAYS},
    {CMD_DELETE_GATEWAYS_REQ, RIGHT_DELETE_GATEWAYS},
    {CMD_GET_DEVICES_REQ, RIGHT_GET_DEVICES},
    {CMD_MANAGE_DEVICES_REQ, RIGHT_MANAGE_DEVICES},
    {CMD_DELETE_DEVICES_REQ, RIGHT_DELETE_DEVICES},
    {CMD_GET_COVERAGE_MAP_REQ, RIGHT_GET_COVERAGE_MAP},
    {CMD_GET_DEVICE_DOWNLINK_QUEUE_REQ, RIGHT_GET_DEVICE_DOWNLINK_QUEUE},
    {CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_REQ, RIGHT_MANAGE_DEVICE_DOWNLINK_QUEUE},
    {CMD_SERVER_INFO_REQ, RIGHT_SERVER_INFO},
    {CMD_SEND_EMAIL_REQ, RIGHT_SEND_EMAIL, EWebCommandRun::NoEffect},
    {CMD_TX, RIGHT_TX},
};

namespace {

// Walks WEB_COMMANDS in table order and returns the command names when `rights` is false, or the
// right names when it is true. Only the three calls of static initialisation order matter: the
// table must already be built when this runs, so the lists that use it stand below it.
QStringList webCommandTexts(bool rights)
{
    QStringList texts;
    for (const SWebCommand &c : WEB_COMMANDS) {
        // Commands are taken from every row, but a right only where one is set. The four
        // connection rows have none, so the 24 rows give 24 commands and 20 rights. Without that
        // test the list of rights would contain empty strings.
        if (!rights)
            texts << c.command;
        else if (!c.right.isEmpty())
            texts << c.right;
    }
    return texts;
}

}  // namespace

// Derived from the table, so a new row shows up here without further work.
const QStringList WEB_COMMAND_LIST = webCommandTexts(false);
// Written out by hand, as the table alone does not tell logging in from pinging: both have no
// right and run as Connection. A new login command has to be added here too.
const QStringList WEB_AUTH_COMMAND_LIST = {
    CMD_AUTH_REQ,
    CMD_CLOSE_AUTH_REQ,
    CMD_TOKEN_AUTH_REQ,
};
// Despite its name it holds the texts of the rights, such as "get_users", not commands such as
// "get_users_req".
const QStringList USER_COMMAND_LIST = webCommandTexts(true);
