/*
 * Exercises BlobStore on a real temporary folder, checking both what its calls return and what is
 * left on disk. The fixture makes a fresh root and store for a test, feeds uploads in either from
 * memory or as a spool file under .tmp, and runs the coroutine calls to their end with await.
 * After the test body, TearDown checks that .tmp is empty, so failure paths are held to the same
 * cleanup as successful ones. Two tests build their own Executor and store on the same root and
 * block its disk threads with a promise, which lets them look at uploads that have started but
 * cannot finish yet.
 */
#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "models/Records.h"
#include "platform/Executor.h"
#include "platform/FileIo.h"
#include "storage/BlobStore.h"

#include "support/Await.h"
#include "support/TestExecutor.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <vector>
#include <sys/stat.h>

using namespace nookbox;
using nookbox::test::await;

namespace {

QByteArray randomContent(int size)
{
    return crypto::randomBytes(size);
}

std::string hashOf(const QByteArray &bytes)
{
    return crypto::Sha256::hex(bytes);
}

// A missing file is reported with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with the zeroed struct.
struct stat statOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        ADD_FAILURE() << "no file " << path.toStdString();
    return st;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // The marker keeps a missing file apart from an empty one. Without it the zero-byte upload
    // would compare equal even if no file had been stored.
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// The detail of the InvalidAddressError that f raises, or "<none>".
template <typename F>
std::string addressErrorOf(F &&f)
{
    // Only InvalidAddressError is turned into text; any other exception passes through and fails
    // the calling test.
    try {
        f();
    } catch (const InvalidAddressError &e) {
        return e.detail();
    }
    return "<none>";
}

class BlobStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        store = std::make_unique<BlobStore>(_dir.path(), nookbox::test::executor());
    }

    // No path of the store may leave anything in .tmp.
    void TearDown() override { EXPECT_EQ(tmpEntries(), QStringList()); }

    // Taken from the store and not from _dir, so expected paths are built on the same normalised
    // root that the store uses.
    QString root() const { return store->root(); }

    // Hidden entries and folders count as leftovers too. A .tmp folder that does not exist gives
    // an empty list, so this cannot tell a missing folder from an empty one.
    QStringList tmpEntries() const
    {
        return QDir(store->tmpDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Spools bytes the way the server does: a private file in <root>/.tmp, hashed on arrival.
    ReceivedBody spool(const QByteArray &bytes, bool alreadyFlushed = false)
    {
        // The store may not have made .tmp yet, since a test can spool before its first put.
        QDir().mkpath(store->tmpDir());
        // The counter gives upload-1, upload-2 and so on within one test, and NewOnly makes the
        // open fail if such a name is already taken.
        const QString path = store->tmpDir() + QStringLiteral("/upload-") + QString::number(++_spoolCounter);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(bytes);
        f.close();
        ReceivedBody body;
        body.size = bytes.size();
        // The digest always matches the bytes. Tests that want a mismatch pass a different hash to
        // put and leave the body truthful.
        body.sha256Hex = hashOf(bytes);
        body.spoolPath = path;
        body.alreadyFlushed = alreadyFlushed;
        return body;
    }

    // Runs the upload to its end, and errors raised in the coroutine come out here, where
    // EXPECT_THROW and the catch blocks expect them. The body is moved in, so callers that need
    // its spool path later copy it first.
    PutResult put(const std::string &user, const std::string &hash, ReceivedBody body)
    {
        return await(store->put(user, hash, std::move(body)));
    }

    std::unique_ptr<BlobStore> store;

private:
    QTemporaryDir _dir;
    int _spoolCounter = 0;
};

// Digest of the bytes "hello": an upload of "hello" under this hash passes the integrity check.
const std::string kHash = hashOf("hello");

}  // namespace

TEST_F(BlobStoreTest, RootIsAbsoluteAndNormalised)
{
    EXPECT_EQ(BlobStore(root() + "/a/./b/../c//", nookbox::test::executor()).root(), root() + "/a/c");
    EXPECT_EQ(BlobStore("rel/x/..", nookbox::test::executor()).root(), QDir::currentPath() + "/rel");
}

TEST_F(BlobStoreTest, AddressRules)
{
    // Still 64 characters, 6 replaced and 58 kept, so the upper-case letters are the only reason
    // to refuse it. The "g" and "../" rows below keep the length in the same way.
    const std::string upper = "ABCDEF" + kHash.substr(6);
    // The rows sit on the edges of the rules: 128 characters of user id pass and 129 do not, and
    // hashes of 63 and 65 characters are refused. The row with both parts bad expects badUserId,
    // which fixes the order of the two checks.
    struct Case {
        std::string user;
        std::string hash;
        const char *detail;  // nullptr: accepted
    } cases[] = {
        {std::string(128, 'a'), kHash, nullptr},
        {"Az09_-", kHash, nullptr},
        {std::string(129, 'a'), kHash, InvalidAddressError::badUserId},
        {"", kHash, InvalidAddressError::badUserId},
        {"a.b", kHash, InvalidAddressError::badUserId},
        {"..", kHash, InvalidAddressError::badUserId},
        {"a/b", kHash, InvalidAddressError::badUserId},
        {"node:1", kHash, InvalidAddressError::badUserId},
        {"u1\n", kHash, InvalidAddressError::badUserId},
        {"a.b", "x", InvalidAddressError::badUserId},
        {"u1", upper, InvalidAddressError::badHash},
        {"u1", kHash.substr(1), InvalidAddressError::badHash},
        {"u1", kHash + "0", InvalidAddressError::badHash},
        {"u1", "g" + kHash.substr(1), InvalidAddressError::badHash},
        {"u1", "../" + kHash.substr(3), InvalidAddressError::badHash},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user + " / " + c.hash);
        const std::string want = c.detail ? c.detail : "<none>";
        // The same rule must hold at every one of these four entry points, so that no call reaches
        // the disk with an address another would refuse.
        EXPECT_EQ(addressErrorOf([&] { store->blobPath(c.user, c.hash); }), want);
        EXPECT_EQ(addressErrorOf([&] { store->exists(c.user, c.hash); }), want);
        EXPECT_EQ(addressErrorOf([&] { store->openBlobFile(c.user, c.hash); }), want);
        EXPECT_EQ(addressErrorOf([&] { store->deleteBlob(c.user, c.hash); }), want);
        // A valid address with nothing stored is no error: exists says false and openBlobFile
        // gives a null pointer.
        if (!c.detail) {
            EXPECT_FALSE(store->exists(c.user, c.hash));
            EXPECT_EQ(store->openBlobFile(c.user, c.hash), nullptr);
        }
    }
    // Nothing above creates a folder.
    EXPECT_FALSE(QFileInfo::exists(root() + "/users"));
}

TEST_F(BlobStoreTest, Layout)
{
    // Fixed leading characters make the two folder levels predictable: "ab" and "12" come from the
    // first four digits, and the file name is still the full hash.
    const std::string hash = "ab12" + kHash.substr(4);
    EXPECT_EQ(store->blobPath("u1", hash), root() + "/users/u1/blobs/ab/12/" + QString::fromStdString(hash));
}

TEST_F(BlobStoreTest, PutStoresTheBytesAndSecondPutKeepsTheFirstFile)
{
    struct Case {
        const char *name;
        int size;
        bool spooled;
        bool alreadyFlushed;
    } cases[] = {
        {"memory-small", 5, false, false},
        {"memory-empty", 0, false, false},
        {"memory-large", 200 * 1024, false, false},  // flushed off the event-loop thread
        {"spooled-small", 100, true, false},
        {"spooled-large", 300 * 1024, true, false},
        {"spooled-flushed", 300 * 1024, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A user of its own for each case, so that the first put has to create the file whatever
        // earlier cases stored.
        const std::string user = std::string("user-") + c.name;
        const QByteArray bytes = randomContent(c.size);
        const std::string hash = hashOf(bytes);
        const QString path = store->blobPath(user, hash);

        // A rename within one file system keeps the inode number while a copy gets a new one, so
        // comparing it later shows how the spool reached its place.
        ino_t spoolInode = 0;
        ReceivedBody body = c.spooled ? spool(bytes, c.alreadyFlushed) : receivedBodyFromBytes(bytes);
        const QString spoolPath = body.spoolPath;
        if (c.spooled)
            spoolInode = statOf(spoolPath).st_ino;

        const PutResult first = put(user, hash, std::move(body));
        EXPECT_EQ(first.outcome, PutOutcome::created);
        EXPECT_EQ(first.size, c.size);
        EXPECT_EQ(readAll(path), bytes);
        EXPECT_TRUE(store->exists(user, hash));
        if (c.spooled) {
            // Moved, not copied.
            EXPECT_EQ(statOf(path).st_ino, spoolInode);
            EXPECT_FALSE(QFileInfo::exists(spoolPath));
        }
        auto file = store->openBlobFile(user, hash);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->readAll(), bytes);

        // A second upload of the same blob, spooled: the first file stays as it was, the
        // second spool goes away.
        const struct stat before = statOf(path);
        ReceivedBody again = spool(bytes);
        const QString againPath = again.spoolPath;
        const PutResult second = put(user, hash, std::move(again));
        EXPECT_EQ(second.outcome, PutOutcome::alreadyExists);
        EXPECT_EQ(second.size, c.size);
        // An equal inode shows the file was not replaced by a rename, and the equal modification
        // time that it was not rewritten in place.
        EXPECT_EQ(statOf(path).st_ino, before.st_ino);
        EXPECT_EQ(statOf(path).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_FALSE(QFileInfo::exists(againPath));
        EXPECT_EQ(tmpEntries(), QStringList());
    }
}

TEST_F(BlobStoreTest, IntegrityErrorLeavesNothingBehind)
{
    const QByteArray bytes = "hello";
    const std::string other = hashOf("other");
    const std::string upper = "ABCDEF" + kHash.substr(6);
    // Neither value is the digest of "hello". The upper-case one is also no valid address, yet
    // IntegrityError is expected, so the digest comparison must come before the address check.
    for (const std::string &given : {other, upper}) {
        SCOPED_TRACE(given);
        try {
            put("u1", given, receivedBodyFromBytes(bytes));
            ADD_FAILURE() << "no IntegrityError from memory";
        } catch (const IntegrityError &e) {
            EXPECT_EQ(e.expected(), given);
            EXPECT_EQ(e.actual(), kHash);
        }
        // Not even the .tmp folder was needed.
        EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

        ReceivedBody body = spool(bytes);
        const QString spoolPath = body.spoolPath;
        EXPECT_THROW(put("u1", given, std::move(body)), IntegrityError);
        EXPECT_FALSE(QFileInfo::exists(spoolPath));
        // Here .tmp exists because spool made it; the point is that put added nothing beside it,
        // such as a users folder.
        EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{".tmp"});
        // The next round again expects a completely empty root after the upload from memory.
        QDir(store->tmpDir()).removeRecursively();
    }
}

TEST_F(BlobStoreTest, RefusedAddressRemovesTheSpool)
{
    ReceivedBody body = spool("hello");
    const QString spoolPath = body.spoolPath;
    // The hash fits the content, so the user id is the only thing wrong and the address check is
    // what raises.
    EXPECT_EQ(addressErrorOf([&] { put("a.b", kHash, std::move(body)); }), InvalidAddressError::badUserId);
    EXPECT_FALSE(QFileInfo::exists(spoolPath));
    EXPECT_FALSE(QFileInfo::exists(root() + "/users"));
}

TEST_F(BlobStoreTest, FailedRenameRaisesAndLeavesNoTemporaryFile)
{
    // A folder where the blob file belongs: the rename fails and no blob file appears.
    const QString path = store->blobPath("u1", kHash);
    // The error expected below also shows that a folder at the blob's path is not taken for a
    // stored blob; otherwise put would report alreadyExists.
    ASSERT_TRUE(QDir().mkpath(path + "/occupied"));
    for (bool spooled : {false, true}) {
        SCOPED_TRACE(spooled);
        ReceivedBody body = spooled ? spool("hello") : receivedBodyFromBytes("hello");
        const QString spoolPath = body.spoolPath;
        try {
            put("u1", kHash, std::move(body));
            ADD_FAILURE() << "no error";
        } catch (const InvalidAddressError &) {
            ADD_FAILURE() << "wrong error";
        } catch (const IntegrityError &) {
            ADD_FAILURE() << "wrong error";
        } catch (const HvnError &e) {
            EXPECT_NE(std::string(e.what()).find("cannot move blob into place"), std::string::npos) << e.what();
        }
        if (spooled) {
            // The spool must go even though the move failed. For the upload from memory, TearDown
            // makes the matching check on .tmp.
            EXPECT_FALSE(QFileInfo::exists(spoolPath));
        }
        EXPECT_TRUE(QFileInfo(path).isDir());
    }
}

TEST_F(BlobStoreTest, ConcurrentUploadsOfTheSameBlob)
{
    // Three uploads of the same bytes, all past the existence test before any of them is
    // committed (the disk threads are held until all three have started), then committed on three
    // threads at once: their temporary files must not clash, and each is stored or found stored.
    Executor::Limits limits;
    // One thread for each blocking job below: the three jobs occupy the whole pool, and once
    // released the three commits can overlap.
    limits.diskThreads = 3;
    Executor executor(limits);
    // Shares its root with the fixture's store, so the file made by spool lies in the .tmp folder
    // of this store too. Declared after the executor, it is destroyed before it.
    BlobStore own(root(), executor);
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    for (int i = 0; i < 3; ++i)
        executor.start(Executor::Pool::disk, [held] { held.wait(); });

    const QByteArray bytes = randomContent(256 * 1024);
    const std::string hash = hashOf(bytes);
    // QCoro tasks start running when they are called, so each put gets as far as its disk work and
    // waits there, queued behind the blocked threads.
    std::vector<QCoro::Task<PutResult>> uploads;
    uploads.push_back(own.put("u1", hash, receivedBodyFromBytes(bytes)));
    uploads.push_back(own.put("u1", hash, receivedBodyFromBytes(bytes)));
    uploads.push_back(own.put("u1", hash, spool(bytes)));
    release.set_value();
    for (auto &upload : uploads) {
        const PutResult r = await(std::move(upload));
        // Which upload wins depends on thread timing, so either outcome is accepted for each of
        // them.
        EXPECT_TRUE(r.outcome == PutOutcome::created || r.outcome == PutOutcome::alreadyExists);
        EXPECT_EQ(r.size, bytes.size());
    }
    EXPECT_EQ(readAll(own.blobPath("u1", hash)), bytes);
    // No temporary file is left behind.
    const QStringList left = QDir(root() + "/.tmp").entryList(QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

// An upload is written, flushed and renamed on a disk thread; until put returns, its file may be
// in place without a row. Nothing may delete it then: here the only disk thread is held, and the
// file put by hand where the rename would put it.
TEST_F(BlobStoreTest, TheFileOfAnUploadUnderWayIsNotDeleted)
{
    Executor::Limits limits;
    limits.diskThreads = 1;
    Executor executor(limits);
    BlobStore own(root(), executor);
    std::promise<void> release;
    executor.start(Executor::Pool::disk, [held = release.get_future().share()] { held.wait(); });

    auto upload = own.put("u1", kHash, receivedBodyFromBytes("hello"));
    // The mark belongs to the pair of user and hash: the same hash under another user is not held.
    EXPECT_TRUE(own.isBeingCommitted("u1", kHash));
    EXPECT_FALSE(own.isBeingCommitted("u2", kHash));
    const QString path = own.blobPath("u1", kHash);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile renamed(path);
    ASSERT_TRUE(renamed.open(QIODevice::WriteOnly));
    renamed.write("hello");
    renamed.close();
    // False is also the answer for a blob that does not exist, so the next check is needed to show
    // that the file was really kept.
    EXPECT_FALSE(own.deleteBlob("u1", kHash));
    EXPECT_TRUE(QFileInfo::exists(path));

    // Must come before the await: the upload cannot finish while the only disk thread is held.
    release.set_value();
    const PutResult r = await(std::move(upload));
    EXPECT_EQ(r.outcome, PutOutcome::created);
    // The mark ends with the upload, and the same deleteBlob call that was refused above now
    // succeeds.
    EXPECT_FALSE(own.isBeingCommitted("u1", kHash));
    EXPECT_EQ(readAll(path), "hello");
    EXPECT_TRUE(own.deleteBlob("u1", kHash));
}

TEST_F(BlobStoreTest, DeleteBlob)
{
    put("u1", kHash, receivedBodyFromBytes("hello"));
    const QString path = store->blobPath("u1", kHash);
    EXPECT_TRUE(store->deleteBlob("u1", kHash));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(store->exists("u1", kHash));
    EXPECT_EQ(store->openBlobFile("u1", kHash), nullptr);
    // Deleting a blob that is already gone is reported as false and raises nothing.
    EXPECT_FALSE(store->deleteBlob("u1", kHash));
    // Emptied hash folders stay.
    EXPECT_TRUE(QFileInfo(QFileInfo(path).path()).isDir());
}

TEST_F(BlobStoreTest, DeleteUserDataKeepsSharedFilesAndOtherUsers)
{
    put("u1", kHash, receivedBodyFromBytes("hello"));
    ReceivedBody other = receivedBodyFromBytes("other");
    const std::string otherHash = other.sha256Hex;
    put("u1", otherHash, std::move(other));
    // Same bytes and hash as the first blob of u1, but stored separately under u2, so wiping u1
    // must leave this file alone.
    put("u2", kHash, receivedBodyFromBytes("hello"));
    ASSERT_TRUE(QDir().mkpath(root() + "/shared/u1/docs"));
    QFile shared(root() + "/shared/u1/docs/a.txt");
    ASSERT_TRUE(shared.open(QIODevice::WriteOnly));
    shared.write("x");
    shared.close();
    // What a wipe is about to remove: the user's blob files, nothing of the shared folder.
    const auto blobFiles = [&](const char *user) {
        return fileio::countFilesBelow((root() + "/users/" + user).toStdString());
    };
    EXPECT_EQ(blobFiles("u1"), 2);
    EXPECT_TRUE(store->hasUserData("u1"));
    // Unlike the calls that raise on a bad user id, this one just answers false. The path users/..
    // is the root itself, which exists, so a bare folder test would say true.
    EXPECT_FALSE(store->hasUserData(".."));

    // The result is the number of files removed, here the two blobs of u1.
    EXPECT_EQ(await(store->deleteUserData("u1")), 2);
    EXPECT_EQ(blobFiles("u1"), 0);
    EXPECT_FALSE(store->hasUserData("u1"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/users/u1"));
    EXPECT_TRUE(store->exists("u2", kHash));
    EXPECT_EQ(readAll(root() + "/shared/u1/docs/a.txt"), "x");

    EXPECT_EQ(await(store->deleteUserData("u1")), 0);  // no folder: nothing to do
    await(store->deleteUserData("nobody"));
    EXPECT_EQ(addressErrorOf([&] { await(store->deleteUserData("../u2")); }), InvalidAddressError::badUserId);
    // An empty id appended to the users folder would name that folder itself, and with it the data
    // of every user. The last check confirms that u2 survived both refused calls.
    EXPECT_EQ(addressErrorOf([&] { await(store->deleteUserData("")); }), InvalidAddressError::badUserId);
    EXPECT_TRUE(store->exists("u2", kHash));
}
