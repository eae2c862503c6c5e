/*
 * Reads the process arguments and writes the help, version and error texts to standard output.
 * parseArguments walks the list that QCoreApplication holds, so the application object must exist
 * first, and printVersion shows the name and version set on it. The print flag silences the texts
 * but leaves the result as it is.
 */
#include "app/command_line.h"

#include "common/shell_vocabulary.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {
void printLine(const QString &line)
{
    // The length written is that of the UTF-8 bytes, since one character can take several.
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace

int printUsage(const QString &program, bool print, int result)
{
    if (print) {
        printLine(QStringLiteral("Usage: ") + program + QStringLiteral(" <cmd>"));
        printLine(QStringLiteral("    where cmd is: "));
        const QString indent(4, QLatin1Char(' '));
        const QString gap(13, QLatin1Char(' '));
        printLine(indent + QStringLiteral("--verbose") + gap + QStringLiteral("make application more verbose"));
        printLine(indent + QStringLiteral("--quiet") + gap + QStringLiteral("no any output"));
        printLine(indent + QStringLiteral("--version") + gap + QStringLiteral("get application version"));
        printLine(indent + QStringLiteral("--log-format=<format>") +
                  QStringLiteral(" set log format: 'short'(by default) or 'long'"));
        printLine(indent + QStringLiteral("--help") + QString(16, QLatin1Char(' ')) + QStringLiteral("this message"));
    }
    // Handed back unchanged, printed or not, so that a caller shows the help and sets its code in
    // one statement.
    return result;
}

void printVersion()
{
    printLine(QCoreApplication::applicationName() + QLatin1Char(' ') +
              QCoreApplication::applicationVersion());
}

void setAppVersion(const char *version, const char *extra)
{
    QString text = QString::fromUtf8(version);
    // Version "1.2" with extra "beta" gives "1.2(beta)"; a null or empty extra adds no brackets.
    if (extra && *extra)
        text += QLatin1Char('(') + QString::fromUtf8(extra) + QLatin1Char(')');
    QCoreApplication::setApplicationVersion(text);
}

int parseArguments(bool print)
{
    const QStringList args = QCoreApplication::arguments();
    int result = 0;
    // Entry 0 is the program itself. The loop goes on after a -1, so two unknown options print two
    // errors and the usage twice.
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--help")) {
            result = printUsage(args.first(), print, -1);
        } else if (arg == QLatin1String("--version")) {
            if (print)
                printVersion();
            result = -1;
        } else if (arg == QLatin1String("--quiet") || arg == QLatin1String("--verbose") ||
                   arg.startsWith(QLatin1String("--log-format"))) {
            // accepted, changes nothing
        } else if (arg == QLatin1String("test_arg")) {
            result = 0;
        } else {
            if (print)
                printLine(QStringLiteral("Error: Unknown option - ") + arg);
            result = printUsage(args.first(), print, -1);
        }
    }
    return result;
}
