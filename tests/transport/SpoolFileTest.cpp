// The spool file that holds a large upload: hashed on its own thread while it is written, flushed
// in the background every few MiB, and safe to drop at any moment.
#include "crypto/Crypto.h"
#include "models/Models.h"
#include "transport/http/HttpRequest.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

using namespace nookbox;
using nookbox::http::SpoolFile;

namespace {

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

}  // namespace

TEST(SpoolFileTest, HashesWhatWasWrittenWhateverThePiecesAndFlushes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Past several background-flush steps and read-back pieces, in uneven appends,
    // some empty; and hashing started after bytes were already written.
    const std::string data = randomBytes((9 << 20) + 12345, 7);
    auto spool = SpoolFile::create(dir.path());
    const std::size_t sizes[] = {1, 0, 70000, 262144, 3, 1 << 20, 4097};
    std::size_t at = 0;
    spool->append(data.data(), 100);
    at = 100;
    spool->startHashing();
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
        spool->append(data.data() + at, n);
        at += n;
    }
    EXPECT_EQ(spool->finishHash(), crypto::Sha256::hex(QByteArray::fromStdString(data)));
    EXPECT_NO_THROW(spool->sync());
    EXPECT_EQ(spool->size(), std::int64_t(data.size()));
    EXPECT_THROW(spool->startHashing(), HvnError);
}

TEST(SpoolFileTest, EmptyAndDroppedWhileHashing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        auto spool = SpoolFile::create(dir.path());
        spool->startHashing();
        EXPECT_EQ(spool->finishHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    {
        // A connection that dies mid-upload drops its spool file with the hasher still busy.
        const std::string data = randomBytes(16 << 20, 9);
        auto spool = SpoolFile::create(dir.path());
        spool->startHashing();
        spool->append(data.data(), data.size());
        spool.reset();
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
