// The spool file that holds a large upload: hashed on the spool workers while it is written, flushed
// in the background every few MiB, and safe to drop at any moment.
#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "support/HttpTestClient.h"
#include "support/ScopedLimit.h"
#include "support/TestExecutor.h"
#include "transport/http/SpoolFile.h"
#include "transport/http/SpoolPipeline.h"

#include <QScopeGuard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>

#include <sys/resource.h>

using namespace nookbox;
using nookbox::http::SpoolFile;
using namespace std::chrono_literals;

namespace {

const http::spool::Resources &spoolResources()
{
    static const http::spool::Resources resources{&test::executor(), std::make_shared<http::spool::PiecePool>()};
    return resources;
}

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

}  // namespace

std::string readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

TEST(SpoolFileTest, WritesAndHashesWhatWasAppendedWhateverThePieces)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Past several buffer pieces and background-flush steps, in uneven appends (some empty, some
    // read into the free space appendSpace() offers), ending inside a piece.
    const std::string data = randomBytes((9 << 20) + 12345, 7);
    auto spool = SpoolFile::create(dir.path(), spoolResources());
    spool->startHashing();
    const std::size_t sizes[] = {1, 0, 70000, 262144, 3, 1 << 20, 4097};
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
        if (i % 3 == 1) {
            const auto [space, room] = spool->appendSpace();
            ASSERT_GT(room, 0u);
            n = std::min(n, room);
            std::memcpy(space, data.data() + at, n);
            spool->append(space, n);
        } else {
            spool->append(data.data() + at, n);
        }
        at += n;
    }
    EXPECT_EQ(test::await(spool->finishHash()), crypto::Sha256::hex(QByteArray::fromStdString(data)));
    EXPECT_NO_THROW(spool->sync());
    EXPECT_EQ(spool->size(), std::int64_t(data.size()));
    EXPECT_TRUE(readFile(spool->path()) == data);
    // The content is complete now; and hashing covers it from the first byte or not at all.
    EXPECT_THROW(spool->append("x", 1), HvnError);
    auto late = SpoolFile::create(dir.path(), spoolResources());
    late->append("x", 1);
    EXPECT_THROW(late->startHashing(), HvnError);
}

TEST(SpoolFileTest, AskedToWaitWhenTheWorkersFallBehindAndResumedOnItsThread)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Copying 128 MiB in takes a fraction of the time hashing it takes, so the workers are far
    // behind when append() returns.
    std::string data = randomBytes(1 << 20, 3);
    data.reserve(128 << 20);
    while (data.size() < (128u << 20))
        data.append(data.data(), std::min<std::size_t>(data.size(), (128u << 20) - data.size()));
    auto spool = SpoolFile::create(dir.path(), spoolResources());
    spool->startHashing();
    spool->append(data.data(), data.size());
    int resumed = 0;
    Qt::HANDLE resumedOn = nullptr;
    ASSERT_TRUE(spool->waitForRoom([&] {
        ++resumed;
        resumedOn = QThread::currentThreadId();
    }));
    ASSERT_TRUE(test::waitUntil([&] { return resumed > 0; }, 20s));
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
    EXPECT_FALSE(spool->waitForRoom([&] { ++resumed; }));
    EXPECT_EQ(test::await(spool->finishHash()), crypto::Sha256::hex(QByteArray::fromStdString(data)));
    EXPECT_NO_THROW(spool->sync());
    QCoreApplication::processEvents();
    EXPECT_EQ(resumed, 1);
}

TEST(SpoolFileTest, AFailedWriteIsReportedNotHidden)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Writes past 1 MiB fail (EFBIG) while the limit is set.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restoreHandler = qScopeGuard([&] { std::signal(SIGXFSZ, oldHandler); });
    // Put back on every way out of the test, a failed ASSERT or an exception included.
    test::ScopedLimit small(RLIMIT_FSIZE, 1 << 20);
    ASSERT_TRUE(small.ok());
    const std::string data = randomBytes(4 << 20, 5);
    auto spool = SpoolFile::create(dir.path(), spoolResources());
    spool->startHashing();
    bool appendFailed = false;
    for (std::size_t at = 0; at < data.size() && !appendFailed; at += 65536) {
        try {
            spool->append(data.data() + at, 65536);
        } catch (const HvnError &) {
            appendFailed = true;  // noticed early: the rest of the upload need not be received
        }
    }
    if (!appendFailed) {
        EXPECT_THROW(test::await(spool->finishHash()), HvnError);
    }
    try {
        spool->sync();
        ADD_FAILURE() << "sync() reported success after a failed write";
    } catch (const HvnError &e) {
        EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
    }
}

TEST(SpoolFileTest, EmptyAndDroppedWhileHashing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        auto spool = SpoolFile::create(dir.path(), spoolResources());
        spool->startHashing();
        EXPECT_EQ(test::await(spool->finishHash()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    {
        // A connection that dies mid-upload drops its spool file with the hasher still busy.
        const std::string data = randomBytes(16 << 20, 9);
        auto spool = SpoolFile::create(dir.path(), spoolResources());
        spool->startHashing();
        spool->append(data.data(), data.size());
        spool.reset();
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// The digest of a large body is finished on the workers while the event loop goes on: the call
// returns at once, the loop turns while the file is still being written, and the result comes
// back on the loop's thread. A file dropped meanwhile gets no callback.
TEST(SpoolFileTest, FinishHashReturnsAtOnceAndAnswersThroughTheEventLoop)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string data = randomBytes(1 << 20, 11);
    while (data.size() < (128u << 20))
        data.append(data.data(), std::min<std::size_t>(data.size(), (128u << 20) - data.size()));
    auto spool = SpoolFile::create(dir.path(), spoolResources());
    spool->startHashing();
    spool->append(data.data(), data.size());
    std::optional<SpoolFile::Hashed> hashed;
    Qt::HANDLE hashedOn = nullptr;
    spool->finishHash([&](SpoolFile::Hashed h) {
        hashed = std::move(h);
        hashedOn = QThread::currentThreadId();
    });
    EXPECT_FALSE(hashed.has_value());
    // Writing 128 MiB takes far longer than one turn of the loop.
    std::optional<qint64> sizeAtFirstTurn;
    QTimer::singleShot(0, [&] { sizeAtFirstTurn = QFileInfo(spool->path()).size(); });
    ASSERT_TRUE(test::waitUntil([&] { return hashed.has_value(); }, 60s));
    ASSERT_TRUE(sizeAtFirstTurn.has_value());
    EXPECT_LT(*sizeAtFirstTurn, qint64(data.size()));
    EXPECT_EQ(hashed->hex, crypto::Sha256::hex(QByteArray::fromStdString(data)));
    EXPECT_EQ(hashed->error, "");
    EXPECT_EQ(hashedOn, QThread::currentThreadId());
    EXPECT_EQ(QFileInfo(spool->path()).size(), qint64(data.size()));
    spool.reset();

    // Dropped right after asking: no answer ever comes, not even once a larger file that asked
    // later has had its own, and the file is gone.
    bool droppedAnswered = false;
    auto dropped = SpoolFile::create(dir.path(), spoolResources());
    dropped->startHashing();
    dropped->append(data.data(), 4 << 20);
    dropped->finishHash([&](SpoolFile::Hashed) { droppedAnswered = true; });
    dropped.reset();
    auto later = SpoolFile::create(dir.path(), spoolResources());
    later->startHashing();
    later->append(data.data(), 16 << 20);
    const std::string laterHash = crypto::Sha256::hex(QByteArray(data.data(), 16 << 20));
    EXPECT_EQ(test::await(later->finishHash()), laterHash);
    later.reset();
    EXPECT_FALSE(droppedAnswered);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
