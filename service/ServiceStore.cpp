#include "service/ServiceStore.h"

#include "service/PostgresStore.h"
#include "service/SqliteStore.h"

#include <QStandardPaths>

QString TServiceStore::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/relayvane-service/relayvane-service.db");
}

std::unique_ptr<TServiceStore> TServiceStore::Open(const QString &Where) {
    if (Where.startsWith(u"postgresql://") || Where.startsWith(u"postgres://"))
        return std::make_unique<TPostgresStore>(Where);
    return std::make_unique<TSqliteStore>(Where);
}
