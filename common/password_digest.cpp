/*
 * Makes and checks password digests kept as text in four parts joined by '$': scheme, iteration
 * count, base64 salt and base64 hash. verify reads the cost and salt back from the stored text and
 * derives again, so digests made under another pbkdf2Iterations still match. A bare string of 32
 * hex digits is compared as MD5 instead.
 */
#include "common/password_digest.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace PWD {

int pbkdf2Iterations = 100000;

// Must run before any other OpenSSL use, derive() included, since that starts the library by
// itself.
void prepare()
{
    // Only the first start of the library decides whether its clean-up runs at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace {

const QString scheme = QStringLiteral("pbkdf2-sha256");
constexpr int saltBytes = 16;
constexpr int hashBytes = 32;
// A stored digest asking for more work than this is refused rather than run.
constexpr int maxIterations = 10000000;

// Empty when the library fails, which no stored hash equals.
QByteArray derive(const QString &password, const QByteArray &salt, int iterations, int length)
{
    const QByteArray utf8 = password.toUtf8();
    QByteArray key(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), length,
                          reinterpret_cast<unsigned char *>(key.data())) != 1)
        return QByteArray();
    return key;
}

bool isHex32(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

}  // namespace

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differences are collected without an early exit, so the time taken does not tell where the
    // first one lies.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QString md5Hex(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString makeDigest(const QString &password)
{
    QByteArray salt(saltBytes, Qt::Uninitialized);
    // fillRange counts 32-bit words, 16 / 4 = 4 here, so saltBytes must stay a multiple of 4 or
    // its tail is left unfilled.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()), saltBytes / 4);
    const int iterations = pbkdf2Iterations > 0 ? pbkdf2Iterations : 1;
    const QByteArray hash = derive(password, salt, iterations, hashBytes);
    return scheme + QLatin1Char('$') + QString::number(iterations) + QLatin1Char('$') +
           QString::fromLatin1(salt.toBase64()) + QLatin1Char('$') + QString::fromLatin1(hash.toBase64());
}

bool verify(const QString &password, const QString &stored)
{
    // The stored hex may be in either case; it is lowered because toHex gives lower case.
    if (isHex32(stored))
        return constantTimeEquals(md5Hex(password).toLatin1(), stored.toLower().toLatin1());

    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts.at(0) != scheme)
        return false;
    bool ok = false;
    const int iterations = parts.at(1).toInt(&ok);
    if (!ok || iterations < 1 || iterations > maxIterations)
        return false;
    const auto salt = QByteArray::fromBase64Encoding(parts.at(2).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto hash = QByteArray::fromBase64Encoding(parts.at(3).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // An empty hash must be refused, because derive returns empty on failure and the two would
    // compare equal. The cap of 64 bounds the length derived below.
    if (!salt || !hash || salt.decoded.isEmpty() || hash.decoded.isEmpty() || hash.decoded.size() > 64)
        return false;
    return constantTimeEquals(derive(password, salt.decoded, iterations, int(hash.decoded.size())), hash.decoded);
}

}  // namespace PWD
