/*
 * Feeds the main window's device, event and reach channel lists from the storage service. A
 * service signal, a new search or filter, or a call from QML leads to refresh(), which has the
 * subclass's _update read all its rows anew as display text. _update then hands them to _apply,
 * which merges them into the rows held by key, so views see small row operations instead of a
 * reset. Signals for values beside the rows, such as total or hasMore, go out only when the value
 * differs. setService must come first for a list to have rows, since without a service each
 * _update builds an empty set.
 */
#include "desktop/ListModels.h"

#include "models/Format.h"
#include "models/Text.h"
#include "services/StorageService.h"

#include <QCoreApplication>
#include <QSet>

#include <climits>

#include <array>
#include <iterator>

namespace nookbox {

namespace {

QString usageText(std::int64_t bytes, std::int64_t files)
{
    return QString::fromStdString(formatBytes(bytes)) + QStringLiteral(" · ") + filesText(files);
}

// What the overview says of each channel when it is up, when a start that tried it failed, and
// when it is off. A relay or registry that is set up but not reached names what to check
// instead of asking for settings that are there; the LAN advertisement has nothing to set up.
// Translated where the row is made.
constexpr std::array<ReachChannelWording, kReachChannelCount> kReachSummaries{{
    {ReachChannelId::mdns, "mDNS", QT_TRANSLATE_NOOP("ListModels", "_qor-hvn._tcp (автообнаружение в LAN)"),
     QT_TRANSLATE_NOOP("ListModels", "выключен или недоступен"), QT_TRANSLATE_NOOP("ListModels", "выключен или недоступен")},
    {ReachChannelId::relay, "Relay agent", QT_TRANSLATE_NOOP("ListModels", "подключён (NAT fallback)"),
     QT_TRANSLATE_NOOP("ListModels", "нет связи с relay (проверьте HVN_RELAY_URL и сеть)"),
     QT_TRANSLATE_NOOP("ListModels", "не подключён (задайте HVN_RELAY_URL)")},
    {ReachChannelId::discovery, "Discovery", QT_TRANSLATE_NOOP("ListModels", "зарегистрирован в каталоге"),
     QT_TRANSLATE_NOOP("ListModels", "нет регистрации в каталоге (проверьте HVN_DISCOVERY_URL, HVN_STORAGE_NODE_ID и токен)"),
     QT_TRANSLATE_NOOP("ListModels", "не активен (HVN_DISCOVERY_URL / HVN_STORAGE_NODE_ID)")},
}};
// reachRow indexes the table by the number of the channel id, so a table that fails this check
// must not build.
static_assert(coversReachChannels(kReachSummaries));

// The length is passed along because a string_view need not end in a NUL.
QString fromView(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

}  // namespace

QString filesText(qint64 files)
{
    // Qt counts in int; no store holds more files than that.
    const int n = files > INT_MAX ? INT_MAX : int(files);
    // The number chooses the plural form from the installed translation; without one, %n is just
    // replaced in the source text.
    return QCoreApplication::translate("ListModels", "%n файлов", nullptr, n);
}

ReachRow reachRow(const ReachReport &report)
{
    // Relies on the table's rows standing in the order of the ReachChannelId values.
    const ReachChannelWording &wording = kReachSummaries[std::size_t(report.id)];
    ReachRow row;
    row.name = fromView(reachChannelName(report.id));
    row.state = report.state == ReachState::up       ? QStringLiteral("up")
                : report.state == ReachState::failed ? QStringLiteral("failed")
                                                     : QStringLiteral("off");
    row.reason = QString::fromStdString(report.reason);
    // The wordings are literals, so their views end in a NUL.
    row.summary = fromView(wording.title) + QStringLiteral(": ")
                  + QCoreApplication::translate("ListModels", wording.text(report.state).data());
    return row;
}

QString resultKind(const std::string &result)
{
    // A text that is not a known result gives an empty optional, which equals no result and so
    // ends up as "other".
    const auto known = auditResultFromText(result);
    if (known == AuditResult::ok)
        return QStringLiteral("ok");
    return known && isError(*known) ? QStringLiteral("error") : QStringLiteral("other");
}

QString shortHash(const std::string &hash)
{
    const QString h = QString::fromStdString(hash);
    // A hash of exactly 12 characters is kept whole; one of 13 loses its last character to the
    // ellipsis.
    return h.size() > 12 ? h.left(12) + QStringLiteral("…") : h;
}

AuditRow auditRow(const AuditEntry &e, const DeviceNames &names)
{
    AuditRow row;
    row.id = e.id;
    const QString op = QString::fromStdString(e.op);
    row.avatar = op.isEmpty() ? QString() : op.left(1);
    // An entry with op "put", result "ok" and count 3 reads "put · ok ×3"; a count of 1 adds
    // nothing.
    row.title = op + QStringLiteral(" · ") + QString::fromStdString(e.result);
    if (e.count > 1)
        row.title += QStringLiteral(" ×") + QString::number(e.count);
    row.resultKind = resultKind(e.result);
    QStringList parts{QString::fromStdString(formatTimestamp(e.ts))};
    if (e.userUuid) {
        const QString id = QString::fromStdString(*e.userUuid);
        // The id serves as lookup key and as fallback, so an entry of a device no longer paired
        // still says whose it was.
        parts << QStringLiteral("peer: ") + names.value(id, id);
    }
    if (e.hash)
        parts << QStringLiteral("hash: ") + shortHash(*e.hash);
    // Entries without a size leave the part out instead of showing zero bytes.
    if (e.size > 0)
        parts << QString::fromStdString(formatBytes(e.size));
    if (!e.detail.empty())
        parts << QString::fromStdString(escapeControls(e.detail));
    row.subtitle = parts.join(QStringLiteral(" · "));
    return row;
}

// --- the shared part ---

void ServiceListModel::setService(StorageService *service)
{
    if (service == _service)
        return;
    // The old service must be cut off before the pointer changes, or its signals would go on
    // refreshing a list that now reads from another service.
    if (_service)
        disconnect(_service, nullptr, this, nullptr);
    _service = service;
    if (_service)
        _connect(_service);
    Q_EMIT serviceChanged();
    refresh();
}

void ServiceListModel::refresh()
{
    // _update announces the row operations itself; the count property has its own signal, sent
    // after the rows are in place and only when the number differs.
    const int before = _rowCount();
    _update(_service);
    if (_rowCount() != before)
        Q_EMIT countChanged();
}

// Works in three passes: remove the rows whose key is gone, check that the remaining ones keep
// their order, then walk fresh from the front, changing or inserting. With A B C D held and X A C
// fresh, D and then B are removed, A C passes the check, and X is inserted at 0. Each change of
// rows stands between its begin and end call, as QAbstractItemModel demands.
template <class Row, class KeyOf>
void ServiceListModel::_apply(std::vector<Row> &rows, std::vector<Row> fresh, KeyOf keyOf)
{
    using Key = decltype(keyOf(rows.front()));
    QSet<Key> freshKeys, heldKeys;
    for (const Row &r : fresh)
        freshKeys.insert(keyOf(r));
    // Rows that went, in runs from the end.
    for (int i = int(rows.size()) - 1; i >= 0;) {
        if (freshKeys.contains(keyOf(rows[std::size_t(i)]))) {
            --i;
            continue;
        }
        const int last = i;
        while (i >= 0 && !freshKeys.contains(keyOf(rows[std::size_t(i)])))
            --i;
        // i now rests on the row before the run, or on -1, so the run is i + 1 to last, both
        // inclusive. Going from the end keeps the indexes still to be visited valid after the
        // erase.
        beginRemoveRows({}, i + 1, last);
        rows.erase(rows.begin() + (i + 1), rows.begin() + (last + 1));
        endRemoveRows();
    }
    // Collected after the removals, so it holds just the keys that are also in fresh.
    for (const Row &r : rows)
        heldKeys.insert(keyOf(r));
    // The rows held must come in the same order among the fresh ones.
    std::size_t k = 0;
    for (const Row &r : fresh) {
        if (!heldKeys.contains(keyOf(r)))
            continue;
        // The bounds test matters when fresh repeats a held key: with A held and A A fresh, k is
        // already 1 at the second A, and the model is reset instead of reading past the end.
        if (k >= rows.size() || keyOf(rows[k]) != keyOf(r)) {
            beginResetModel();
            rows = std::move(fresh);
            endResetModel();
            return;
        }
        ++k;
    }
    // Before each step the first i rows already equal the first i fresh ones. The order check
    // above guarantees that a fresh row not found at position i has a new key.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i < rows.size() && keyOf(rows[i]) == keyOf(fresh[i])) {
            // Unchanged rows send no dataChanged, so their delegates are left alone.
            if (!(rows[i] == fresh[i])) {
                rows[i] = std::move(fresh[i]);
                Q_EMIT dataChanged(index(int(i)), index(int(i)));
            }
            continue;
        }
        std::size_t end = i;
        // Gathers neighbouring new rows into one insert. At least fresh[i] itself is taken, so end
        // is greater than i and the loop moves on.
        while (end < fresh.size() && !heldKeys.contains(keyOf(fresh[end])))
            ++end;
        beginInsertRows({}, int(i), int(end) - 1);
        rows.insert(rows.begin() + std::ptrdiff_t(i), std::make_move_iterator(fresh.begin() + std::ptrdiff_t(i)),
                    std::make_move_iterator(fresh.begin() + std::ptrdiff_t(end)));
        endInsertRows();
        // The loop's own increment then lands on end, the first row after the inserted run.
        i = end - 1;
    }
}

// A flat list: a valid parent is one of the rows, and rows have no children.
int ServiceListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : _rowCount(); }

// --- devices ---

void PeerListModel::_connect(StorageService *service)
{
    connect(service, &StorageService::devicesChanged, this, &ServiceListModel::refresh);
}

void PeerListModel::setSearch(const QString &search)
{
    if (search == _search)
        return;
    _search = search;
    Q_EMIT searchChanged();
    refresh();
}

void PeerListModel::_update(StorageService *service)
{
    std::vector<PeerRow> fresh;
    int total = 0;
    // Only the comparison uses the trimmed text; the search property still reads back as it was
    // typed, so a text field bound to it keeps its spaces.
    const QString wanted = _search.trimmed();
    if (service) {
        const std::vector<StorageService::PeerReport> reports = service->peerReports();
        // Counted before the search filter, so total does not shrink with the rows shown.
        total = int(reports.size());
        for (const StorageService::PeerReport &r : reports) {
            PeerRow row;
            row.userUuid = QString::fromStdString(r.peer.userUuid);
            // Shown with controls and bidirectional characters written out: a name stored by an
            // older version may hold them, and they would reorder or hide what follows.
            row.name = QString::fromStdString(escapeControls(r.peer.name));
            row.title = row.name.isEmpty() ? row.userUuid : row.name;
            row.fingerprint = QString::fromStdString(peerFingerprint(r.peer.pubkey));
            row.added = QString::fromStdString(formatTimestamp(r.peer.addedAt));
            if (r.lastAccess)
                row.lastAccess = QString::fromStdString(formatTimestamp(*r.lastAccess));
            row.usage = usageText(r.usedBytes, r.usedFiles);
            row.lastSeen = r.lastSeen.value_or(0);
            row.usesTls = r.peer.usesTls;
            // The name as shown: what the user reads is what the search finds.
            if (!wanted.isEmpty() && !row.name.contains(wanted, Qt::CaseInsensitive)
                && !row.userUuid.contains(wanted, Qt::CaseInsensitive))
                continue;
            fresh.push_back(std::move(row));
        }
    }
    // Keyed by user id, so a renamed device changes in place and keeps its row in the view.
    _apply(_rows, std::move(fresh), [](const PeerRow &r) { return r.userUuid; });
    if (total != _total) {
        _total = total;
        Q_EMIT totalChanged();
    }
}

QVariant PeerListModel::data(const QModelIndex &index, int role) const
{
    // A view may still ask with an index from before rows went; such a request gets an empty
    // value.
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
    case LastSeenRole: return r.lastSeen;
    case UsesTlsRole: return r.usesTls;
    default: return {};
    }
}

QHash<int, QByteArray> PeerListModel::roleNames() const
{
    return {{UserUuidRole, "userUuid"}, {NameRole, "name"},         {TitleRole, "title"}, {FingerprintRole, "fingerprint"},
            {AddedRole, "added"},       {LastAccessRole, "lastAccess"}, {UsageRole, "usage"},
            {LastSeenRole, "lastSeen"}, {UsesTlsRole, "usesTls"}};
}

// --- events ---

void AuditListModel::_connect(StorageService *service)
{
    connect(service, &StorageService::historyChanged, this, &ServiceListModel::refresh);
    // The rows name the devices as they are named now, and the choice lists the paired ones.
    connect(service, &StorageService::devicesChanged, this, &ServiceListModel::refresh);
}

MetaDb::AuditQuery AuditListModel::queryFor(const QString &filter)
{
    MetaDb::AuditQuery query;
    if (filter == u"uploads")
        query.ops = {AuditOp::put};
    else if (filter == u"downloads")
        query.ops = {AuditOp::get};
    else if (filter == u"deletions")
        query.ops = {AuditOp::remove};
    else if (filter == u"pairings")
        query.ops = {AuditOp::pair, AuditOp::revoke};
    else if (filter == u"errors")
        query.failuresOnly = true;
    return query;
}

void AuditListModel::setFilter(const QString &filter)
{
    if (filter == _filter)
        return;
    _filter = filter;
    // Back to one page, so that pages opened under the previous filter do not enlarge the first
    // query of the new one.
    _limit = kPageRows;
    Q_EMIT filterChanged();
    refresh();
}

void AuditListModel::setDevice(const QString &userId)
{
    if (userId == _device)
        return;
    _device = userId;
    _limit = kPageRows;
    Q_EMIT deviceChanged();
    refresh();
}

void AuditListModel::showMore()
{
    if (!_hasMore)
        return;
    // The whole list is read again with the larger limit. The rows already shown match by id, so
    // going from 200 to 400 normally only appends.
    _limit += kPageRows;
    refresh();
}

void AuditListModel::_update(StorageService *service)
{
    std::vector<AuditRow> fresh;
    bool more = false;
    QVariantList devices;
    if (service) {
        DeviceNames names;
        for (const Peer &p : service->listPeers()) {
            const QString id = QString::fromStdString(p.userUuid);
            // Written out as on the devices page: a stored name may hold controls.
            const QString name = QString::fromStdString(escapeControls(p.name));
            // Nameless devices stay out of the map, which makes auditRow fall back to the id.
            if (!name.isEmpty())
                names.insert(id, name);
            devices.append(QVariantMap{{QStringLiteral("userId"), id},
                                       {QStringLiteral("title"), name.isEmpty() ? id : name}});
        }
        MetaDb::AuditQuery query = queryFor(_filter);
        if (!_device.isEmpty())
            query.userId = _device.toStdString();
        // One row beyond the page tells whether there are more.
        query.limit = _limit + 1;
        std::vector<AuditEntry> entries = service->listAudit(query);
        more = entries.size() > std::size_t(_limit);
        if (more)
            entries.pop_back();
        fresh.reserve(entries.size());
        for (const AuditEntry &e : entries)
            fresh.push_back(auditRow(e, names));
    }
    // Compared first because most refreshes come from new events, not from devices, and announcing
    // an equal list would make the device choice rebuild for nothing.
    if (devices != _devices) {
        _devices = std::move(devices);
        Q_EMIT devicesChanged();
    }
    // When a new event arrives on a full page, the oldest shown row falls out and the new one is
    // inserted at the top; the 199 between stay untouched.
    _apply(_rows, std::move(fresh), [](const AuditRow &r) { return r.id; });
    if (more != _hasMore) {
        _hasMore = more;
        Q_EMIT hasMoreChanged();
    }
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

// --- reach channels ---

void ReachListModel::_connect(StorageService *service)
{
    connect(service, &StorageService::changed, this, &ServiceListModel::refresh);
}

void ReachListModel::_update(StorageService *service)
{
    std::vector<ReachRow> fresh;
    if (service) {
        for (const ReachReport &report : service->reachReports())
            fresh.push_back(reachRow(report));
    }
    // The channel name is a stable key, so a change of state or reason updates the row where it
    // stands.
    _apply(_rows, std::move(fresh), [](const ReachRow &r) { return r.name; });
}

QVariant ReachListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const ReachRow &r = _rows[std::size_t(index.row())];
    switch (role) {
    case NameRole: return r.name;
    case StateRole: return r.state;
    case ReasonRole: return r.reason;
    case SummaryRole: return r.summary;
    default: return {};
    }
}

QHash<int, QByteArray> ReachListModel::roleNames() const
{
    // These names are what QML delegates bind to, so they must stay in step with the delegates and
    // with the cases in data().
    return {{NameRole, "name"}, {StateRole, "state"}, {ReasonRole, "reason"}, {SummaryRole, "summary"}};
}

}  // namespace nookbox
