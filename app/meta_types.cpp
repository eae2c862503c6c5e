#include "app/app_controller.h"

#include "common/console_message.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QStringList>

#include <cstdint>

void registerSharedMetaTypes()
{
    // Names as the call sites spell them; Qt normalises each and files aliases where they differ.
    qRegisterMetaType<CONS::SConsoleMsg>("CONS::SConsoleMsg");
    qRegisterMetaType<QMap<QString, bool>>("QMap<QString,bool>");
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<QStringList>("QStringList");
    qRegisterMetaType<QStringList>("QList < QString >");
    qRegisterMetaType<QList<QPair<QString, uint64_t>>>("QList < QPair < QString, uint64_t > >");
    qRegisterMetaType<QList<QPair<QString, bool>>>("QList < QPair<QString, bool> >");
    qRegisterMetaType<QList<QPair<QString, QString>>>("QList< QPair< QString, QString> >");
}
