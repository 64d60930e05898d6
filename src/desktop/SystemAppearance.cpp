/*
 * Tells whether the desktop looks dark and announces changes. A forced value settles it in the
 * constructor; otherwise the palette gives the first answer, and the desktop portal's colour
 * scheme, read asynchronously over D-Bus, overrides it. _portal holds the portal's preference
 * while there is one, and the palette counts only while it is empty. Later changes go through
 * _set, which emits only when the value differs.
 */
#include "desktop/SystemAppearance.h"

#include "models/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace nookbox {

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
uint unwrapUint(QVariant v)
{
    // Peels off as many layers as there are. A value that is not a number ends as 0, which
    // darkFromColorScheme takes as no preference.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v.toUInt();
}
}  // namespace

SystemAppearance::SystemAppearance(std::optional<bool> forcedDark, QObject *parent, std::optional<QDBusConnection> bus)
    : QObject(parent), _forced(forcedDark)
{
    // Returns before the event filter and the portal are set up, so neither can disturb a forced
    // choice.
    if (_forced) {
        _dark = *_forced;
        return;
    }
    // Needed at once, as the portal's answer comes later from the event loop, or not at all.
    _dark = _paletteIsDark();
    qApp->installEventFilter(this);
    _readPortal(bus.value_or(QDBusConnection::sessionBus()));
}

std::optional<bool> SystemAppearance::darkFromColorScheme(uint value)
{
    if (value == 1)
        return true;
    if (value == 2)
        return false;
    return std::nullopt;
}

void SystemAppearance::_readPortal(QDBusConnection bus)
{
    if (!bus.isConnected() || !bus.interface())
        return;
    // Running, or started by the bus on the first call.
    if (!bus.interface()->isServiceRegistered(kPortalService) &&
        !bus.interface()->activatableServiceNames().value().contains(kPortalService))
        return;
    // Subscribed before the read, so a change made meanwhile is not missed. The slot is looked up
    // by its text at run time, so renaming it means changing this string too. A failure is only
    // logged and the read still goes ahead.
    if (!bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                     SLOT(_onPortalSettingChanged(QDBusMessage))))
        qCWarning(logDesktop, "cannot follow the desktop's appearance: %s", qPrintable(bus.lastError().message()));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    call << kAppearance << kColorScheme;
    // The watcher is a child of this object and dies with it. With no answer within 2000 ms the
    // reply is an error, and the palette's value stays.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QVariant> reply = *w;
        if (reply.isError())
            return;
        _portal = darkFromColorScheme(unwrapUint(reply.value()));
        if (_portal)
            _set(*_portal);
    });
}

void SystemAppearance::_onPortalSettingChanged(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    // The signal carries namespace, key and value and also reports other settings, which are
    // ignored here.
    if (args.size() < 3 || args[0].toString() != kAppearance || args[1].toString() != kColorScheme)
        return;
    _portal = darkFromColorScheme(unwrapUint(args[2]));
    // When the preference is withdrawn, the palette must be asked right away, since no palette
    // event need follow.
    _set(_portal.value_or(_paletteIsDark()));
}

bool SystemAppearance::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees the events of all its objects, hence the test of
    // watched.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && !_portal)
        _set(_paletteIsDark());
    return QObject::eventFilter(watched, event);
}

bool SystemAppearance::_paletteIsDark() const
{
    const QPalette palette = QGuiApplication::palette();
    // A background darker than its text means a dark theme: lightness 40 against 230 gives true,
    // and equal values give false.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void SystemAppearance::_set(bool dark)
{
    if (_forced || dark == _dark)
        return;
    _dark = dark;
    Q_EMIT darkChanged();
}

}  // namespace nookbox
