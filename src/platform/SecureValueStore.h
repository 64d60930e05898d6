#pragma once
// The operating system's secure key store, as the node needs it: text entries of the
// current user, read and written asynchronously.

#include <QString>

#include <QCoroTask>

#include "models/Errors.h"

#include <optional>
#include <stdexcept>

namespace nookbox {

class KeyStoreError : public HvnError {
public:
    using HvnError::HvnError;
};

class SecureValueStore {
public:
    virtual ~SecureValueStore() = default;
    // Sets up the connection to the platform facility; called once per process.
    virtual QCoro::Task<void> ensureReady() = 0;
    // The entry's text, or nullopt when there is none. Other failures throw KeyStoreError.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores the text, replacing an earlier value. Failures throw KeyStoreError.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Where the entries live, for messages: "the system key store", "the key file /path".
    virtual QString describe() const = 0;
};

}  // namespace nookbox
