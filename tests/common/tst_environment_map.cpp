// The environment variables that the code and the scripts read against the map's list of them
// (docs/architecture.md, "Environment variables").
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// Checks the documented table of environment variables against the sources in both directions.
// initTestCase() reads the table into names and prefixes, then walks the source tree and passes
// each C++, shell or CMake file to its scanner, which records names and places through found().
// The test functions only compare these collections, so they depend on initTestCase() having
// filled them. The matching is textual, line by line, with regular expressions.
QString sourceRoot()
{
    return QStringLiteral(ZELO_SOURCE_DIR "/");
}

// Gives an empty string when the file can't be opened, which initTestCase() checks for the map.
// Text mode turns CRLF into a plain newline, so comparing whole lines, as for the section heading,
// works with either line ending.
QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Names the scripts read that are no environment variables.
const QMap<QString, QString> notEnvironment = {
    {QStringLiteral("VERSION_CODENAME"), QStringLiteral("a value of /etc/os-release, which build-tsan-qt.sh sources")},
};

}  // namespace

class TestEnvironmentMap : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyReadVariableIsListed();
    void everyListedVariableIsRead();
    void theServerReadsNone();

private:
    void scanCpp(const QString &relative, const QString &text);
    void scanShell(const QString &relative, const QString &text);
    void scanCmake(const QString &relative, const QString &text);
    void found(const QString &name, const QString &where);
    bool listed(const QString &name) const;

    QStringList listedNames;
    // Kept without the asterisk, so that a plain startsWith() is enough to test a name.
    QStringList listedPrefixes;
    // Name (a prefix ends in '_') -> where it is read.
    QMap<QString, QStringList> reads;
};

void TestEnvironmentMap::initTestCase()
{
    // The section's table: | `NAME` or `PREFIX*` | read by | meaning |
    const QString map = readAll(sourceRoot() + QStringLiteral("docs/architecture.md"));
    QVERIFY2(!map.isEmpty(), "docs/architecture.md not read");
    bool inSection = false;
    // Group 1 is the name and group 2 the asterisk, empty for a full name. The anchors make a cell
    // with two names fail the check below instead of losing one of them.
    const QRegularExpression entry(QStringLiteral("^`([A-Z_][A-Z0-9_]*)(\\*?)`$"));
    for (const QString &line : map.split(QLatin1Char('\n'))) {
        // Each second-level heading sets the flag anew, so the next one ends the section. A "### "
        // heading doesn't match and leaves the flag as it is.
        if (line.startsWith(QLatin1String("## ")))
            inSection = line == QLatin1String("## Environment variables");
        // A row whose first cell doesn't open with a backtick, such as the |---| separator, is
        // passed over.
        if (!inSection || !line.startsWith(QLatin1String("| `")))
            continue;
        // The line begins with a bar, so field 0 is empty and the first cell is field 1.
        const QString cell = line.section(QLatin1Char('|'), 1, 1).trimmed();
        const QRegularExpressionMatch m = entry.match(cell);
        QVERIFY2(m.hasMatch(), qPrintable(QStringLiteral("not one variable or prefix: ") + line));
        if (m.captured(2).isEmpty())
            listedNames << m.captured(1);
        else
            listedPrefixes << m.captured(1);
    }
    // With an empty list, everyListedVariableIsRead() would have no names to check and could pass
    // without testing them.
    QVERIFY2(!listedNames.isEmpty(), "no \"Environment variables\" table in docs/architecture.md");

    // Every source but the build trees and a server's working directory.
    const QRegularExpression skipped(QStringLiteral("^(build[^/]*|run|\\.(?!ci/)[^/]*)/"));
    // Hidden entries are needed to reach .ci/run; the pattern above drops the other top-level
    // folders that begin with a dot.
    QDirIterator it(sourceRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int scanned = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(sourceRoot().size());
        // The pattern is anchored at the root and needs a slash after the folder: build-x/a.cpp is
        // skipped, while a top-level build.sh or tests/build/a.cpp is not.
        if (skipped.match(relative).hasMatch())
            continue;
        const QString name = it.fileName();
        // The suffix selects the scanner. .ci/run is a shell script without a suffix, so it is
        // recognised by its path.
        if (name.endsWith(QLatin1String(".cpp")) || name.endsWith(QLatin1String(".h")) ||
            name.endsWith(QLatin1String(".c")))
            scanCpp(relative, readAll(path));
        else if (name.endsWith(QLatin1String(".sh")) || relative == QLatin1String(".ci/run"))
            scanShell(relative, readAll(path));
        else if (name == QLatin1String("CMakeLists.txt") || name.endsWith(QLatin1String(".cmake")))
            scanCmake(relative, readAll(path));
        else
            continue;
        ++scanned;
    }
    // Both minimums guard against a wrong root or a broken pattern: with nothing recorded,
    // everyReadVariableIsListed() and theServerReadsNone() would pass without checking anything.
    QVERIFY2(scanned > 100, qPrintable(QStringLiteral("only %1 sources scanned").arg(scanned)));
    QVERIFY2(reads.size() > 10, "the scan found almost nothing");
}

// The first read of a name creates its entry, so a list in the map holds at least one place.
void TestEnvironmentMap::found(const QString &name, const QString &where)
{
    reads[name] << where;
}

// A name as the argument of a read, or any project variable spelt as a literal (a wrapper or a
// prefix with the rest appended: "ZELO_TEST_PG_" + "HOST").
void TestEnvironmentMap::scanCpp(const QString &relative, const QString &text)
{
    static const QRegularExpression call(
        QStringLiteral("\\b(?:qgetenv|qEnvironmentVariable\\w*|getenv|secure_getenv)\\s*\\(\\s*\"([^\"]+)\""));
    // The whole literal has to be upper case, so a prefix is recorded with its final underscore. A
    // direct read of a project variable matches both patterns and lists the same place twice,
    // which doesn't affect the comparisons.
    static const QRegularExpression literal(QStringLiteral("\"((?:ZELO|BENCH)_[A-Z0-9_]*)\""));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).trimmed().startsWith(QLatin1String("//")))
            continue;
        const QString where = QStringLiteral("%1:%2").arg(relative).arg(i + 1);
        for (const QRegularExpression *re : {&call, &literal}) {
            auto matches = re->globalMatch(lines.at(i));
            while (matches.hasNext())
                found(matches.next().captured(1), where);
        }
    }
}

// An upper-case variable that the script reads and never sets, or reads with a default (it may
// come from outside even where the script sets it for a command it starts).
void TestEnvironmentMap::scanShell(const QString &relative, const QString &text)
{
    // The lookahead stops a mixed-case name from matching in part: $HOMEdir yields neither HOME
    // nor HOM. Group 2 holds the operator of forms such as ${NAME:-x}.
    static const QRegularExpression use(QStringLiteral("\\$\\{?([A-Z_][A-Z0-9_]*)(?![A-Za-z0-9_])(:?[-+?=])?"));
    // One group for each way to set a variable: an assignment, a for loop and read. A match fills
    // just one of them.
    static const QRegularExpression set(QStringLiteral(
        "(?:^|[\\s;&|(])(?:(?:export|local|readonly|declare(?:\\s+-\\w+)?)\\s+)?([A-Z_][A-Z0-9_]*)\\+?=|"
        "\\bfor\\s+([A-Z_][A-Z0-9_]*)\\s+in\\b|\\bread\\s+(?:-\\w+\\s+)*([A-Z_][A-Z0-9_]*)"));
    QStringList lines = text.split(QLatin1Char('\n'));
    // Comment lines are emptied and not removed, so the index still gives the right line number.
    for (QString &line : lines) {
        if (line.trimmed().startsWith(QLatin1Char('#')))
            line.clear();
    }
    // Collected from the whole script before any use is judged, so a variable set below its first
    // use also counts as set.
    QSet<QString> assigned;
    for (const QString &line : lines) {
        auto matches = set.globalMatch(line);
        while (matches.hasNext()) {
            const QRegularExpressionMatch m = matches.next();
            for (int group = 1; group <= 3; ++group) {
                if (!m.captured(group).isEmpty())
                    assigned.insert(m.captured(group));
            }
        }
    }
    for (int i = 0; i < lines.size(); ++i) {
        auto matches = use.globalMatch(lines.at(i));
        while (matches.hasNext()) {
            const QRegularExpressionMatch m = matches.next();
            const QString name = m.captured(1);
            // With OUT=x in the script, $OUT is not recorded but ${OUT:-y} is.
            if ((!assigned.contains(name) || !m.captured(2).isEmpty()) && !notEnvironment.contains(name))
                found(name, QStringLiteral("%1:%2").arg(relative).arg(i + 1));
        }
    }
}

void TestEnvironmentMap::scanCmake(const QString &relative, const QString &text)
{
    // The dollar sign is not part of the pattern, so if(DEFINED ENV{NAME}) counts as well as
    // $ENV{NAME}.
    static const QRegularExpression env(QStringLiteral("ENV\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        auto matches = env.globalMatch(lines.at(i));
        while (matches.hasNext())
            found(matches.next().captured(1), QStringLiteral("%1:%2").arg(relative).arg(i + 1));
    }
}

// A name, or a prefix read with the rest appended, that the table covers.
bool TestEnvironmentMap::listed(const QString &name) const
{
    // A name ending in an underscore is a prefix with its rest unknown, so only a listed prefix
    // can cover it.
    if (!name.endsWith(QLatin1Char('_')) && listedNames.contains(name))
        return true;
    for (const QString &prefix : listedPrefixes) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

void TestEnvironmentMap::everyReadVariableIsListed()
{
    // Gathered in full before the test fails, so one run names every missing variable with the
    // first place that reads it.
    QStringList missing;
    for (auto it = reads.cbegin(); it != reads.cend(); ++it) {
        if (!listed(it.key()))
            missing << it.key() + QStringLiteral(" (") + it.value().first() + QLatin1Char(')');
    }
    for (const QString &line : missing)
        qWarning("read, but not in docs/architecture.md: %s", qPrintable(line));
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 variables not in the map").arg(missing.size())));
}

void TestEnvironmentMap::everyListedVariableIsRead()
{
    QStringList unread;
    for (const QString &name : listedNames) {
        if (!reads.contains(name))
            unread << name;
    }
    for (const QString &prefix : listedPrefixes) {
        bool any = false;
        // One read is enough for a prefix, be it a full name or the bare prefix itself.
        for (auto it = reads.cbegin(); it != reads.cend() && !any; ++it)
            any = it.key().startsWith(prefix);
        if (!any)
            unread << prefix + QLatin1Char('*');
    }
    QVERIFY2(unread.isEmpty(), qPrintable(QStringLiteral("listed, but read nowhere: ") + unread.join(u' ')));
}

// The map says the server reads none: no read in the layers' folders.
void TestEnvironmentMap::theServerReadsNone()
{
    QStringList inServer;
    const QRegularExpression layer(QStringLiteral("^(app|common|db|gateway|lorawan|webapi)/"));
    for (auto it = reads.cbegin(); it != reads.cend(); ++it) {
        // Looks at every place and not just the first, since a variable may be read by a script
        // and in a layer too.
        for (const QString &where : it.value()) {
            // Places begin with the path relative to the root, so common/x.cpp:3 matches and
            // tests/common/x.cpp:3 does not.
            if (layer.match(where).hasMatch())
                inServer << it.key() + QStringLiteral(" (") + where + QLatin1Char(')');
        }
    }
    QVERIFY2(inServer.isEmpty(), qPrintable(inServer.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(TestEnvironmentMap)
#include "tst_environment_map.moc"
