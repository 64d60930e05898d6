#pragma once
// Whether the desktop prefers a dark look: the freedesktop appearance setting (over the
// settings portal on the session bus) where a desktop offers it, else the darkness of the
// application palette; or a choice forced on the command line.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <optional>

namespace nookbox {

class SystemAppearance : public QObject {
    Q_OBJECT
public:
    // forcedDark: the look to keep whatever the desktop says. bus: where the desktop's settings
    // portal is asked (the session bus when absent).
    explicit SystemAppearance(std::optional<bool> forcedDark = std::nullopt, QObject *parent = nullptr,
                              std::optional<QDBusConnection> bus = std::nullopt);

    bool dark() const { return _dark; }

    // The freedesktop "color-scheme" value: 1 prefers dark, 2 prefers light, 0 has no preference.
    static std::optional<bool> darkFromColorScheme(uint value);

Q_SIGNALS:
    void darkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    // SettingChanged(group, key, value).
    void _onPortalSettingChanged(const QDBusMessage &message);

private:
    void _set(bool dark);
    void _readPortal(QDBusConnection bus);
    bool _paletteIsDark() const;

    std::optional<bool> _forced;
    // What the portal said last; absent when it has no preference or there is no portal.
    std::optional<bool> _portal;
    bool _dark = false;
};

}  // namespace nookbox
