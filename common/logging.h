// Log macros: build a pattern line for the calling function and hand it to the console.
// Callable from any thread; a line sent while the console is absent is lost.
#pragma once

#include "common/console.h"
#include "common/console_message.h"

#define ZELO_LOG(kind, text) \
    CConsole::appendConsoleMsgSafely(CONS::makeLogMsg((kind), __PRETTY_FUNCTION__, __LINE__, (text)))

#define LOG_ERR(text) ZELO_LOG(CONS::ELogKind::Err, text)
#define LOG_WARN(text) ZELO_LOG(CONS::ELogKind::Warn, text)
#define LOG_INFO(text) ZELO_LOG(CONS::ELogKind::Info, text)
#define LOG_DEBUG_INFO(text) ZELO_LOG(CONS::ELogKind::DebugInfo, text)
#define LOG_DEBUG_WARN(text) ZELO_LOG(CONS::ELogKind::DebugWarn, text)
#define LOG_DEBUG_ERROR(text) ZELO_LOG(CONS::ELogKind::DebugError, text)
