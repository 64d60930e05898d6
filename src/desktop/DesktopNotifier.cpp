#include "desktop/DesktopNotifier.h"

#include "models/Format.h"
#include "services/StorageService.h"

#include <utility>

namespace nookbox {

const QString DesktopNotifier::kPairedTitle = QStringLiteral("Устройство подключено");
const QString DesktopNotifier::kShutOutTitle = QStringLiteral("Подключение отклонено");
const QString DesktopNotifier::kShutOutBody =
    QStringLiteral("Слишком много неверных кодов. Попытки с этого адреса отклоняются до нового кода.");
const QString DesktopNotifier::kDiskLowTitle = QStringLiteral("Диск почти заполнен");
const QString DesktopNotifier::kDiskLowBody = QStringLiteral("Свободно %1. Скоро новые загрузки будут отклоняться.");
const QString DesktopNotifier::kDiskFullTitle = QStringLiteral("Диск заполнен");
const QString DesktopNotifier::kDiskFullBody =
    QStringLiteral("Новые загрузки отклоняются, пока на диске не освободится место.");
const QString DesktopNotifier::kStoppedTitle = QStringLiteral("Хранилище остановлено");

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
            [this](const QString &device) { _post(pairedTag, kPairedTitle, device); });
    connect(&_service, &StorageService::pairingShutOut, this, [this] { _post(shutOutTag, kShutOutTitle, kShutOutBody); });
    connect(&_service, &StorageService::usageChanged, this, &DesktopNotifier::_usageChanged);
    connect(&_service, &StorageService::changed, this, &DesktopNotifier::_stateChanged);
}

DesktopNotifier::~DesktopNotifier() { _notifications.setListener(nullptr); }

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
    const Space before = std::exchange(_space, now);
    // Only a change for the worse is news; getting better is not.
    if (now <= before)
        return;
    if (now == Space::full)
        _post(diskFullTag, kDiskFullTitle, kDiskFullBody);
    else
        _post(diskLowTag, kDiskLowTitle,
              kDiskLowBody.arg(QString::fromStdString(formatBytes(_service.freeBytes()))));
}

void DesktopNotifier::_stateChanged()
{
    const bool failed = _service.phase() == StorageUiPhase::error;
    if (failed && !_failed)
        _post(stoppedTag, kStoppedTitle, _service.errorText());
    _failed = failed;
}

void DesktopNotifier::onNotificationClicked(int tag)
{
    if (_showPage)
        _showPage(tag == pairedTag || tag == shutOutTag ? Page::devices : Page::overview);
}

}  // namespace nookbox
