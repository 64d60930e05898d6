/*
 * Maps a failure kind to a Russian sentence, passed through Qt's translation lookup, and to the
 * identifier of one action. The kind alone picks both; folder and port only fill placeholders, and
 * no state is kept between calls. The Russian literals double as lookup keys in the "FailureText"
 * context, so rewording one detaches its existing translations until the translation files follow.
 */
#include "services/FailureText.h"

#include "models/Config.h"

#include <QCoreApplication>

namespace nookbox {

namespace {

// The result must fit after the word for "folder" in the sentences below. An empty folder gives a
// bare genitive, so the text reads "folder of the storage"; a known one is quoted, so /data
// becomes «/data».
QString folderName(const QString &folder)
{
    return folder.isEmpty() ? QCoreApplication::translate("FailureText", "хранилища")
                            : QCoreApplication::translate("FailureText", "«%1»").arg(folder);
}

}  // namespace

FailureAdvice failureAdvice(FailureKind kind, const QString &folder, int port)
{
    // Each sentence inserts this with a single, final arg call. A folder name that itself contains
    // "%1" therefore stays intact; another arg chained after it would replace that part of the
    // name.
    const QString where = folderName(folder);
    switch (kind) {
    case FailureKind::portInUse:
        return {QCoreApplication::translate("FailureText", "Порт %1 занят другой программой. Закройте её и нажмите «Повторить» "
                                                           "или выберите другой порт.")
                    .arg(port),
                QStringLiteral("choosePort")};
    // Chained arg calls fill the lowest-numbered placeholder left, so their order must stay port,
    // minimum, maximum. Plain %1 also keeps the digits ungrouped, as in 8080.
    case FailureKind::portNotAllowed:
        return {QCoreApplication::translate("FailureText", "Порт %1 нельзя открыть без прав администратора. Выберите порт от %2 до %3.")
                    .arg(port)
                    .arg(kMinPort)
                    .arg(kMaxPort),
                QStringLiteral("choosePort")};
    case FailureKind::folderNotWritable:
        return {QCoreApplication::translate("FailureText", "Нет права записи в папку %1. Выберите другую папку или разрешите своей "
                                                           "учётной записи запись в неё.")
                    .arg(where),
                QStringLiteral("chooseFolder")};
    case FailureKind::folderMissing:
        return {QCoreApplication::translate("FailureText", "Папка %1 недоступна: её нет или не подключён диск, на котором она лежит. "
                                                           "Подключите диск и нажмите «Повторить» или выберите другую папку.")
                    .arg(where),
                QStringLiteral("chooseFolder")};
    case FailureKind::diskFull:
        return {QCoreApplication::translate("FailureText", "На диске с папкой %1 не осталось места. Освободите место и нажмите «Повторить» "
                                                           "или выберите папку на другом диске.")
                    .arg(where),
                QStringLiteral("chooseFolder")};
    // This sentence and the next two have no placeholder, so they take no arg call, which would
    // make Qt warn about a missing argument.
    case FailureKind::keyStoreLocked:
        return {QCoreApplication::translate("FailureText", "Связка ключей, в которой хранятся ключи узла, заблокирована. Разблокируйте её "
                                                           "(например, войдите в систему заново) и нажмите «Повторить» или храните ключи в файле."),
                QStringLiteral("useFileKeyStore")};
    case FailureKind::keyStoreNoCollection:
        return {QCoreApplication::translate("FailureText", "В системном хранилище паролей нет связки ключей по умолчанию. Создайте её "
                                                           "в программе управления паролями и нажмите «Повторить» или храните ключи в файле."),
                QStringLiteral("useFileKeyStore")};
    case FailureKind::keyStoreUnreachable:
        return {QCoreApplication::translate("FailureText", "Системное хранилище паролей не отвечает (служба Secret Service не запущена). "
                                                           "Запустите её и нажмите «Повторить» или храните ключи в файле."),
                QStringLiteral("useFileKeyStore")};
    // Only the second remedy in the text, another folder, has an action; restoring the keys from a
    // backup is left to the user.
    case FailureKind::databaseKeyMismatch:
        return {QCoreApplication::translate("FailureText", "Ключ из хранилища ключей не открывает базу данных в папке %1: связку ключей "
                                                           "сбросили, или папка перенесена с другого компьютера. Восстановите ключи из резервной "
                                                           "копии или выберите другую папку.")
                    .arg(where),
                QStringLiteral("chooseFolder")};
    // Two remedies are named, but the action carries the first, keeping keys in the file; choosing
    // another folder appears only in the text.
    case FailureKind::keyStoresDisagree:
        return {QCoreApplication::translate("FailureText", "В связке ключей и в файле ключей лежат разные ключи базы данных, и узел не знает, "
                                                           "каким открыть папку %1. Если узел этой папки запускался с ключами в файле "
                                                           "(например, без рабочего стола), храните ключи в файле; иначе выберите другую папку.")
                    .arg(where),
                QStringLiteral("useFileKeyStore")};
    case FailureKind::folderInUse:
        return {QCoreApplication::translate("FailureText", "Папку %1 уже обслуживает другой запущенный узел. Остановите его и нажмите "
                                                           "«Повторить» или выберите другую папку.")
                    .arg(where),
                QStringLiteral("chooseFolder")};
    // Leaves the switch for the general sentence below. With no default label, compilers that
    // check enum switches can point out a newly added kind that has no case here.
    case FailureKind::other:
        break;
    }
    // Also reached by a kind without a case. The empty action means the screen offers nothing
    // beyond retrying.
    return {QCoreApplication::translate("FailureText", "Хранилище не запустилось. Нажмите «Повторить»; если ошибка повторится, откройте "
                                                       "«Подробнее» и приложите текст к сообщению о ней."),
            QString()};
}

}  // namespace nookbox
