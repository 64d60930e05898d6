// The usage figures a node keeps beside its blob rows stay exact across kill -9: the real node
// is killed at several points while two devices upload, upload again, delete and one is wiped,
// and restarted each time with a collection pass; the figures on disk then equal the sums over
// the rows.
#include "crypto/Crypto.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <thread>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

QProcessEnvironment nodeEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A plain database file, so that the test can read it after the node has stopped.
    env.insert("HVN_INSECURE_KEYS", "1");
    env.insert("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
    env.insert("HVN_GC_ON_START", "1");
    return env;
}

NodeProcess startNode(const QString &folder)
{
    return startNodeProcess({"--headless", "--storage", folder, "--port", "0", "--bind", "127.0.0.1"}, nodeEnvironment());
}

// The device key's seed.
QByteArray pairDevice(const QString &folder, int port, const std::string &id)
{
    const CtlResult code = runCtl(folder, {"pair-code"}, nodeEnvironment());
    EXPECT_EQ(code.exitCode, 0) << code.err;
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string body =
        ordered_json{{"code", ordered_json::parse(code.out)["code"]}, {"peer_pubkey", publicKeyText(key)}, {"node_id", id}}.dump();
    const auto paired = exchangeOnce(port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                                               + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(paired && paired->status == 200);
    return key.seed();
}

// Uploads, repeated uploads and deletes from a small pool of blobs until told to stop or until
// the node is gone.
void workload(const std::vector<const SigningClient *> &devices, unsigned seed, const std::atomic<bool> &stop)
{
    std::mt19937 rng(seed);
    while (!stop) {
        const SigningClient &device = *devices[rng() % devices.size()];
        const std::string body = "blob " + std::to_string(rng() % 24) + std::string(rng() % 3 * 700, 'x');
        const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(body));
        const bool del = rng() % 3 == 0;
        SignedRequest request{.method = del ? "DELETE" : "PUT", .target = "/hvn/blob/" + device.nodeId() + "/" + hash};
        if (!del)
            request.body = body;
        try {
            if (!exchangeOnce(device.port(), device.build(request)))
                return;  // killed
        } catch (const std::exception &) {
            return;  // killed: nothing listens any more
        }
    }
}

std::map<std::string, std::string> rowsOf(sqlite3 *db, const char *sql)
{
    std::map<std::string, std::string> out;
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string value;
        for (int i = 1; i < sqlite3_column_count(s); ++i)
            value += std::string(i > 1 ? "|" : "") + reinterpret_cast<const char *>(sqlite3_column_text(s, i));
        out[reinterpret_cast<const char *>(sqlite3_column_text(s, 0))] = value;
    }
    sqlite3_finalize(s);
    return out;
}

}  // namespace

TEST(FiguresAcrossCrashes, KeptFiguresEqualTheSumsAfterKillsAtRandomPoints)
{
    QTemporaryDir tmp;
    const QString folder = tmp.filePath("store");
    NodeProcess first = startNode(folder);
    ASSERT_GT(first.port, 0) << first.stderrText.constData();
    const auto phone = pairDevice(folder, first.port, "phone");
    const auto laptop = pairDevice(folder, first.port, "laptop");

    // Milliseconds of work before each kill; the third round also wipes the laptop meanwhile.
    const int delays[] = {120, 450, 900, 60, 300};
    NodeProcess node = std::move(first);
    for (int round = 0; round < int(std::size(delays)); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            node = startNode(folder);
            ASSERT_GT(node.port, 0) << node.stderrText.constData();
        }
        const SigningClient roundPhone(node.port, crypto::Ed25519KeyPair::fromSeed(phone), "phone");
        const SigningClient roundLaptop(node.port, crypto::Ed25519KeyPair::fromSeed(laptop), "laptop");
        std::atomic<bool> stop = false;
        std::thread work(workload, std::vector<const SigningClient *>{&roundPhone, &roundLaptop}, 100 + round, std::cref(stop));
        std::this_thread::sleep_for(std::chrono::milliseconds(delays[round]));
        if (round == 2) {
            const CtlResult wipe = runCtl(folder, {"revoke", "laptop", "--wipe"}, nodeEnvironment());
            EXPECT_EQ(wipe.exitCode, 0) << wipe.err;
        }
        ::kill(static_cast<pid_t>(node.proc->processId()), SIGKILL);
        ASSERT_TRUE(node.proc->waitForFinished(30000));
        stop = true;
        work.join();
    }

    // One more start (its collection pass runs), then a stop that finishes.
    node = startNode(folder);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(runCtl(folder, {"stop"}, nodeEnvironment()).exitCode, 0);
    ASSERT_TRUE(node.proc->waitForFinished(30000));
    EXPECT_EQ(node.proc->exitCode(), 0);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QDir(folder).filePath("meta.db").toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    const auto kept = rowsOf(db, "SELECT user_uuid, bytes, files FROM blob_usage WHERE files <> 0 OR bytes <> 0;");
    const auto summed = rowsOf(db, "SELECT user_uuid, SUM(size), COUNT(*) FROM blobs WHERE refcount > 0 AND "
                                   "state = 'present' GROUP BY user_uuid;");
    EXPECT_EQ(kept, summed);
    EXPECT_FALSE(summed.empty()) << "the workload stored nothing";
    const auto keptAccess = rowsOf(db, "SELECT user_uuid || ':' || last_access, n FROM blob_access;");
    const auto summedAccess = rowsOf(db, "SELECT user_uuid || ':' || last_access, COUNT(*) FROM blobs GROUP BY user_uuid, last_access;");
    EXPECT_EQ(keptAccess, summedAccess);
    EXPECT_EQ(rowsOf(db, "SELECT 'pending', COUNT(*) FROM blob_figures_rebuild;").at("pending"), "0");
    sqlite3_close(db);
}
