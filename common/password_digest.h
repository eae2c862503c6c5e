// Password digests of the API accounts: salted PBKDF2-SHA256 for every password this server
// stores, and the check of a given password against a stored digest (PBKDF2, or the plain MD5
// hexadecimal digest of older databases). Stateless; callable from any thread.
#pragma once

#include <QString>

namespace PWD {

// Readies the crypto library without its clean-up at exit: a thread that used the library (a
// digest thread, a database client's) may still be freeing its share of it when exit() runs, and
// that clean-up would free the same memory beside it. Called first in a process, before anything
// else starts the library (the server's start does; so does the digest pool, for the tests that
// use it alone); the memory goes back to the system with the process.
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
