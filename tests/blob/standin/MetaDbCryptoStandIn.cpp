// Linked into the blob tests only while the library has no at-rest encryption of the metadata
// database (see tests/CMakeLists.txt). These tests open the database without a key, which needs
// only the two path functions; the others refuse loudly instead of pretending to work.
#include "models/Models.h"
#include "storage/MetaDbCrypto.h"

namespace nookbox {

QString MetaDbCrypto::dbPath(const QString &storageFolder)
{
    return storageFolder + QStringLiteral("/meta.db");
}

QString MetaDbCrypto::encryptedPath(const QString &dbPath)
{
    return dbPath + QStringLiteral(".enc");
}

QCoro::Task<void> MetaDbCrypto::encryptDatabaseFile(QString, QByteArray)
{
    throw HvnError("database encryption is not part of this test build");
    co_return;
}

QCoro::Task<void> MetaDbCrypto::decryptDatabaseFile(QString, QString, QByteArray)
{
    throw HvnError("database encryption is not part of this test build");
    co_return;
}

QCoro::Task<void> MetaDbCrypto::recoverCrashState(QString, QString, QByteArray)
{
    throw HvnError("database encryption is not part of this test build");
    co_return;
}

}  // namespace nookbox
