// From the kind of a failure to what the window says and offers: every kind has its own
// Russian sentence that names what to do, and the action that can help.

#include "services/FailureText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

namespace nookbox {
namespace {

struct Case {
    FailureKind kind;
    const char *mustSay;  // a phrase of the sentence (with the folder or port where it names one)
    const char *action;
};

TEST(FailureText, EachKindSaysWhatHappenedAndOffersWhatHelps)
{
    const Case cases[] = {
        {FailureKind::portInUse, "Порт 7399 занят другой программой", "choosePort"},
        {FailureKind::portNotAllowed, "Порт 7399 нельзя открыть", "choosePort"},
        {FailureKind::folderNotWritable, "Нет права записи в папку «/srv/box»", "chooseFolder"},
        {FailureKind::folderMissing, "Папка «/srv/box» недоступна", "chooseFolder"},
        {FailureKind::diskFull, "не осталось места", "chooseFolder"},
        {FailureKind::keyStoreLocked, "заблокирована", "useFileKeyStore"},
        {FailureKind::keyStoreNoCollection, "нет связки ключей по умолчанию", "useFileKeyStore"},
        {FailureKind::keyStoreUnreachable, "не отвечает", "useFileKeyStore"},
        {FailureKind::databaseKeyMismatch, "не открывает базу данных в папке «/srv/box»", "chooseFolder"},
        {FailureKind::folderInUse, "уже обслуживает другой запущенный узел", "chooseFolder"},
        {FailureKind::keyStoresDisagree, "разные ключи базы данных, и узел не знает, каким открыть папку «/srv/box»", "useFileKeyStore"},
        {FailureKind::other, "Подробнее", ""},
    };
    std::set<QString> texts;
    for (const Case &c : cases) {
        const FailureAdvice advice = failureAdvice(c.kind, QStringLiteral("/srv/box"), 7399);
        SCOPED_TRACE(std::string(toString(c.kind)));
        EXPECT_TRUE(advice.text.contains(QString::fromUtf8(c.mustSay))) << advice.text.toStdString();
        EXPECT_EQ(advice.action, QString::fromLatin1(c.action));
        // Every sentence says what to do: a retry after a fix, or the action offered.
        EXPECT_TRUE(advice.text.contains(QStringLiteral("«Повторить»")) || advice.text.contains(QStringLiteral("ыберите")))
            << advice.text.toStdString();
        texts.insert(advice.text);
    }
    EXPECT_EQ(texts.size(), std::size(cases)) << "two kinds share a sentence";
}

TEST(FailureText, KindsComeFromTheErrorsThatCarryThem)
{
    EXPECT_EQ(failureKindOf(HvnError(FailureKind::portInUse, "cannot listen")), FailureKind::portInUse);
    EXPECT_EQ(failureKindOf(HvnError("plain")), FailureKind::other);
    EXPECT_EQ(failureKindOf(std::runtime_error("foreign")), FailureKind::other);
    const std::filesystem::filesystem_error denied("mkdir", std::error_code(EACCES, std::generic_category()));
    EXPECT_EQ(failureKindOf(denied), FailureKind::folderNotWritable);
    EXPECT_EQ(failureKindOfErrno(ENOSPC), FailureKind::diskFull);
    EXPECT_EQ(failureKindOfErrno(ENOTDIR), FailureKind::folderMissing);
    EXPECT_EQ(failureKindOfErrno(EROFS), FailureKind::folderNotWritable);
    EXPECT_EQ(failureKindOfErrno(EINTR), FailureKind::other);
}

}  // namespace
}  // namespace nookbox
