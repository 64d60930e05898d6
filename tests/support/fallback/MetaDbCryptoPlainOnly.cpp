// Linked into the tests only while the library has no database encryption at rest of its own
// (see tests/CMakeLists.txt): the file names, and a clear failure for every encrypted operation.
// The tests that use it open their databases without a key, which never encrypts.
#include "models/Models.h"
#include "storage/MetaDbCrypto.h"

#include <QDir>

namespace nookbox {

QString MetaDbCrypto::dbPath(const QString &storageFolder)
{
    return QDir(storageFolder).filePath(QStringLiteral("meta.db"));
}

QString MetaDbCrypto::encryptedPath(const QString &dbPath)
{
    return dbPath + QStringLiteral(".enc");
}

QCoro::Task<void> MetaDbCrypto::encryptDatabaseFile(QString, QByteArray)
{
    throw HvnError("database encryption is not part of this build");
    co_return;
}

QCoro::Task<void> MetaDbCrypto::decryptDatabaseFile(QString, QString, QByteArray)
{
    throw HvnError("database encryption is not part of this build");
    co_return;
}

QCoro::Task<void> MetaDbCrypto::recoverCrashState(QString, QString, QByteArray)
{
    throw HvnError("database encryption is not part of this build");
    co_return;
}

void MetaDbCrypto::setStepHook(std::function<void(const char *)>)
{
}

}  // namespace nookbox
