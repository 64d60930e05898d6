// Power cuts under a running node: its storage folder (and, with the key file, its configuration
// folder) on a file system that drops every unsynced byte and every directory change whose
// folder was not flushed. Devices upload, delete, write and remove shared files while the node is
// killed at seeded random moments, the unsynced state is dropped, and the node is started again
// on what is left: every acknowledged change must be there, every acknowledged delete must stay
// deleted, and an unacknowledged change may be there or not, but never half.

#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"
#include "support/PowerCutFs.h"

#include "crypto/Crypto.h"
#include "transport/PathToken.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

std::string sha(const std::string &bytes)
{
    return crypto::Sha256::hex(QByteArray::fromStdString(bytes));
}

// What may be found after a cut: the values an acknowledged history allows (nullopt: absent).
struct Allowed {
    std::vector<std::optional<std::string>> values;
    void settle(std::optional<std::string> v) { values = {std::move(v)}; }
    void maybe(std::optional<std::string> v) { values.push_back(std::move(v)); }
    bool allows(const std::optional<std::string> &v) const
    {
        return std::find(values.begin(), values.end(), v) != values.end();
    }
};

std::string describe(const std::optional<std::string> &v)
{
    return v ? v->substr(0, 24) + "... (" + std::to_string(v->size()) + " bytes)" : std::string("absent");
}

std::string describe(const Allowed &a)
{
    std::string out;
    for (const auto &v : a.values)
        out += (out.empty() ? "" : " | ") + describe(v);
    return out;
}

// One device's acknowledged state: blobs by hash, shared files by path, its quota.
struct DeviceModel {
    std::string id;
    crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
    Allowed paired;  // "yes" or nullopt (revoked)
    std::map<std::string, Allowed> blobs;
    std::map<std::string, Allowed> files;
    Allowed quota;  // the quota in decimal
};

std::string pairBody(const std::string &code, const DeviceModel &d)
{
    return ordered_json{{"code", code}, {"peer_pubkey", publicKeyText(d.key)}, {"node_id", d.id}, {"name", d.id}}.dump();
}

std::string post(const std::string &target, const std::string &body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

class PowerCut : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString backing;
    QString mountpoint;
    std::unique_ptr<PowerCutFs> fs;
    QTemporaryDir runtime;
    bool keyFile = false;
    NodeProcess node;
    std::mt19937_64 rng{20270104};
    std::vector<DeviceModel> devices;
    int cuts = 0;

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting the test file system needs root";
        backing = dir.filePath("backing");
        mountpoint = dir.filePath("mnt");
        ASSERT_TRUE(QDir().mkpath(backing) && QDir().mkpath(mountpoint));
        fs = std::make_unique<PowerCutFs>(backing, mountpoint);
        ASSERT_TRUE(fs->mount()) << fs->log().toStdString();
        ASSERT_TRUE(QDir().mkpath(fs->path("storage")) && QDir().mkpath(fs->path("config")));
    }

    void TearDown() override
    {
        stopNode();
        fs.reset();
    }

    QString folder() const { return fs->path("storage"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_CONFIG_HOME", fs->path("config"));
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        if (!keyFile) {
            env.insert("HVN_INSECURE_KEYS", "1");
            env.insert("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
        }
        return env;
    }

    void startNode()
    {
        QStringList args{"--headless", "--storage", folder(), "--port", "0", "--bind", "127.0.0.1"};
        if (keyFile)
            args << "--key-store" << "file";
        node = startNodeProcess(args, environment());
        if (node.port == 0)
            waitForNodeExit(node);
        ASSERT_GT(node.port, 0) << node.stderrText.constData() << "\nfile system: " << fs->log().toStdString();
    }

    void stopNode()
    {
        if (node.proc && node.proc->state() != QProcess::NotRunning) {
            ::kill(pid_t(node.proc->processId()), SIGKILL);
            node.proc->waitForFinished(30000);
        }
    }

    // The power goes: the node dies with it, and the file system loses what was not synced.
    void cutAndRestart()
    {
        ++cuts;
        stopNode();
        ASSERT_TRUE(fs->cut()) << fs->log().toStdString();
        ASSERT_TRUE(fs->remount()) << fs->log().toStdString();
        startNode();
    }

    CtlResult ctl(const QStringList &args) { return runCtl(folder(), args, environment()); }

    // Pairs a new device through the API with a code from ctl: acknowledged on 200.
    void pairNewDevice()
    {
        DeviceModel d;
        d.id = "dev" + std::to_string(devices.size());
        d.paired.settle(std::nullopt);
        d.quota.settle("0");
        const CtlResult code = ctl({"pair-code"});
        ASSERT_EQ(code.exitCode, 0) << code.err;
        const auto payload = ordered_json::parse(code.out);
        const auto r = exchangeOnce(node.port, post("/hvn/pair", pairBody(payload["code"].get<std::string>(), d)));
        if (r && r->status == 200)
            d.paired.settle("yes");
        else
            d.paired.maybe("yes");
        devices.push_back(std::move(d));
    }

    // A device's work until the node is gone: blobs of 100 B to 2 MiB put and deleted, shared
    // files written and removed, each change noted as acknowledged or as maybe done.
    static void work(DeviceModel &d, int port, std::uint64_t seed, const std::atomic<bool> &stop)
    {
        std::mt19937_64 r(seed);
        const SigningClient c(port, d.key, d.id);
        while (!stop) {
            const int what = int(r() % 10);
            std::string target;
            std::string method;
            std::string body;
            Allowed *slot = nullptr;
            std::optional<std::string> value;
            if (what < 5) {  // a new blob, sized log-uniformly
                const double exponent = std::uniform_real_distribution<double>(std::log(100.0), std::log(2.0 * 1024 * 1024))(r);
                body.resize(std::size_t(std::exp(exponent)));
                for (auto &ch : body)
                    ch = char(r());
                const std::string hash = sha(body);
                method = "PUT";
                target = "/hvn/blob/" + d.id + "/" + hash;
                slot = &d.blobs[hash];
                if (slot->values.empty())
                    slot->settle(std::nullopt);
                value = body;
            } else if (what < 7 && !d.blobs.empty()) {  // delete one of its blobs
                auto it = d.blobs.begin();
                std::advance(it, std::ptrdiff_t(r() % d.blobs.size()));
                method = "DELETE";
                target = "/hvn/blob/" + d.id + "/" + it->first;
                slot = &it->second;
            } else {  // a shared file written or removed
                const std::string path = "notes/f" + std::to_string(r() % 4) + ".bin";
                target = "/hvn/file/" + d.id + "/" + pathtoken::encode(path);
                slot = &d.files[path];
                if (slot->values.empty())
                    slot->settle(std::nullopt);
                if (what < 9) {
                    method = "PUT";
                    body = "v" + std::to_string(r()) + std::string(std::size_t(r() % 70000), 'f');
                    value = body;
                } else {
                    method = "DELETE";
                }
            }
            // Signatures carry whole seconds: a delete repeated within one would be the same request
            // byte for byte, which the node answers from its memory of answered requests. A body
            // of its own (covered by the signature, ignored by the route) makes each one new.
            if (method == "DELETE")
                body = "nonce " + std::to_string(r());
            std::optional<HttpResult> reply;
            try {
                reply = exchangeOnce(port, c.build({.method = method, .target = target, .body = body}));
            } catch (const std::exception &) {
                // The node is gone (refused, reset): no answer.
            }
            if (reply && reply->status == 200) {
                slot->settle(value);
            } else if (reply && reply->status == 401) {
                return;  // revoked meanwhile: nothing was done
            } else if (reply && reply->status < 500 && !(method == "DELETE" && reply->status == 404)) {
                ADD_FAILURE() << method << " " << target << " answered " << reply->status << " " << reply->body;
                return;
            } else {
                slot->maybe(value);  // no answer: done or not
                if (!reply)
                    return;
            }
        }
    }

    // Every device's acknowledged state, read back from the restarted node; what is found of a
    // change that was maybe done becomes the state from here on.
    void check()
    {
        for (DeviceModel &d : devices) {
            SCOPED_TRACE(d.id + " after cut " + std::to_string(cuts));
            const SigningClient c(node.port, d.key, d.id);
            const auto usage = c.send({.target = "/hvn/usage?user_id=" + d.id});
            const std::optional<std::string> paired = usage.status == 200 ? std::optional<std::string>("yes") : std::nullopt;
            ASSERT_TRUE(d.paired.allows(paired)) << usage.status << " " << usage.body;
            d.paired.settle(paired);
            if (!paired) {
                EXPECT_EQ(usage.status, 401) << usage.body;
                continue;
            }
            const std::string quota = std::to_string(ordered_json::parse(usage.body)["quota_bytes"].get<std::int64_t>());
            EXPECT_TRUE(d.quota.allows(quota)) << "quota " << quota;
            d.quota.settle(quota);
            for (auto &[hash, allowed] : d.blobs) {
                const auto r = c.send({.target = "/hvn/blob/" + d.id + "/" + hash});
                ASSERT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
                const std::optional<std::string> found = r.status == 200 ? std::optional(r.body) : std::nullopt;
                EXPECT_TRUE(allowed.allows(found)) << "blob " << hash << (found ? " present" : " absent")
                                                   << (found && sha(*found) != hash ? " and damaged" : "");
                allowed.settle(found);
            }
            for (auto &[path, allowed] : d.files) {
                const auto r = c.send({.target = "/hvn/file/" + d.id + "/" + pathtoken::encode(path)});
                ASSERT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
                const std::optional<std::string> found = r.status == 200 ? std::optional(r.body) : std::nullopt;
                EXPECT_TRUE(allowed.allows(found)) << "shared file " << path << ": found " << describe(found)
                                                   << ", allowed " << describe(allowed);
                allowed.settle(found);
            }
        }
    }

    // One round: maybe a new device, a revocation and a quota change, devices at work, and the
    // power cut at a random moment of it.
    void round()
    {
        if (devices.size() < 3 || rng() % 3 == 0)
            pairNewDevice();
        std::vector<DeviceModel *> active;
        for (DeviceModel &d : devices)
            if (d.paired.allows("yes") && d.paired.values.size() == 1)
                active.push_back(&d);
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (DeviceModel *d : active)
            workers.emplace_back([d, port = node.port, seed = rng(), &stop] { work(*d, port, seed, stop); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 1500);
        bool quotaDone = false;
        bool revokeDone = false;
        while (std::chrono::steady_clock::now() < until) {
            if (!quotaDone && !active.empty() && rng() % 4 == 0) {
                quotaDone = true;
                DeviceModel &d = *active[rng() % active.size()];
                const std::string quota = std::to_string(1'000'000'000 + std::int64_t(rng() % 1000));
                const CtlResult r = ctl({"set-quota", QString::fromStdString(d.id), QString::fromStdString(quota)});
                if (r.exitCode == 0)
                    d.quota.settle(quota);
                else
                    d.quota.maybe(quota);
            }
            if (!revokeDone && active.size() > 3 && rng() % 8 == 0) {
                // The oldest active device goes, with or without its blobs; its worker sees 401s.
                revokeDone = true;
                DeviceModel &d = *active.front();
                QStringList args{"revoke", QString::fromStdString(d.id)};
                if (rng() % 2)
                    args << "--wipe";
                const CtlResult r = ctl(args);
                if (r.exitCode == 0)
                    d.paired.settle(std::nullopt);
                else
                    d.paired.maybe(std::nullopt);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cutAndRestart();
        stop = true;
        for (auto &t : workers)
            t.join();
        check();
    }
};

// The cuts come while devices work, in both key modes: plain keys (the database plain) and the key
// file (the database encrypted at rest, the key file on the cut file system as well).
TEST_F(PowerCut, EveryAcknowledgedChangeSurvivesCutsAtRandomMoments)
{
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "key file" : "plain keys");
        keyFile = file;
        devices.clear();
        stopNode();
        ASSERT_TRUE(QDir(folder()).removeRecursively() && QDir().mkpath(folder()));
        ASSERT_TRUE(QDir(fs->path("config")).removeRecursively() && QDir().mkpath(fs->path("config")));
        startNode();
        for (int i = 0; i < 12 && !HasFatalFailure(); ++i)
            round();
    }
    EXPECT_GE(cuts, 24);
}

// The cut during the stop's encryption of the database and during the start's decryption: the
// next start finds everything acknowledged before the stop.
TEST_F(PowerCut, CutsWhileTheDatabaseIsEncryptedAtTheStopOrDecryptedAtTheStart)
{
    keyFile = true;
    startNode();
    pairNewDevice();
    pairNewDevice();
    for (const int delayMs : {0, 2, 5, 10, 20, 40}) {
        for (const bool atStop : {true, false}) {
            SCOPED_TRACE(std::string(atStop ? "stop" : "start") + ", cut after " + std::to_string(delayMs) + " ms");
            std::atomic<bool> stop{false};
            std::thread worker([&, seed = rng()] {
                while (!stop && devices[0].blobs.size() < 30)
                    work(devices[0], node.port, seed, stop);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
            worker.join();
            // A clean stop, cut short; or a clean stop, then a start cut short.
            ::kill(pid_t(node.proc->processId()), SIGTERM);
            if (!atStop) {
                ASSERT_TRUE(node.proc->waitForFinished(30000));
                ASSERT_TRUE(QFile::exists(folder() + "/meta.db.enc"));
                node.proc->setProcessEnvironment(environment());
                node.proc->start(QStringLiteral(NOOKBOX_BINARY),
                                 {"--headless", "--storage", folder(), "--port", "0", "--bind", "127.0.0.1", "--key-store", "file"});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ++cuts;
            ASSERT_TRUE(fs->cut()) << fs->log().toStdString();
            stopNode();
            ASSERT_TRUE(fs->remount()) << fs->log().toStdString();
            startNode();
            check();
        }
    }
}

// A file system that reports no size (zero blocks) takes uploads: its room is unknown, not zero.
TEST_F(PowerCut, AFileSystemThatReportsNoSizeTakesUploads)
{
    fs.reset();
    fs = std::make_unique<PowerCutFs>(backing, mountpoint, PowerCutFs::Options{.noSize = true, .keep = std::nullopt});
    ASSERT_TRUE(fs->mount()) << fs->log().toStdString();
    startNode();
    pairNewDevice();
    ASSERT_EQ(devices[0].paired.values, std::vector<std::optional<std::string>>{"yes"});
    const SigningClient c(node.port, devices[0].key, devices[0].id);
    const std::string blob(200'000, 'b');
    const auto r = c.send({.method = "PUT", .target = "/hvn/blob/dev0/" + sha(blob), .body = blob});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(c.send({.target = "/hvn/blob/dev0/" + sha(blob)}).body, blob);
}

}  // namespace
