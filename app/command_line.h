// Command line of the server process: only help and version texts; settings come from
// "settings.conf". Main thread, before anything starts.
#pragma once

#include <QString>

// 0 when the server may start, else the exit code to end with.
int parseArguments(bool print);
int printUsage(const QString &program, bool print, int result);
void printVersion();
void setAppVersion(const char *version, const char *extra);
