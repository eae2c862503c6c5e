// Session tokens and credential comparisons of the user API: tokens from the system random
// source, texts compared in constant time, the kind of a stored password digest. Stateless;
// any thread.
#pragma once

#include <QString>

namespace CRED {

// 16 bytes of the system random source as 32 lower-case hexadecimal characters.
QString newToken();
// Equal texts, compared in a time that does not depend on where they differ.
bool constantTimeEquals(const QString &a, const QString &b);
// True for a salted PBKDF2 digest, whose check costs milliseconds.
bool isPbkdf2Digest(const QString &stored);

}  // namespace CRED
