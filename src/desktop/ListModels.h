#pragma once
// The lists of the main window (devices, events, reach channels) as list models over the storage
// service.

#include "app/ReachChannel.h"
#include "models/Records.h"
#include "storage/MetaDb.h"

#include <QAbstractListModel>
#include <QHash>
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
    // "1.5 MB · 3 файла".
    QString usage;
    // When its last signed request arrived (Unix seconds); 0 before the first.
    qint64 lastSeen = 0;
    // It has spoken TLS to the node (from then on the node refuses it plain HTTP).
    bool usesTls = false;
    bool operator==(const PeerRow &) const = default;
};

// One audit entry as the events page shows it.
struct AuditRow {
    // The row id in the log, which tells the rows apart.
    qint64 id = 0;
    QString avatar;
    QString title;
    // "ok", "error" or "other": which colour the title takes.
    QString resultKind;
    QString subtitle;
    bool operator==(const AuditRow &) const = default;
};

// One reach channel as the overview shows it.
struct ReachRow {
    // "mdns", "relay", "discovery".
    QString name;
    // "up", "failed" or "off".
    QString state;
    // Why it is not up (the node's English text); empty when it is, or was not tried.
    QString reason;
    // The line the overview shows for it.
    QString summary;
    bool operator==(const ReachRow &) const = default;
};

// "1 файл", "2 файла", "5 файлов" in the window's language (Russian forms from nookbox_ru.ts).
QString filesText(qint64 files);
// The paired devices' shown names by user id (nameless ones absent).
using DeviceNames = QHash<QString, QString>;
// A row names its device by the name it has now, else (nameless, or gone) by its id.
AuditRow auditRow(const AuditEntry &entry, const DeviceNames &names = {});
ReachRow reachRow(const ReachReport &report);
// "ok", "error" (bad_code, quota_exceeded, integrity, insufficient_storage) or "other".
QString resultKind(const std::string &result);
// The first 12 characters and "…" when longer.
QString shortHash(const std::string &hash);

// A list over the storage service: re-read when the service announces a change of what it
// shows, and on refresh(). The rows are updated in place (rows that went are removed, new ones
// inserted, changed ones changed), never reset for a refresh, so that a view keeps its scroll
// position, its current item and its focus.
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
    // Reads the rows anew (none without a service) and applies them with _apply.
    virtual void _update(StorageService *service) = 0;
    virtual int _rowCount() const = 0;
    // The service's signal that tells of a change of these rows.
    virtual void _connect(StorageService *service) = 0;
    // Makes fresh the model's rows with the fewest row operations: rows whose key went are
    // removed, new ones inserted, rows with a known key changed where they differ. Only when
    // known rows come in another order is the model reset.
    template <class Row, class KeyOf>
    void _apply(std::vector<Row> &rows, std::vector<Row> fresh, KeyOf keyOf);

private:
    QPointer<StorageService> _service;
};

// The paired devices, or those whose name or id holds the search text (any case).
class PeerListModel : public ServiceListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    // Every paired device, whatever the search shows.
    Q_PROPERTY(int total READ total NOTIFY totalChanged)
public:
    enum Role {
        UserUuidRole = Qt::UserRole + 1,
        NameRole,
        TitleRole,
        FingerprintRole,
        AddedRole,
        LastAccessRole,
        UsageRole,
        LastSeenRole,
        UsesTlsRole
    };
    using ServiceListModel::ServiceListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString search() const { return _search; }
    void setSearch(const QString &search);
    int total() const { return _total; }

Q_SIGNALS:
    void searchChanged();
    void totalChanged();

protected:
    void _update(StorageService *service) override;
    int _rowCount() const override { return int(_rows.size()); }
    void _connect(StorageService *service) override;

private:
    std::vector<PeerRow> _rows;
    QString _search;
    int _total = 0;
};

// The events page: the newest entries of one kind ("all", "uploads", "downloads", "deletions",
// "pairings", "errors") and of one device or all, a page of 200 at first and 200 more at each
// showMore().
class AuditListModel : public ServiceListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    // The user id whose entries are shown; empty: every device's.
    Q_PROPERTY(QString device READ device WRITE setDevice NOTIFY deviceChanged)
    // The paired devices to choose from: {userId, title} each, newest first.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    // Older entries of this kind exist beyond the rows shown.
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY hasMoreChanged)
public:
    static constexpr int kPageRows = 200;
    enum Role { AvatarRole = Qt::UserRole + 1, TitleRole, ResultKindRole, SubtitleRole };
    using ServiceListModel::ServiceListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString filter() const { return _filter; }
    // An unknown name shows all entries.
    void setFilter(const QString &filter);
    QString device() const { return _device; }
    void setDevice(const QString &userId);
    QVariantList devices() const { return _devices; }
    bool hasMore() const { return _hasMore; }
    Q_INVOKABLE void showMore();
    // The query a filter name stands for (limit left to the caller).
    static MetaDb::AuditQuery queryFor(const QString &filter);

Q_SIGNALS:
    void filterChanged();
    void deviceChanged();
    void devicesChanged();
    void hasMoreChanged();

protected:
    void _update(StorageService *service) override;
    int _rowCount() const override { return int(_rows.size()); }
    void _connect(StorageService *service) override;

private:
    std::vector<AuditRow> _rows;
    QString _filter = QStringLiteral("all");
    QString _device;
    QVariantList _devices;
    int _limit = kPageRows;
    bool _hasMore = false;
};

// The overview's reach channels: one row per channel, always all of them in the order they
// start, each changed in place when the service announces a change.
class ReachListModel : public ServiceListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Role { NameRole = Qt::UserRole + 1, StateRole, ReasonRole, SummaryRole };
    using ServiceListModel::ServiceListModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    void _update(StorageService *service) override;
    int _rowCount() const override { return int(_rows.size()); }
    void _connect(StorageService *service) override;

private:
    std::vector<ReachRow> _rows;
};

}  // namespace nookbox
