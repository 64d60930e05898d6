/*
 * Listens to the storage service's signals and turns them into desktop notifications, which go out
 * only while the window is hidden. Pairing events pass straight to _post, while disk space and the
 * service phase are first compared with the value remembered from the previous signal, so a
 * repeated signal stays silent. A click comes back through the listener interface with the tag
 * that was given to show(), and the tag picks the page to open.
 */
#include "desktop/DesktopNotifier.h"

#include "models/Format.h"
#include "services/StorageService.h"

#include <QCoreApplication>

#include <utility>

namespace nookbox {

namespace {
// The constants are the texts as written (Russian); a notification shows their translation.
QString text(const QString &source) { return QCoreApplication::translate("DesktopNotifier", source.toUtf8().constData()); }
}  // namespace

// Kept untranslated because these are built during static initialisation, before a translator can
// be installed; text() looks each one up at the moment it is posted.
const QString DesktopNotifier::kPairedTitle = QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Устройство подключено"));
const QString DesktopNotifier::kShutOutTitle = QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Подключение отклонено"));
const QString DesktopNotifier::kShutOutBody =
    QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Слишком много неверных кодов. Попытки с этого адреса отклоняются до нового кода."));
const QString DesktopNotifier::kDiskLowTitle = QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Диск почти заполнен"));
const QString DesktopNotifier::kDiskLowBody = QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Свободно %1. Скоро новые загрузки будут отклоняться."));
const QString DesktopNotifier::kDiskFullTitle = QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Диск заполнен"));
const QString DesktopNotifier::kDiskFullBody =
    QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Новые загрузки отклоняются, пока на диске не освободится место."));
const QString DesktopNotifier::kStoppedTitle = QStringLiteral(QT_TRANSLATE_NOOP("DesktopNotifier", "Хранилище остановлено"));

DesktopNotifier::DesktopNotifier(StorageService &service, DesktopNotifications &notifications,
                                 std::function<bool()> windowHidden, std::function<void(Page)> showPage, QObject *parent)
    : QObject(parent)
    , _service(service)
    , _notifications(notifications)
    , _windowHidden(std::move(windowHidden))
    , _showPage(std::move(showPage))
{
    _notifications.setListener(this);
    connect(&_service, &StorageService::devicePaired, this,
            [this](const QString &device) { _post(pairedTag, text(kPairedTitle), device); });
    connect(&_service, &StorageService::pairingShutOut, this, [this] { _post(shutOutTag, text(kShutOutTitle), text(kShutOutBody)); });
    connect(&_service, &StorageService::usageChanged, this, &DesktopNotifier::_usageChanged);
    connect(&_service, &StorageService::changed, this, &DesktopNotifier::_stateChanged);
}

// The notifications object outlives this one, so its pointer back must be cleared or a later click
// would reach a destroyed listener.
DesktopNotifier::~DesktopNotifier() { _notifications.setListener(nullptr); }

// Without a windowHidden callback nothing is shown. An event dropped here is not queued for when
// the window is hidden later.
void DesktopNotifier::_post(Tag tag, const QString &title, const QString &body)
{
    // What happens in front of the user shows in the window itself.
    if (_windowHidden && _windowHidden())
        _notifications.show(int(tag), title, body);
}

void DesktopNotifier::_usageChanged()
{
    // Unknown space (no node for a moment, a folder that cannot be read) changes nothing: a node
    // rebuilt on the same disk does not tell it again.
    if (_service.freeBytes() < 0)
        return;
    const Space now = _service.diskFull() ? Space::full : _service.lowOnSpace() ? Space::low : Space::roomy;
    // The new level is stored before any return and whether or not the window is in view. So full,
    // then low, then full again posts on the last step, and a jump from roomy to full posts only
    // the full notice.
    const Space before = std::exchange(_space, now);
    // Only a change for the worse is news; getting better is not.
    if (now <= before)
        return;
    if (now == Space::full)
        _post(diskFullTag, text(kDiskFullTitle), text(kDiskFullBody));
    else
        _post(diskLowTag, text(kDiskLowTitle),
              text(kDiskLowBody).arg(QString::fromStdString(formatBytes(_service.freeBytes()))));
}

void DesktopNotifier::_stateChanged()
{
    // The signal also comes for changes other than an error, so only the step into the error phase
    // posts; leaving that phase arms it again.
    const bool failed = _service.phase() == StorageUiPhase::error;
    if (failed && !_failed)
        _post(stoppedTag, text(kStoppedTitle), _service.errorText());
    _failed = failed;
}

void DesktopNotifier::onNotificationClicked(int tag)
{
    if (_showPage)
        _showPage(tag == pairedTag || tag == shutOutTag ? Page::devices : Page::overview);
}

}  // namespace nookbox
