// The "get_data_resp" text of one page of stored packets, written straight from the records:
// byte for byte what the JSON object form gives, without building thousands of JSON objects in
// the main thread first. Any thread.
#pragma once

#include "db/requests/network/history_queue_records.h"

#include <QString>

QString storedDataAnswerJson(const DB::SDbGetDeviceDataResp &page, const QString &cmdUuid);
