/*
 * Formats a self-test event, stamped with local time when it is built, into one line and writes it
 * to the error log.
 */
#include "db/requests/network/network_records.h"

#include "common/logging.h"
#include "common/shell_vocabulary.h"

SSecureSelftestEvent::SSecureSelftestEvent(const QString &function_, const QString &code_,
                                           const QString &message_)
    : function(function_),
      code(code_),
      message(message_),
      time(QDateTime::currentDateTime().toString(DATE_TIME_FORMAT_MS))
{
}

QString SSecureSelftestEvent::text() const
{
    // The four texts go in together, so a %1 inside a message stays literal.
    return QStringLiteral("TEST-ERROR: [%1] {%2}-{%3} %4").arg(time, function, code, message);
}

void SSecureSelftestEvent::show() const
{
    LOG_ERR(text());
}
