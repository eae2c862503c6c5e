// The process-wide random source (MT19937 seeded from the system's entropy), uuid names and
// decimal rounding. The generator is used from several threads; its draws are serialised.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <random>

class CRandomGenerator : public QObject
{
    Q_OBJECT
public:
    static CRandomGenerator *getInstance();

    // A generator with a known seed; the process-wide one is seeded from the system instead.
    explicit CRandomGenerator(uint32_t seed);

    uint32_t nextValue();

signals:
    void generateNewValue();

private:
    uint32_t currentValue = 0;
    std::unique_ptr<std::mt19937> engine;
};

QString generateUuid();
double roundTo(double x, uint16_t n);
