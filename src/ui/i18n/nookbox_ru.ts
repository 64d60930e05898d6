<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ListModels</name>
    <message numerus="yes">
        <source>%n файлов</source>
        <translation>
            <numerusform>%n файл</numerusform>
            <numerusform>%n файла</numerusform>
            <numerusform>%n файлов</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>PeersScreen</name>
    <message numerus="yes">
        <source>%n устройств</source>
        <translation>
            <numerusform>%n устройство</numerusform>
            <numerusform>%n устройства</numerusform>
            <numerusform>%n устройств</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>SettingsScreen</name>
    <message numerus="yes">
        <source>Пароль должен быть не короче %n символов</source>
        <translation>
            <numerusform>Пароль должен быть не короче %n символа</numerusform>
            <numerusform>Пароль должен быть не короче %n символов</numerusform>
            <numerusform>Пароль должен быть не короче %n символов</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Придумайте пароль не короче %n символов: без него файл не открыть. Любой, у кого есть файл и пароль, может действовать от имени этого узла.</source>
        <translation>
            <numerusform>Придумайте пароль не короче %n символа: без него файл не открыть. Любой, у кого есть файл и пароль, может действовать от имени этого узла.</numerusform>
            <numerusform>Придумайте пароль не короче %n символов: без него файл не открыть. Любой, у кого есть файл и пароль, может действовать от имени этого узла.</numerusform>
            <numerusform>Придумайте пароль не короче %n символов: без него файл не открыть. Любой, у кого есть файл и пароль, может действовать от имени этого узла.</numerusform>
        </translation>
    </message>
</context>
</TS>
