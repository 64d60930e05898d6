// The devices' shared folders used directly, below the path tokens: paths and user ids that a
// token never decodes into are refused by the folder itself, and an upload's hold on its path
// ends on every way out of the upload. (Links on the way are covered over HTTP in
// FileEndpointsTest.)

#include "StorageTestUtil.h"

#include "models/Errors.h"
#include "storage/SharedFolder.h"
#include "support/TestExecutor.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace nookbox;
using namespace nookbox::test;

namespace nookbox {
void PrintTo(SharedFolder::Access access, std::ostream *out)
{
    constexpr const char *names[] = {"ok", "missing", "refused"};
    *out << names[int(access)];
}
}  // namespace nookbox

namespace {

using Access = SharedFolder::Access;

// A storage folder with a file at its top, another device's file, and dev-1's file "a/x".
struct Folder {
    QTemporaryDir dir;
    SharedFolder shared{dir.path(), nookbox::test::executor()};

    Folder()
    {
        QDir(dir.path()).mkpath("shared/dev-1/a");
        QDir(dir.path()).mkpath("shared/dev-2");
        writeBytes(dir.filePath("top.txt"), "top");
        writeBytes(dir.filePath("shared/dev-2/secret.txt"), "secret");
        writeBytes(dir.filePath("shared/dev-1/a/x"), "x");
    }

    // Every entry below the storage folder, with its size.
    QStringList tree() const
    {
        QStringList out;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            out << QDir(dir.path()).relativeFilePath(it.filePath()) + " " + QString::number(it.fileInfo().size());
        }
        out.sort();
        return out;
    }
};

// What each of these would reach if it were walked as given: another device's file, the storage
// folder's own, or an entry other than the one named.
TEST(SharedFolder, PathsAndUsersThatAreNotPlainNamesAreRefused)
{
    struct Case {
        const char *name;
        std::string user;
        std::string path;
        Access open;  // an unusable user folder is simply not there to read from
    };
    const Case cases[] = {
        {"parent component", "dev-1", "../dev-2/secret.txt", Access::refused},
        {"parent after a folder", "dev-1", "a/../../dev-2/secret.txt", Access::refused},
        {"absolute", "dev-1", "/top.txt", Access::refused},
        {"dot component", "dev-1", "./a/x", Access::refused},
        {"empty component", "dev-1", "a//x", Access::refused},
        {"NUL byte", "dev-1", std::string("a/x\0.txt", 8), Access::refused},
        {"user ..", "..", "top.txt", Access::missing},
        {"user .", ".", "dev-2/secret.txt", Access::missing},
        {"user with a slash", "dev-1/..", "dev-2/secret.txt", Access::missing},
        {"empty user", "", "dev-2/secret.txt", Access::missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        const QStringList before = f.tree();
        EXPECT_EQ(f.shared.list(c.user, c.path).access, Access::refused);
        EXPECT_EQ(await(f.shared.open(c.user, c.path)).access, c.open);
        EXPECT_EQ(await(f.shared.remove(c.user, c.path)), Access::refused);
        EXPECT_EQ(await(f.shared.beginUpload(c.user, c.path)).access(), Access::refused);
        // Nothing made, removed or changed anywhere.
        EXPECT_EQ(f.tree(), before);
    }
}

// What a disconnect reports as kept: the files of that device's tree, however deep, and nothing
// for an id that names no folder of its own (which would otherwise count its neighbours').
TEST(SharedFolder, CountsTheFilesOfOneDeviceOnly)
{
    Folder f;
    writeBytes(f.dir.filePath("shared/dev-1/b"), "b");
    const struct {
        const char *user;
        std::int64_t files;
    } cases[] = {{"dev-1", 2}, {"dev-2", 1}, {"dev-3", 0}, {"", 0}, {".", 0}, {"..", 0}, {"dev-1/a", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(f.shared.countFiles(c.user), c.files);
    }
}

TEST(SharedFolder, APathIsFreeAgainOnceItsUploadIsOver)
{
    Folder f;
    ASSERT_TRUE(QDir(f.dir.path()).mkpath("shared/dev-1/folder"));
    ASSERT_TRUE(QFile::link(f.dir.filePath("top.txt"), f.dir.filePath("shared/dev-1/link")));
    // An upload of a path still held would wait for it; here it fails at once instead.
    f.shared.setTestHook([](SharedFolder::Stage stage, const std::string &path) -> QCoro::Task<void> {
        if (stage == SharedFolder::Stage::uploadQueued)
            throw std::logic_error("the upload of " + path + " waits");
        co_return;
    });
    const auto upload = [&](const std::string &path) { return await(f.shared.beginUpload("dev-1", path)); };

    // Refused (a link), failed (a folder): twice each, the second never waiting for the first.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(upload("link").access(), Access::refused);
        EXPECT_THROW(upload("folder"), HvnError);
    }

    // Staged but given up before the rename: the target stays as it was, the path is free.
    {
        SharedFolder::Upload given = upload("f.txt");
        ASSERT_EQ(given.access(), Access::ok);
        await(given.stageBytes("lost"));
    }
    EXPECT_FALSE(QFile::exists(f.dir.filePath("shared/dev-1/f.txt")));

    // Held for as long as the upload lives, wherever it was moved to.
    std::optional<SharedFolder::Upload> kept;
    {
        SharedFolder::Upload first = upload("f.txt");
        kept.emplace(std::move(first));
    }
    EXPECT_THROW(upload("f.txt"), std::logic_error);
    await(kept->stageBytes("kept"));
    await(kept->commit());
    kept.reset();
    SharedFolder::Upload last = upload("f.txt");
    ASSERT_EQ(last.access(), Access::ok);
    await(last.stageBytes("last"));
    await(last.commit());
    EXPECT_EQ(readBytes(f.dir.filePath("shared/dev-1/f.txt")), "last");
}

}  // namespace
