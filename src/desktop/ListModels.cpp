#include "desktop/ListModels.h"

#include "models/Format.h"
#include "services/StorageService.h"

namespace nookbox {

namespace {

QString usageText(std::int64_t bytes, std::int64_t files)
{
    return QString::fromStdString(formatBytes(bytes)) + QStringLiteral(" · ") + QString::number(files) +
           QStringLiteral(" файлов");
}

}  // namespace

QString resultKind(const std::string &result)
{
    if (result == "ok")
        return QStringLiteral("ok");
    if (result == "bad_code" || result == "quota_exceeded" || result == "integrity")
        return QStringLiteral("error");
    return QStringLiteral("other");
}

QString shortHash(const std::string &hash)
{
    const QString h = QString::fromStdString(hash);
    return h.size() > 12 ? h.left(12) + QStringLiteral("…") : h;
}

AuditRow auditRow(const AuditEntry &e)
{
    AuditRow row;
    const QString op = QString::fromStdString(e.op);
    row.avatar = op.isEmpty() ? QString() : op.left(1);
    row.title = op + QStringLiteral(" · ") + QString::fromStdString(e.result);
    row.resultKind = resultKind(e.result);
    QStringList parts{QString::fromStdString(formatTimestamp(e.ts))};
    if (e.userUuid)
        parts << QStringLiteral("peer: ") + QString::fromStdString(*e.userUuid);
    if (e.hash)
        parts << QStringLiteral("hash: ") + shortHash(*e.hash);
    if (e.size > 0)
        parts << QString::fromStdString(formatBytes(e.size));
    if (!e.detail.empty())
        parts << QString::fromStdString(e.detail);
    row.subtitle = parts.join(QStringLiteral(" · "));
    return row;
}

// --- the shared part ---

void ServiceListModel::setService(StorageService *service)
{
    if (service == _service)
        return;
    if (_service)
        disconnect(_service, nullptr, this, nullptr);
    _service = service;
    if (_service)
        connect(_service, &StorageService::changed, this, &ServiceListModel::refresh);
    Q_EMIT serviceChanged();
    refresh();
}

void ServiceListModel::refresh()
{
    if (!_readRows(_service))
        return;
    const int before = _rowCount();
    beginResetModel();
    _takeRows();
    endResetModel();
    if (_rowCount() != before)
        Q_EMIT countChanged();
}

int ServiceListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : _rowCount(); }

// --- devices ---

bool PeerListModel::_readRows(StorageService *service)
{
    _fresh.clear();
    if (service) {
        for (const StorageService::PeerReport &r : service->peerReports()) {
            PeerRow row;
            row.userUuid = QString::fromStdString(r.peer.userUuid);
            row.name = QString::fromStdString(r.peer.name);
            row.title = row.name.isEmpty() ? row.userUuid : row.name;
            row.fingerprint = QString::fromStdString(peerFingerprint(r.peer.pubkey));
            row.added = QString::fromStdString(formatTimestamp(r.peer.addedAt));
            if (r.lastAccess)
                row.lastAccess = QString::fromStdString(formatTimestamp(*r.lastAccess));
            row.usage = usageText(r.usedBytes, r.usedFiles);
            _fresh.push_back(std::move(row));
        }
    }
    return _fresh != _rows;
}

QVariant PeerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const PeerRow &r = _rows[std::size_t(index.row())];
    switch (role) {
    case UserUuidRole: return r.userUuid;
    case NameRole: return r.name;
    case TitleRole: return r.title;
    case FingerprintRole: return r.fingerprint;
    case AddedRole: return r.added;
    case LastAccessRole: return r.lastAccess;
    case UsageRole: return r.usage;
    default: return {};
    }
}

QHash<int, QByteArray> PeerListModel::roleNames() const
{
    return {{UserUuidRole, "userUuid"}, {NameRole, "name"},         {TitleRole, "title"}, {FingerprintRole, "fingerprint"},
            {AddedRole, "added"},       {LastAccessRole, "lastAccess"}, {UsageRole, "usage"}};
}

// --- events ---

bool AuditListModel::_readRows(StorageService *service)
{
    _fresh.clear();
    if (service) {
        for (const AuditEntry &e : service->listAudit())
            _fresh.push_back(auditRow(e));
    }
    return _fresh != _rows;
}

QVariant AuditListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const AuditRow &r = _rows[std::size_t(index.row())];
    switch (role) {
    case AvatarRole: return r.avatar;
    case TitleRole: return r.title;
    case ResultKindRole: return r.resultKind;
    case SubtitleRole: return r.subtitle;
    default: return {};
    }
}

QHash<int, QByteArray> AuditListModel::roleNames() const
{
    return {{AvatarRole, "avatar"}, {TitleRole, "title"}, {ResultKindRole, "resultKind"}, {SubtitleRole, "subtitle"}};
}

}  // namespace nookbox
