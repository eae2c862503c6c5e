#include "common/random_generator.h"

#include <QMutex>
#include <QRandomGenerator>
#include <QUuid>

namespace {
// Guards the creation of the instance and every draw of any generator; taken by the main
// thread, the MAC thread and the gateway handler threads.
QMutex generatorMutex;
CRandomGenerator *instance = nullptr;
}  // namespace

CRandomGenerator::CRandomGenerator(uint32_t seed) : QObject(nullptr), engine(std::make_unique<std::mt19937>(seed))
{
    (*engine)();
    currentValue = (*engine)();
}

CRandomGenerator *CRandomGenerator::getInstance()
{
    QMutexLocker locker(&generatorMutex);
    if (!instance)
        instance = new CRandomGenerator(QRandomGenerator::system()->generate());
    return instance;
}

uint32_t CRandomGenerator::nextValue()
{
    QMutexLocker locker(&generatorMutex);
    return static_cast<uint32_t>((*engine)());
}

QString generateUuid()
{
    return QUuid::createUuid().toString();
}

double roundTo(double x, uint16_t n)
{
    static const double powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const double factor = powers[n > 6 ? 6 : n];
    const double product = x * factor;
    int32_t a = static_cast<int32_t>(product);
    // An exact half stays where truncation put it.
    if (product > 0) {
        if (product - a > 0.5)
            ++a;
    } else if (a - product > 0.5) {
        --a;
    }
    return a / factor;
}
