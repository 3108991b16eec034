/*
 * Chooses the store backend from the form of its location and gives the default file location. It
 * also builds a per-process name that RunDueSources uses as the owner of its source claims.
 */
#include "service/ServiceStore.h"

#include "service/PostgresStore.h"
#include "service/SqliteStore.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QSysInfo>

QString TServiceStore::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/relayvane-service/relayvane-service.db");
}

std::unique_ptr<TServiceStore> TServiceStore::Open(const QString &Where) {
    if (Where.startsWith(u"postgresql://") || Where.startsWith(u"postgres://"))
        return std::make_unique<TPostgresStore>(Where);
    return std::make_unique<TSqliteStore>(Where);
}

QString TServiceStore::InstanceName() {
    // Built once per process from the host name, the process id and eight hex digits of system
    // randomness, so two processes on one host get different names even with a reused pid.
    static const QString name = QStringLiteral("%1:%2:%3")
                                    .arg(QSysInfo::machineHostName())
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return name;
}
