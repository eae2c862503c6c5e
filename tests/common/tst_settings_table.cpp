// The settings table against the README's "Settings" section and the production sources.
#include "common/settings_table.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Keeps three places in step: the settings table in the code, the table in the README and the
// sources that use the keys. initTestCase reads the README rows into a map, and two tests compare
// it with SETTINGS::ALL, one in each direction. The last test searches the sources for keys
// written out as string literals. Findings are mostly gathered first and reported together.
struct SReadmeRow
{
    QString defaultText;
    QString read;
};

QString sourceFile(const QString &relative)
{
    // The macro must be a string literal, as it is joined to "/" by the compiler. An empty
    // argument gives the root with its slash, which noKeyLiteralOutsideTheTable uses for its
    // length.
    return QStringLiteral(ZELO_SOURCE_DIR "/") + relative;
}

QString unquoted(QString cell)
{
    cell = cell.trimmed();
    cell.remove(QLatin1Char('`'));
    return cell;
}

}  // namespace

class TestSettingsTable : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readmeRowOfEveryEntry_data();
    void readmeRowOfEveryEntry();
    void everyReadmeKeyIsInTheTable();
    void noKeyLiteralOutsideTheTable();

private:
    // README rows by key, filled once in initTestCase and only read afterwards.
    QMap<QString, SReadmeRow> readme;
    QStringList readmeErrors;
};

// Every table row of the section: | `key` | default | read | meaning |
void TestSettingsTable::initTestCase()
{
    QFile file(sourceFile(QStringLiteral("README.md")));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    bool inSection = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // A "### " heading does not match, so subsections stay part of the section; the next "## "
        // heading ends it.
        if (line.startsWith(QLatin1String("## ")))
            inSection = line.startsWith(QLatin1String("## Settings"));
        // Data rows begin with a key in backticks, which leaves out the heading row and the dashes
        // below it.
        if (!inSection || !line.startsWith(QLatin1String("| `")))
            continue;
        const QStringList cells = line.split(QLatin1Char('|'));
        // Four columns between outer bars split into six parts, the first and last empty, so the
        // key is part 1.
        if (cells.size() < 6) {
            readmeErrors << QStringLiteral("row without key, default, read and meaning: ") + line;
            continue;
        }
        const QString key = unquoted(cells.at(1));
        if (readme.contains(key))
            readmeErrors << QStringLiteral("key twice: ") + key;
        readme.insert(key, {unquoted(cells.at(2)), cells.at(3).trimmed()});
    }
    QVERIFY2(!readme.isEmpty(), "no settings rows in README.md");
    // A failure in initTestCase keeps the other tests from running on a half-read table.
    QVERIFY2(readmeErrors.isEmpty(), qPrintable(readmeErrors.join(QLatin1Char('\n'))));
}

void TestSettingsTable::readmeRowOfEveryEntry_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("defaultText");
    QTest::addColumn<QString>("read");
    for (const SETTINGS::SEntry *entry : SETTINGS::ALL)
        QTest::newRow(entry->key) << entry->name() << entry->defaultText() << SETTINGS::readText(entry->read);
}

void TestSettingsTable::readmeRowOfEveryEntry()
{
    QFETCH(QString, key);
    QFETCH(QString, defaultText);
    QFETCH(QString, read);
    // Checked first, because value() would return an empty row for an unknown key and the message
    // would mislead.
    QVERIFY2(readme.contains(key), qPrintable(key + QStringLiteral(" has no row in the README")));
    QCOMPARE(readme.value(key).defaultText, defaultText);
    QCOMPARE(readme.value(key).read, read);
}

// The reverse of readmeRowOfEveryEntry; together they require the same set of keys on both sides.
void TestSettingsTable::everyReadmeKeyIsInTheTable()
{
    QStringList table;
    for (const SETTINGS::SEntry *entry : SETTINGS::ALL)
        table << entry->name();
    QStringList missing;
    for (auto it = readme.cbegin(); it != readme.cend(); ++it) {
        if (!table.contains(it.key()))
            missing << it.key();
    }
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("README keys not in the table: ") + missing.join(u' ')));
}

// A key (or a group of keys) spelt as a literal anywhere but the table.
void TestSettingsTable::noKeyLiteralOutsideTheTable()
{
    QStringList groups;
    // The part before the slash: "host/udpPort" would give "host". Many entries share a group, so
    // repeats are removed next.
    for (const SETTINGS::SEntry *entry : SETTINGS::ALL)
        groups << entry->name().section(QLatin1Char('/'), 0, 0);
    groups.removeDuplicates();
    // The name after the slash may be empty, so a bare group such as "host/" is found too. The
    // closing quote must follow at once, so longer texts do not match.
    const QRegularExpression literal(QStringLiteral("\"(%1)/[A-Za-z0-9_]*\"").arg(groups.join(u'|')));
    const QString table = QStringLiteral("common/settings_table.h");
    QStringList found;
    // Just these folders are searched; a new source folder has to be added here.
    for (const QString folder : {"common", "app", "db", "gateway", "lorawan", "webapi"}) {
        QDirIterator it(sourceFile(folder), {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Cuts off the root and its slash, so the path compares with the table's own and reads
            // well in the report.
            const QString relative = path.mid(sourceFile(QString()).size());
            if (relative == table)
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
            int number = 0;
            while (!file.atEnd()) {
                const QString line = QString::fromUtf8(file.readLine()).trimmed();
                ++number;
                // Skips lines that begin as a comment; a comment behind code is still searched.
                if (line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1String("#include")))
                    continue;
                if (literal.match(line).hasMatch())
                    found << QStringLiteral("%1:%2: %3").arg(relative).arg(number).arg(line);
            }
        }
    }
    // Lists each place as path, line number and text, so they can be corrected in one go.
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestSettingsTable)
#include "tst_settings_table.moc"
