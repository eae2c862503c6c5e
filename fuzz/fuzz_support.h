// Shared pieces of the fuzz targets: silent logging and a check that stops the run.
#pragma once

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

// A broken property is a finding: report it and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                        \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// Log lines of the code under test (no console runs here) would only slow the run down.
inline void fuzzQuietLogging()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}
