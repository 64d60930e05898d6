<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ActivityScreen</name>
    <message>
        <source>События</source>
        <translation>Events</translation>
    </message>
    <message>
        <source>Обновить</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>Все</source>
        <translation>All</translation>
    </message>
    <message>
        <source>Загрузки</source>
        <translation>Uploads</translation>
    </message>
    <message>
        <source>Удаления</source>
        <translation>Deletions</translation>
    </message>
    <message>
        <source>Подключения</source>
        <translation>Pairings</translation>
    </message>
    <message>
        <source>Ошибки</source>
        <translation>Errors</translation>
    </message>
    <message>
        <source>Пока нет событий.
Загрузка, скачивание, удаление и подключение устройств появятся здесь.</source>
        <translation>No events yet.
Uploads, downloads, deletions and device pairings will show up here.</translation>
    </message>
    <message>
        <source>Таких событий пока нет.</source>
        <translation>No such events yet.</translation>
    </message>
    <message>
        <source>Показать ещё</source>
        <translation>Show more</translation>
    </message>
    <message>
        <source>Устройство</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>Все устройства</source>
        <translation>All devices</translation>
    </message>
    <message>
        <source>Скачивания</source>
        <translation>Downloads</translation>
    </message>
</context>
<context>
    <name>AppScrollBar</name>
    <message>
        <source>Прокрутка</source>
        <translation>Scroll</translation>
    </message>
</context>
<context>
    <name>CopyRow</name>
    <message>
        <source>Копировать</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Копировать: %1</source>
        <translation>Copy: %1</translation>
    </message>
</context>
<context>
    <name>DBusNotifications</name>
    <message>
        <source>Открыть</source>
        <translation>Open</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <source>Устройство подключено</source>
        <translation>Device paired</translation>
    </message>
    <message>
        <source>Подключение отклонено</source>
        <translation>Pairing refused</translation>
    </message>
    <message>
        <source>Слишком много неверных кодов. Попытки с этого адреса отклоняются до нового кода.</source>
        <translation>Too many wrong codes. Attempts from this address are refused until a new code is issued.</translation>
    </message>
    <message>
        <source>Диск почти заполнен</source>
        <translation>Disk almost full</translation>
    </message>
    <message>
        <source>Свободно %1. Скоро новые загрузки будут отклоняться.</source>
        <translation>%1 free. New uploads will soon be refused.</translation>
    </message>
    <message>
        <source>Диск заполнен</source>
        <translation>Disk full</translation>
    </message>
    <message>
        <source>Новые загрузки отклоняются, пока на диске не освободится место.</source>
        <translation>New uploads are refused until there is free space on the disk.</translation>
    </message>
    <message>
        <source>Хранилище остановлено</source>
        <translation>Storage stopped</translation>
    </message>
</context>
<context>
    <name>ErrorScreen</name>
    <message>
        <source>Неизвестная ошибка</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>Введите номер порта от %1 до %2.</source>
        <translation>Enter a port number from %1 to %2.</translation>
    </message>
    <message>
        <source>Ключи узла будут храниться в файле ~/.config/nookbox/keys, который может читать только ваша учётная запись, — и при этом запуске, и в следующих. Кто получит копию этого файла, сможет действовать от имени узла. Данные, зашифрованные ключом из связки, этим ключом не откроются: для них разблокируйте связку.</source>
        <translation>The node’s keys will be kept in the file ~/.config/nookbox/keys, which only your account can read, for this start and the ones after it. Whoever gets a copy of this file can act as the node. Data encrypted with the key from the keyring will not open with this key: for that data, unlock the keyring.</translation>
    </message>
    <message>
        <source>Хранить ключи в файле</source>
        <translation>Keep the keys in a file</translation>
    </message>
    <message>
        <source>Выбрать другую папку</source>
        <translation>Choose another folder</translation>
    </message>
    <message>
        <source>Другой порт</source>
        <translation>Another port</translation>
    </message>
    <message>
        <source>Запустить на этом порту</source>
        <translation>Start on this port</translation>
    </message>
    <message>
        <source>Повторить</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>Скрыть подробности</source>
        <translation>Hide details</translation>
    </message>
    <message>
        <source>Подробнее</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Текст ошибки для сообщения о ней</source>
        <translation>Error text for a bug report</translation>
    </message>
</context>
<context>
    <name>FailureText</name>
    <message>
        <source>хранилища</source>
        <translation>where the data is kept</translation>
    </message>
    <message>
        <source>«%1»</source>
        <translation>“%1”</translation>
    </message>
    <message>
        <source>Порт %1 занят другой программой. Закройте её и нажмите «Повторить» или выберите другой порт.</source>
        <translation>Port %1 is in use by another program. Close it and press “Retry”, or choose another port.</translation>
    </message>
    <message>
        <source>Порт %1 нельзя открыть без прав администратора. Выберите порт от %2 до %3.</source>
        <translation>Port %1 cannot be opened without administrator rights. Choose a port from %2 to %3.</translation>
    </message>
    <message>
        <source>Нет права записи в папку %1. Выберите другую папку или разрешите своей учётной записи запись в неё.</source>
        <translation>No permission to write to the folder %1. Choose another folder, or allow your account to write to it.</translation>
    </message>
    <message>
        <source>Папка %1 недоступна: её нет или не подключён диск, на котором она лежит. Подключите диск и нажмите «Повторить» или выберите другую папку.</source>
        <translation>The folder %1 is not available: it does not exist, or the disk it is on is not connected. Connect the disk and press “Retry”, or choose another folder.</translation>
    </message>
    <message>
        <source>На диске с папкой %1 не осталось места. Освободите место и нажмите «Повторить» или выберите папку на другом диске.</source>
        <translation>The disk with the folder %1 is full. Free some space and press “Retry”, or choose a folder on another disk.</translation>
    </message>
    <message>
        <source>Связка ключей, в которой хранятся ключи узла, заблокирована. Разблокируйте её (например, войдите в систему заново) и нажмите «Повторить» или храните ключи в файле.</source>
        <translation>The keyring that holds the node’s keys is locked. Unlock it (for example, by logging in again) and press “Retry”, or keep the keys in a file.</translation>
    </message>
    <message>
        <source>В системном хранилище паролей нет связки ключей по умолчанию. Создайте её в программе управления паролями и нажмите «Повторить» или храните ключи в файле.</source>
        <translation>The system password store has no default keyring. Create one in your password manager and press “Retry”, or keep the keys in a file.</translation>
    </message>
    <message>
        <source>Системное хранилище паролей не отвечает (служба Secret Service не запущена). Запустите её и нажмите «Повторить» или храните ключи в файле.</source>
        <translation>The system password store does not answer (the Secret Service is not running). Start it and press “Retry”, or keep the keys in a file.</translation>
    </message>
    <message>
        <source>Ключ из хранилища ключей не открывает базу данных в папке %1: связку ключей сбросили, или папка перенесена с другого компьютера. Восстановите ключи из резервной копии или выберите другую папку.</source>
        <translation>The key from the key store does not open the database in the folder %1: the keyring was reset, or the folder was moved here from another computer. Restore the keys from a backup, or choose another folder.</translation>
    </message>
    <message>
        <source>Папку %1 уже обслуживает другой запущенный узел. Остановите его и нажмите «Повторить» или выберите другую папку.</source>
        <translation>Another running node already serves the folder %1. Stop it and press “Retry”, or choose another folder.</translation>
    </message>
    <message>
        <source>Хранилище не запустилось. Нажмите «Повторить»; если ошибка повторится, откройте «Подробнее» и приложите текст к сообщению о ней.</source>
        <translation>The storage did not start. Press “Retry”; if the error comes back, open “Details” and attach the text to a bug report.</translation>
    </message>
    <message>
        <source>В связке ключей и в файле ключей лежат разные ключи базы данных, и узел не знает, каким открыть папку %1. Если узел этой папки запускался с ключами в файле (например, без рабочего стола), храните ключи в файле; иначе выберите другую папку.</source>
        <translation>The keyring and the key file hold different database keys, and the node cannot tell which of them opens the folder %1. If the node of this folder ran with its keys in a file (without a desktop, say), keep the keys in a file; otherwise choose another folder.</translation>
    </message>
</context>
<context>
    <name>HomeScreen</name>
    <message>
        <source>Обзор</source>
        <translation>Overview</translation>
    </message>
    <message>
        <source>Свободно: </source>
        <translation>Free: </translation>
    </message>
    <message>
        <source>Мало места на диске: новые загрузки могут быть отклонены</source>
        <translation>Low on disk space: new uploads may be refused</translation>
    </message>
    <message>
        <source>%1 скопировано</source>
        <translation>%1 copied</translation>
    </message>
    <message>
        <source>Личное хранилище</source>
        <translation>Personal storage</translation>
    </message>
    <message>
        <source>Нода работает, данные доступны вашим устройствам.</source>
        <translation>The node is running; your devices can reach their data.</translation>
    </message>
    <message>
        <source>Нода остановлена. Запустите её для синхронизации.</source>
        <translation>The node is stopped. Start it to sync.</translation>
    </message>
    <message>
        <source>Устройства</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>Доступ к файлам</source>
        <translation>Access to files</translation>
    </message>
    <message>
        <source>События</source>
        <translation>Events</translation>
    </message>
    <message>
        <source>История операций</source>
        <translation>Operation history</translation>
    </message>
    <message>
        <source>Настроить</source>
        <translation>Set up</translation>
    </message>
    <message>
        <source>Папка и сеть</source>
        <translation>Folder and network</translation>
    </message>
    <message>
        <source>Хранилище готово</source>
        <translation>Storage ready</translation>
    </message>
    <message>
        <source>Хранилище остановлено</source>
        <translation>Storage stopped</translation>
    </message>
    <message>
        <source>Порт: %1</source>
        <translation>Port: %1</translation>
    </message>
    <message>
        <source>Папка хранения</source>
        <translation>Storage folder</translation>
    </message>
    <message>
        <source>Использование</source>
        <translation>Usage</translation>
    </message>
    <message>
        <source>Сопряжение с нодой</source>
        <translation>Pairing with a node</translation>
    </message>
    <message>
        <source>Сгенерируйте код и введите его на ноде (larkspur backend desk_node). Код одноразовый, действует 5 минут.</source>
        <translation>Generate a code and enter it on the node (larkspur backend desk_node). The code works once and expires after 5 minutes.</translation>
    </message>
    <message>
        <source>Устройство «%1» подключено</source>
        <translation>Device “%1” connected</translation>
    </message>
    <message>
        <source>осталось %1 с</source>
        <translation>%1 s left</translation>
    </message>
    <message>
        <source>Копировать JSON для ноды</source>
        <translation>Copy JSON for the node</translation>
    </message>
    <message>
        <source>Pairing JSON</source>
        <translation>Pairing JSON</translation>
    </message>
    <message>
        <source>Сгенерировать код</source>
        <translation>Generate code</translation>
    </message>
    <message>
        <source>Новый код</source>
        <translation>New code</translation>
    </message>
    <message>
        <source>Идентификация nookbox</source>
        <translation>nookbox identity</translation>
    </message>
    <message>
        <source>Fingerprint</source>
        <translation>Fingerprint</translation>
    </message>
    <message>
        <source>Публичный ключ</source>
        <translation>Public key</translation>
    </message>
    <message>
        <source>Ключ</source>
        <translation>Key</translation>
    </message>
    <message>
        <source>Сервер</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Код сопряжения: %1</source>
        <translation>Pairing code: %1</translation>
    </message>
</context>
<context>
    <name>ListModels</name>
    <message>
        <source>_qor-hvn._tcp (автообнаружение в LAN)</source>
        <translation>_qor-hvn._tcp (discovery on the LAN)</translation>
    </message>
    <message>
        <source>выключен или недоступен</source>
        <translation>off or unavailable</translation>
    </message>
    <message>
        <source>подключён (NAT fallback)</source>
        <translation>connected (NAT fallback)</translation>
    </message>
    <message>
        <source>нет связи с relay (проверьте HVN_RELAY_URL и сеть)</source>
        <translation>cannot reach the relay (check HVN_RELAY_URL and the network)</translation>
    </message>
    <message>
        <source>не подключён (задайте HVN_RELAY_URL)</source>
        <translation>not connected (set HVN_RELAY_URL)</translation>
    </message>
    <message>
        <source>зарегистрирован в каталоге</source>
        <translation>registered in the directory</translation>
    </message>
    <message>
        <source>нет регистрации в каталоге (проверьте HVN_DISCOVERY_URL, HVN_STORAGE_NODE_ID и токен)</source>
        <translation>not registered in the directory (check HVN_DISCOVERY_URL, HVN_STORAGE_NODE_ID and the token)</translation>
    </message>
    <message>
        <source>не активен (HVN_DISCOVERY_URL / HVN_STORAGE_NODE_ID)</source>
        <translation>inactive (HVN_DISCOVERY_URL / HVN_STORAGE_NODE_ID)</translation>
    </message>
    <message numerus="yes">
        <source>%n файлов</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>LiveBadge</name>
    <message>
        <source>В сети</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>Остановлено</source>
        <translation>Stopped</translation>
    </message>
</context>
<context>
    <name>NavigationRail</name>
    <message>
        <source>Развернуть меню</source>
        <translation>Expand menu</translation>
    </message>
    <message>
        <source>Свернуть меню</source>
        <translation>Collapse menu</translation>
    </message>
</context>
<context>
    <name>NodeStatus</name>
    <message>
        <source>Нода работает</source>
        <translation>Node running</translation>
    </message>
    <message>
        <source>Нода остановлена</source>
        <translation>Node stopped</translation>
    </message>
</context>
<context>
    <name>OnboardingScreen</name>
    <message>
        <source>Личное хранилище</source>
        <translation>Personal storage</translation>
    </message>
    <message>
        <source>Выберите папку на этом компьютере для E2EE-блобов мессенджера. ПК видит только шифротекст — ключи остаются у клиентов.</source>
        <translation>Choose a folder on this computer for the messenger’s end-to-end encrypted blobs. The computer sees only ciphertext; the keys stay with the clients.</translation>
    </message>
    <message>
        <source>Не выбирайте папку внутри iCloud, Dropbox или OneDrive — синхронизация может повредить данные.</source>
        <translation>Do not choose a folder inside iCloud, Dropbox or OneDrive: syncing can damage the data.</translation>
    </message>
    <message>
        <source>Папка хранения</source>
        <translation>Storage folder</translation>
    </message>
    <message>
        <source>Выбрать другую</source>
        <translation>Choose another</translation>
    </message>
    <message>
        <source>Продолжить</source>
        <translation>Continue</translation>
    </message>
</context>
<context>
    <name>PairingQrCard</name>
    <message>
        <source>Отсканируйте QR на ноде или вставьте JSON вручную</source>
        <translation>Scan the QR code on the node or paste the JSON by hand</translation>
    </message>
    <message>
        <source>QR-код для сопряжения</source>
        <translation>QR code for pairing</translation>
    </message>
</context>
<context>
    <name>PeersScreen</name>
    <message>
        <source>в сети</source>
        <translation>online</translation>
    </message>
    <message>
        <source>был(а) в сети %1</source>
        <translation>last seen %1</translation>
    </message>
    <message>
        <source>Подключённые устройства</source>
        <translation>Connected devices</translation>
    </message>
    <message>
        <source>Обновить</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>Пока нет подключённых устройств.
Сгенерируйте код на главном экране и подтвердите подключение.</source>
        <translation>No devices are connected yet.
Generate a code on the overview page and confirm the connection.</translation>
    </message>
    <message>
        <source>Ключ: %1</source>
        <translation>Key: %1</translation>
    </message>
    <message>
        <source>Добавлен: %1</source>
        <translation>Added: %1</translation>
    </message>
    <message>
        <source>Активность: %1</source>
        <translation>Last activity: %1</translation>
    </message>
    <message>
        <source>Отключить устройство</source>
        <translation>Disconnect device</translation>
    </message>
    <message>
        <source>Отключить устройство?</source>
        <translation>Disconnect the device?</translation>
    </message>
    <message>
        <source>Устройство «%1» потеряет доступ.</source>
        <translation>The device “%1” will lose access.</translation>
    </message>
    <message>
        <source>Удалить блобы этого пира</source>
        <translation>Delete this peer’s blobs</translation>
    </message>
    <message>
        <source>Папка users/&lt;id&gt;/ на диске</source>
        <translation>The folder users/&lt;id&gt;/ on the disk</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Отключить</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Отключить устройство «%1»</source>
        <translation>Disconnect device “%1”</translation>
    </message>
    <message>
        <source>Не удалось отключить устройство: %1</source>
        <translation>Could not disconnect the device: %1</translation>
    </message>
    <message numerus="yes">
        <source>%n устройств</source>
        <translation>
            <numerusform>%n device</numerusform>
            <numerusform>%n devices</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 из %2</source>
        <translation>%1 of %2</translation>
    </message>
    <message>
        <source>Поиск по имени или ID</source>
        <translation>Search by name or ID</translation>
    </message>
    <message>
        <source>Нет устройств с «%1» в имени или ID.</source>
        <translation>No device has “%1” in its name or ID.</translation>
    </message>
    <message>
        <source>TLS</source>
        <translation>TLS</translation>
    </message>
    <message>
        <source>соединение по TLS</source>
        <translation>connected over TLS</translation>
    </message>
</context>
<context>
    <name>QtFolderPicker</name>
    <message>
        <source>Папка хранения</source>
        <translation>Storage folder</translation>
    </message>
</context>
<context>
    <name>QtSystemTray</name>
    <message>
        <source>Меню</source>
        <translation>Menu</translation>
    </message>
</context>
<context>
    <name>SettingsScreen</name>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Порт должен быть %1–%2</source>
        <translation>The port must be %1–%2</translation>
    </message>
    <message>
        <source>Резервная копия ключей</source>
        <translation>Key backup</translation>
    </message>
    <message>
        <source>Файл с ключами этого узла, защищённый паролем. С ним и копией папки хранения узел можно перенести на другой компьютер или в другую учётную запись, не подключая устройства заново. Любой, у кого есть файл и пароль, может действовать от имени этого узла: храните их отдельно друг от друга.</source>
        <translation>A password-protected file with this node’s keys. With it and a copy of the storage folder, the node can move to another computer or user account without pairing the devices again. Anyone who has the file and the password can act as this node: keep the two apart.</translation>
    </message>
    <message numerus="yes">
        <source>Пароль должен быть не короче %n символов</source>
        <translation>
            <numerusform>The password must be at least %n character long</numerusform>
            <numerusform>The password must be at least %n characters long</numerusform>
        </translation>
    </message>
    <message>
        <source>Пароли не совпадают</source>
        <translation>The passwords do not match</translation>
    </message>
    <message>
        <source>Порт обновлён: %1</source>
        <translation>Port changed: %1</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>Резервная копия ключей сохранена: %1</source>
        <translation>Key backup saved: %1</translation>
    </message>
    <message>
        <source>Хранение</source>
        <translation>Storage</translation>
    </message>
    <message>
        <source>Папка</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>Сменить</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>Сеть</source>
        <translation>Network</translation>
    </message>
    <message>
        <source>Порт HTTP</source>
        <translation>HTTP port</translation>
    </message>
    <message>
        <source>Применить</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>Приложение</source>
        <translation>Application</translation>
    </message>
    <message>
        <source>Сворачивать в tray при закрытии</source>
        <translation>Minimize to the tray on close</translation>
    </message>
    <message>
        <source>Сервер продолжит работу в фоне</source>
        <translation>The server keeps running in the background</translation>
    </message>
    <message>
        <source>Сервер продолжит работу в фоне. Области уведомлений (tray) на этом рабочем столе нет: окно свернётся на панель задач</source>
        <translation>The server keeps running in the background. This desktop has no notification area (tray): the window is minimized to the taskbar</translation>
    </message>
    <message>
        <source>Запускать при входе в систему</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>Сервер начнёт работу сразу, окно останется в tray</source>
        <translation>The server starts at once; the window stays in the tray</translation>
    </message>
    <message>
        <source>Сервер начнёт работу сразу, окно будет свёрнуто на панель задач</source>
        <translation>The server starts at once; the window is minimized to the taskbar</translation>
    </message>
    <message>
        <source>Ключи</source>
        <translation>Keys</translation>
    </message>
    <message>
        <source>Сбросить онбординг</source>
        <translation>Reset first-run setup</translation>
    </message>
    <message>
        <source>Сменить папку?</source>
        <translation>Change the folder?</translation>
    </message>
    <message>
        <source>Сервер перезапустится с новой папкой.
Данные в старой папке останутся на диске.</source>
        <translation>The server restarts with the new folder.
The data in the old folder stays on the disk.</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message numerus="yes">
        <source>Придумайте пароль не короче %n символов: без него файл не открыть. Любой, у кого есть файл и пароль, может действовать от имени этого узла.</source>
        <translation>
            <numerusform>Choose a password of at least %n character: without it the file cannot be opened. Anyone who has the file and the password can act as this node.</numerusform>
            <numerusform>Choose a password of at least %n characters: without it the file cannot be opened. Anyone who has the file and the password can act as this node.</numerusform>
        </translation>
    </message>
    <message>
        <source>Пароль</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>Пароль ещё раз</source>
        <translation>Password again</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Сбросить настройки?</source>
        <translation>Reset the setup?</translation>
    </message>
    <message>
        <source>Вернётся экран онбординга. Файлы на диске не удаляются.</source>
        <translation>The first-run screen comes back. No files on the disk are deleted.</translation>
    </message>
    <message>
        <source>Не удалось сохранить настройку: %1</source>
        <translation>Could not save the setting: %1</translation>
    </message>
</context>
<context>
    <name>Spinner</name>
    <message>
        <source>Загрузка</source>
        <translation>Loading</translation>
    </message>
</context>
<context>
    <name>StorageControlCenter</name>
    <message>
        <source>Обзор</source>
        <translation>Overview</translation>
    </message>
    <message>
        <source>Устройства</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>События</source>
        <translation>Events</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>StorageService</name>
    <message>
        <source>Порт %1 занят другой программой — сервер не запущен.</source>
        <translation>Port %1 is in use by another program: the server is not running.</translation>
    </message>
    <message>
        <source>Сервер не запустился: %1</source>
        <translation>The server did not start: %1</translation>
    </message>
    <message>
        <source>%1 Но и прежний запуск не удался: %2</source>
        <translation>%1 Going back to the previous setup failed too: %2</translation>
    </message>
    <message>
        <source>Порт %1 занят другой программой — сервер продолжает работать на порту %2</source>
        <translation>Port %1 is in use by another program: the server keeps running on port %2</translation>
    </message>
    <message>
        <source>Не удалось перейти на порт %1 — сервер продолжает работать на порту %2.</source>
        <translation>Could not move to port %1: the server keeps running on port %2.</translation>
    </message>
    <message>
        <source>Не удалось открыть папку %1 — хранилище продолжает работать в папке %2.</source>
        <translation>Could not open the folder %1: the storage keeps running in the folder %2.</translation>
    </message>
    <message>
        <source>Не удалось перенести данные в папку %1 — хранилище продолжает работать в папке %2.</source>
        <translation>Could not move the data to the folder %1: the storage keeps running in the folder %2.</translation>
    </message>
    <message>
        <source>Не удалось перенести данные в папку %1, и хранилище не запустилось в папке %2: %3</source>
        <translation>Could not move the data to the folder %1, and the storage did not start in the folder %2: %3</translation>
    </message>
</context>
<context>
    <name>TrayController</name>
    <message>
        <source>nookbox — личное хранилище</source>
        <translation>nookbox — personal storage</translation>
    </message>
    <message>
        <source>Показать окно</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>Остановить сервер</source>
        <translation>Stop server</translation>
    </message>
    <message>
        <source>Запустить сервер</source>
        <translation>Start server</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Quit</translation>
    </message>
</context>
</TS>
