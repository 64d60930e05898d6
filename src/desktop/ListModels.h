#pragma once
// The devices and events lists of the main window as list models over the storage service.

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

// A list over the storage service: re-read on every change the service announces and on
// refresh(); views are told only when the rows differ.
class ServiceListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(nookbox::StorageService *service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    StorageService *service() const { return _service; }
    void setService(StorageService *service);
    Q_INVOKABLE void refresh();
    int rowCount(const QModelIndex &parent = {}) const override;

Q_SIGNALS:
    void serviceChanged();
    void countChanged();

protected:
    // Reads the rows anew (none without a service); true when they differ from the ones held.
    virtual bool _readRows(StorageService *service) = 0;
    // Makes the rows read last the model's rows.
    virtual void _takeRows() = 0;
    virtual int _rowCount() const = 0;

private:
    QPointer<StorageService> _service;
};

class PeerListModel : public ServiceListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Role { UserUuidRole = Qt::UserRole + 1, NameRole, TitleRole, FingerprintRole, AddedRole, LastAccessRole, UsageRole };
    using ServiceListModel::ServiceListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    bool _readRows(StorageService *service) override;
    void _takeRows() override { _rows = std::move(_fresh); }
    int _rowCount() const override { return int(_rows.size()); }

private:
    std::vector<PeerRow> _rows, _fresh;
};

class AuditListModel : public ServiceListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Role { AvatarRole = Qt::UserRole + 1, TitleRole, ResultKindRole, SubtitleRole };
    using ServiceListModel::ServiceListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    bool _readRows(StorageService *service) override;
    void _takeRows() override { _rows = std::move(_fresh); }
    int _rowCount() const override { return int(_rows.size()); }

private:
    std::vector<AuditRow> _rows, _fresh;
};

}  // namespace nookbox
