// Password digests: the stored PBKDF2 form checked against OpenSSL (its library and its command
// line) and a published vector, the digests earlier releases stored, and the acceptance of the
// MD5 digests of older databases.
#include "common/password_digest.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <openssl/evp.h>

namespace {

// Checks PWD::makeDigest and PWD::verify against keys computed elsewhere: by the OpenSSL library,
// by its command, from published vectors and from stored strings. The helpers here compute a
// reference key and pack it into the stored text form. One group of tests takes a new digest apart
// and recomputes its key, another hands ready-made digests to verify, and the last feeds it
// damaged ones. Wrong passwords are tried beside the right ones, so a verify that accepts
// everything would fail.
QByteArray opensslPbkdf2(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    // Sized beforehand, because the C call writes length bytes straight into this buffer.
    QByteArray out(length, '\0');
    PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), iterations, EVP_sha256(), length, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// Joins scheme, iterations, salt and key with "$", a character Base64 does not use, so splitting
// gives exactly four parts. Ten iterations and the salt "0123456789abcdef" begin as
// "pbkdf2-sha256$10$MDEy". The key may have any length, which the tests use for 24, 32 and 64
// bytes.
QString digestFrom(int iterations, const QByteArray &salt, const QByteArray &hash)
{
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

// The key by the openssl command, or empty when it cannot run.
QByteArray opensslCommandPbkdf2(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"kdf", "-keylen", QString::number(length), "-kdfopt", "digest:SHA256", "-kdfopt",
                   "hexpass:" + QString::fromLatin1(password.toHex()), "-kdfopt",
                   "hexsalt:" + QString::fromLatin1(salt.toHex()), "-kdfopt", "iter:" + QString::number(iterations),
                   "PBKDF2"});
    // A command that did not start, ran over a minute, crashed or reported an error gives an empty
    // key, which the caller notices by its length.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return QByteArray();
    // "AB:CD:..." on one line.
    return QByteArray::fromHex(openssl.readAllStandardOutput().trimmed().replace(':', ""));
}

}  // namespace

// The tests share no state; each builds its digests itself or takes them from its data rows.
class TestPasswordDigest : public QObject
{
    Q_OBJECT
private slots:
    void newDigestMatchesReference_data();
    void newDigestMatchesReference();
    void newDigestMatchesOpensslCommand();
    void publishedVectors_data();
    void publishedVectors();
    void earlierDigestsVerify_data();
    void earlierDigestsVerify();
    void saltsDiffer();
    void referenceDigestVerifies();
    void md5Digests();
    void malformedNeverMatches_data();
    void malformedNeverMatches();
};

void TestPasswordDigest::newDigestMatchesReference_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << QStringLiteral("correct horse");
    QTest::newRow("cyrillic") << QStringLiteral("пароль");
    // An empty password must still give a full digest that verifies.
    QTest::newRow("empty") << QString();
}

void TestPasswordDigest::newDigestMatchesReference()
{
    QFETCH(QString, password);
    const QString digest = PWD::makeDigest(password);
    const QStringList parts = digest.split(QLatin1Char('$'));
    // The size is checked first, because the at() calls below need four parts.
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(0), QStringLiteral("pbkdf2-sha256"));
    QCOMPARE(parts.at(1).toInt(), PWD::pbkdf2Iterations);
    const QByteArray salt = QByteArray::fromBase64(parts.at(2).toLatin1());
    const QByteArray hash = QByteArray::fromBase64(parts.at(3).toLatin1());
    // The salt is random, so its length is checked here and its value is fed to the reference
    // below.
    QCOMPARE(salt.size(), 16);
    // The password is hashed as UTF-8; with another encoding the Cyrillic row would differ from
    // the reference.
    QCOMPARE(hash, opensslPbkdf2(password.toUtf8(), salt, PWD::pbkdf2Iterations, 32));
    QVERIFY(PWD::verify(password, digest));
    QVERIFY(!PWD::verify(password + QLatin1Char('x'), digest));
    // Every string contains the empty one, so the empty password is exempt.
    QVERIFY(!digest.contains(password) || password.isEmpty());
}

void TestPasswordDigest::newDigestMatchesOpensslCommand()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("no openssl command (scripts/install-deps.sh --tests)");
    // The server's own strength, and a password beyond ASCII.
    QCOMPARE(PWD::pbkdf2Iterations, 100000);
    const QString password = QStringLiteral("Grüße, мир 🛰");
    const QStringList parts = PWD::makeDigest(password).split(QLatin1Char('$'));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(1), QStringLiteral("100000"));
    const QByteArray salt = QByteArray::fromBase64(parts.at(2).toLatin1());
    const QByteArray hash = QByteArray::fromBase64(parts.at(3).toLatin1());
    const QByteArray expected = opensslCommandPbkdf2(password.toUtf8(), salt, 100000, 32);
    // Tells a command that failed, with its empty result, from a key that differs.
    QCOMPARE(expected.size(), 32);
    QCOMPARE(hash, expected);
}

void TestPasswordDigest::publishedVectors_data()
{
    // PBKDF2-HMAC-SHA256 test vectors of RFC 7914, section 11.
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("passwd/salt/1") << QByteArray("passwd") << QByteArray("salt") << 1
                                   << QByteArray::fromHex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                                          "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    QTest::newRow("Password/NaCl/80000")
        << QByteArray("Password") << QByteArray("NaCl") << 80000
        << QByteArray::fromHex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                               "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

void TestPasswordDigest::publishedVectors()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, key);
    // The whole 64-byte key, and its first 32 bytes as the server stores them.
    for (const QByteArray &hash : {key, key.left(32)}) {
        const QString stored = digestFrom(iterations, salt, hash);
        QVERIFY(PWD::verify(QString::fromLatin1(password), stored));
        // One added character must be enough to be refused, at either length.
        QVERIFY(!PWD::verify(QString::fromLatin1(password) + QLatin1Char('!'), stored));
    }
}

// These strings are fixed on purpose: a change to the stored form that makeDigest and verify both
// followed would pass the other tests but fail here. The rows differ in iterations, so verify must
// take the number from the string.
void TestPasswordDigest::earlierDigestsVerify_data()
{
    // Written by earlier releases (the same form, through another PBKDF2 implementation).
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("stored");
    QTest::newRow("100000 iterations") << QStringLiteral("root")
                                       << QStringLiteral("pbkdf2-sha256$100000$bKbnCQKF60rNUBoCnDhQZA==$"
                                                         "xukhoNEnyVThdTDZIYSPcpMKoWz+wd7VWenBDICwqE4=");
    QTest::newRow("1000 iterations") << QStringLiteral("correct horse battery staple")
                                     << QStringLiteral("pbkdf2-sha256$1000$5DB0zE/YFjyjwbcU6eqKIQ==$"
                                                       "9Hsdz3pLNONYHdTjE99aRN24N3gUUS+IO4MG00RN1yE=");
    QTest::newRow("1 iteration, not ASCII") << QStringLiteral("пароль-Ω")
                                            << QStringLiteral("pbkdf2-sha256$1$pHlIGzmxfFha+9zpqZjA3g==$"
                                                              "7POj+St+LdsbDlUMz77VByLJUXmMJYe/x77gF3F7H54=");
    QTest::newRow("empty password") << QString()
                                    << QStringLiteral("pbkdf2-sha256$100000$wrBxojmlWiGQUXV+UFGlsQ==$"
                                                      "qOo6584WODi/99C0fp8akSRT02tQNCl8E8Zsx5E8tSY=");
}

void TestPasswordDigest::earlierDigestsVerify()
{
    QFETCH(QString, password);
    QFETCH(QString, stored);
    QVERIFY(PWD::verify(password, stored));
    QVERIFY(!PWD::verify(password + QLatin1Char('x'), stored));
    // The appended letter keeps the attempt wrong even where upper case changes nothing: "root"
    // becomes "ROOTA", and the empty password becomes "A".
    QVERIFY(!PWD::verify(password.toUpper() + QStringLiteral("A"), stored));
}

void TestPasswordDigest::saltsDiffer()
{
    // The password is the same, so only a new salt for each digest can make the two differ.
    QVERIFY(PWD::makeDigest(QStringLiteral("same")) != PWD::makeDigest(QStringLiteral("same")));
}

void TestPasswordDigest::referenceDigestVerifies()
{
    // A digest written by another PBKDF2 implementation, with other iterations and lengths.
    const QByteArray salt("NaCl-and-pepper!");
    // With 1234 iterations and a 24-byte key, neither the usual count nor the usual length fits;
    // both have to come from the stored string.
    const QString digest = digestFrom(1234, salt, opensslPbkdf2("hunter2", salt, 1234, 24));
    QVERIFY(PWD::verify(QStringLiteral("hunter2"), digest));
    QVERIFY(!PWD::verify(QStringLiteral("hunter3"), digest));
}

void TestPasswordDigest::md5Digests()
{
    // The reference comes from Qt's own MD5, in lower-case hex.
    const QString lower = QString::fromLatin1(QCryptographicHash::hash("846", QCryptographicHash::Md5).toHex());
    QCOMPARE(PWD::md5Hex(QStringLiteral("846")), lower);
    QVERIFY(PWD::verify(QStringLiteral("846"), lower));
    // Stored digests in upper case are accepted as well.
    QVERIFY(PWD::verify(QStringLiteral("846"), lower.toUpper()));
    QVERIFY(!PWD::verify(QStringLiteral("847"), lower));
    // The digest itself is not a password.
    QVERIFY(!PWD::verify(lower, lower));
}

void TestPasswordDigest::malformedNeverMatches_data()
{
    QTest::addColumn<QString>("stored");
    const QByteArray salt("0123456789abcdef");
    // A sound digest of "pw" with few iterations. Rows made from it are damaged in one place, so a
    // refusal is due to that damage and not to a wrong password.
    const QString good = digestFrom(10, salt, opensslPbkdf2("pw", salt, 10, 32));
    QTest::newRow("empty") << QString();
    // The stored text equals the password tried, yet plain text is no digest and must not match.
    QTest::newRow("plain text") << QStringLiteral("pw");
    QTest::newRow("other scheme") << QString(good).replace("pbkdf2-sha256", "pbkdf2-sha1");
    // The dollar signs belong to the search text, so just the iteration field is replaced.
    QTest::newRow("zero iterations") << QString(good).replace("$10$", "$0$");
    // This number still fits a signed 32-bit integer, so reading it as an int does not fail.
    QTest::newRow("huge iterations") << QString(good).replace("$10$", "$2000000000$");
    // "MDEy" is the Base64 of "012", the start of the salt; "!" is outside the alphabet.
    QTest::newRow("bad base64") << QString(good).replace("$MDEy", "$M!Ey");
    // Keeps fields 0 to 2 and so drops the key.
    QTest::newRow("missing part") << good.section(QLatin1Char('$'), 0, 2);
    // One digit short of the 32 of an MD5 digest, though the digits are those of the right
    // password.
    QTest::newRow("31 hex digits") << PWD::md5Hex("pw").left(31);
}

void TestPasswordDigest::malformedNeverMatches()
{
    QFETCH(QString, stored);
    // The right password is used throughout, so nothing but the stored text can cause the refusal.
    QVERIFY(!PWD::verify(QStringLiteral("pw"), stored));
}

QTEST_MAIN(TestPasswordDigest)
#include "tst_password_digest.moc"
