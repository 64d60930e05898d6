#pragma once
// The devices and events lists of the main window as list models over the storage service.
// refresh() re-reads the service and changes the model only when the rows differ, so views
// keep their delegates while nothing changed.

#include "models/Models.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqml.h>

#include <vector>

namespace nookbox {

class StorageService;

// One paired device as the devices page shows it.
struct PeerRow {
    QString userUuid;
    QString name;
    // The name, or the user id when the name is empty.
    QString title;
    QString fingerprint;
    QString added;
    // Empty when none of its blobs was ever read.
    QString lastAccess;
    // "1.5 MB · 3 файлов".
    QString usage;
    bool operator==(const PeerRow &) const = default;
};

// One audit entry as the events page shows it.
struct AuditRow {
    QString avatar;
    QString title;
    // "ok", "error" or "other": which colour the title takes.
    QString resultKind;
    QString subtitle;
    bool operator==(const AuditRow &) const = default;
};

AuditRow auditRow(const AuditEntry &entry);
// "ok", "error" (bad_code, quota_exceeded, integrity) or "other".
QString resultKind(const std::string &result);
// The first 12 characters and "…" when longer.
QString shortHash(const std::string &hash);

class PeerListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(nookbox::StorageService *service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { UserUuidRole = Qt::UserRole + 1, NameRole, TitleRole, FingerprintRole, AddedRole, LastAccessRole, UsageRole };
    using QAbstractListModel::QAbstractListModel;

    StorageService *service() const { return _service; }
    void setService(StorageService *service);
    Q_INVOKABLE void refresh();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void serviceChanged();
    void countChanged();

private:
    QPointer<StorageService> _service;
    std::vector<PeerRow> _rows;
};

class AuditListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(nookbox::StorageService *service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { AvatarRole = Qt::UserRole + 1, TitleRole, ResultKindRole, SubtitleRole };
    using QAbstractListModel::QAbstractListModel;

    StorageService *service() const { return _service; }
    void setService(StorageService *service);
    Q_INVOKABLE void refresh();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void serviceChanged();
    void countChanged();

private:
    QPointer<StorageService> _service;
    std::vector<AuditRow> _rows;
};

}  // namespace nookbox
