import QtQuick
import Nookbox.Ui
import QtQuick.Layouts

// Page 3: the settings.
PageScaffold {
    id: root
    required property var service
    signal message(string text)
    title: "Настройки"

    AppText {
        Layout.topMargin: 8
        role: "titleMedium"
        color: Theme.primary
        text: "Приложение"
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AppText {
                Layout.fillWidth: true
                role: "bodyLarge"
                wrapMode: Text.Wrap
                text: "Сворачивать в tray при закрытии"
            }
            AppText {
                objectName: "traySubtitle"
                Layout.fillWidth: true
                role: "bodyMedium"
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                // Without a tray on this desktop the window goes to the taskbar instead.
                text: App.trayAvailable ? "Сервер продолжит работу в фоне"
                                        : "Сервер продолжит работу в фоне. Области уведомлений (tray) на этом рабочем столе нет: окно свернётся на панель задач"
            }
        }
        AppSwitch {
            objectName: "traySwitch"
            checked: root.service.minimizeToTray
            // The switch shows the saved value: it follows once the service has saved the change.
            onToggled: {
                root.service.run("setMinimizeToTray", [checked])
                checked = Qt.binding(() => root.service.minimizeToTray)
            }
        }
    }
}
