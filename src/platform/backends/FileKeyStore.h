#pragma once
// Key-store entries in a file of the user's own, for machines without a desktop session (no
// Secret Service): "$XDG_CONFIG_HOME/nookbox/keys", mode 0600 in a folder of mode 0700, written
// through a temporary file and a rename. With a passphrase the entries are sealed: scrypt
// derives a key from it, AES-256-GCM encrypts them.
//
// The file lives outside the storage folder, so a copy of that folder never carries its keys.

#include "platform/SecureValueStore.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace nookbox {

class FileKeyStore : public SecureValueStore {
public:
    static constexpr const char *kPassphraseFileVar = "NOOKBOX_KEY_PASSPHRASE_FILE";
    // A systemd credential of this name is used when the variable above is not set.
    static constexpr const char *kCredentialName = "nookbox-passphrase";

    // passphrase: seal the entries with it (absent: the file is not sealed).
    explicit FileKeyStore(QString path, std::optional<QByteArray> passphrase = std::nullopt);
    ~FileKeyStore() override;

    // "$XDG_CONFIG_HOME/nookbox/keys".
    static QString defaultPath();
    // The passphrase named by NOOKBOX_KEY_PASSPHRASE_FILE, else by the systemd credential
    // "$CREDENTIALS_DIRECTORY/nookbox-passphrase", else none. A trailing line end is not part of
    // it. KeyStoreError when the named file cannot be read or is empty.
    static std::optional<QByteArray> passphraseFromEnvironment();

    const QString &path() const { return _path; }

    // Reads the file (when there is one): KeyStoreError when it cannot be read, is not a key
    // file, is sealed and no passphrase is given, or the passphrase does not open it. Nothing is
    // written then.
    QCoro::Task<void> ensureReady() override;
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QString describe() const override;

private:
    void _load();
    void _save() const;

    QString _path;
    std::optional<QByteArray> _passphrase;
    QMap<QString, QString> _entries;
    bool _loaded = false;
};

}  // namespace nookbox
