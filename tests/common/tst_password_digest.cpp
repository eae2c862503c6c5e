// Password digests: the stored PBKDF2 form checked against OpenSSL, and the acceptance of the
// MD5 digests of older databases.
#include "common/password_digest.h"

#include <QCryptographicHash>
#include <QtTest>

#include <openssl/evp.h>

namespace {

QByteArray opensslPbkdf2(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    QByteArray out(length, '\0');
    PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), iterations, EVP_sha256(), length, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

QString digestFrom(int iterations, const QByteArray &salt, const QByteArray &hash)
{
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

}  // namespace

class TestPasswordDigest : public QObject
{
    Q_OBJECT
private slots:
    void newDigestMatchesReference_data();
    void newDigestMatchesReference();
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
    QTest::newRow("empty") << QString();
}

void TestPasswordDigest::newDigestMatchesReference()
{
    QFETCH(QString, password);
    const QString digest = PWD::makeDigest(password);
    const QStringList parts = digest.split(QLatin1Char('$'));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(0), QStringLiteral("pbkdf2-sha256"));
    QCOMPARE(parts.at(1).toInt(), PWD::pbkdf2Iterations);
    const QByteArray salt = QByteArray::fromBase64(parts.at(2).toLatin1());
    const QByteArray hash = QByteArray::fromBase64(parts.at(3).toLatin1());
    QCOMPARE(salt.size(), 16);
    QCOMPARE(hash, opensslPbkdf2(password.toUtf8(), salt, PWD::pbkdf2Iterations, 32));
    QVERIFY(PWD::verify(password, digest));
    QVERIFY(!PWD::verify(password + QLatin1Char('x'), digest));
    QVERIFY(!digest.contains(password) || password.isEmpty());
}

void TestPasswordDigest::saltsDiffer()
{
    QVERIFY(PWD::makeDigest(QStringLiteral("same")) != PWD::makeDigest(QStringLiteral("same")));
}

void TestPasswordDigest::referenceDigestVerifies()
{
    // A digest written by another PBKDF2 implementation, with other iterations and lengths.
    const QByteArray salt("NaCl-and-pepper!");
    const QString digest = digestFrom(1234, salt, opensslPbkdf2("hunter2", salt, 1234, 24));
    QVERIFY(PWD::verify(QStringLiteral("hunter2"), digest));
    QVERIFY(!PWD::verify(QStringLiteral("hunter3"), digest));
}

void TestPasswordDigest::md5Digests()
{
    const QString lower = QString::fromLatin1(QCryptographicHash::hash("846", QCryptographicHash::Md5).toHex());
    QCOMPARE(PWD::md5Hex(QStringLiteral("846")), lower);
    QVERIFY(PWD::verify(QStringLiteral("846"), lower));
    QVERIFY(PWD::verify(QStringLiteral("846"), lower.toUpper()));
    QVERIFY(!PWD::verify(QStringLiteral("847"), lower));
    // The digest itself is not a password.
    QVERIFY(!PWD::verify(lower, lower));
}

void TestPasswordDigest::malformedNeverMatches_data()
{
    QTest::addColumn<QString>("stored");
    const QByteArray salt("0123456789abcdef");
    const QString good = digestFrom(10, salt, opensslPbkdf2("pw", salt, 10, 32));
    QTest::newRow("empty") << QString();
    QTest::newRow("plain text") << QStringLiteral("pw");
    QTest::newRow("other scheme") << QString(good).replace("pbkdf2-sha256", "pbkdf2-sha1");
    QTest::newRow("zero iterations") << QString(good).replace("$10$", "$0$");
    QTest::newRow("huge iterations") << QString(good).replace("$10$", "$2000000000$");
    QTest::newRow("bad base64") << QString(good).replace("$MDEy", "$M!Ey");
    QTest::newRow("missing part") << good.section(QLatin1Char('$'), 0, 2);
    QTest::newRow("31 hex digits") << PWD::md5Hex("pw").left(31);
}

void TestPasswordDigest::malformedNeverMatches()
{
    QFETCH(QString, stored);
    QVERIFY(!PWD::verify(QStringLiteral("pw"), stored));
}

QTEST_MAIN(TestPasswordDigest)
#include "tst_password_digest.moc"
