/*
 * Makes random tokens and compares or classifies credential texts, leaving the comparison itself
 * to PWD.
 */
#include "webapi/session_credentials.h"

#include "common/password_digest.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace CRED {

QString newToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex());
}

bool constantTimeEquals(const QString &a, const QString &b)
{
    return PWD::constantTimeEquals(a.toUtf8(), b.toUtf8());
}

bool isPbkdf2Digest(const QString &stored)
{
    // Only the prefix is looked at; what follows it is not checked here.
    return stored.startsWith(QLatin1String("pbkdf2-sha256$"));
}

}  // namespace CRED
