// Password digests of the API accounts: salted PBKDF2-SHA256 for every password this server
// stores, and the check of a given password against a stored digest (PBKDF2, or the plain MD5
// hexadecimal digest of older databases). Stateless; callable from any thread.
#pragma once

#include <QString>

namespace PWD {

// Readies the digest library. Whoever keeps threads that make digests calls it before making
// them: the library's clean-up at exit then comes after those threads ended and freed their share.
void prepare();

// Iterations of a new digest. Read once per digest; tests may lower it.
extern int pbkdf2Iterations;

// "pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>" with a fresh 16-byte salt drawn
// from the system random source.
QString makeDigest(const QString &password);

// True when `password` matches `stored` (either form). The hash comparison takes the same time
// whatever the bytes; a malformed digest never matches.
bool verify(const QString &password, const QString &stored);

// The 32 lower-case hexadecimal digits of the MD5 hash of the password's UTF-8 bytes.
QString md5Hex(const QString &password);

// Equality of two byte strings in a time that depends only on their lengths.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

}  // namespace PWD
