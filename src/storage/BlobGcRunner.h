#pragma once
// Garbage collection of blobs: removes released rows (and, with an age limit, rows nobody has
// read or written for ttlDays) from the metadata database, then their files from the blob store.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nookbox {

class BlobStore;
class MetaDb;
class StorageSpace;

// Environment variables of the collection schedule.
inline constexpr const char *kEnvGcTtlDays = "HVN_GC_TTL_DAYS";
inline constexpr const char *kEnvGcOnStart = "HVN_GC_ON_START";
inline constexpr const char *kEnvGcIntervalHours = "HVN_GC_INTERVAL_HOURS";
inline constexpr std::int64_t kDefaultGcIntervalHours = 24;

class BlobGcRunner {
public:
    // ttlDays <= 0: no age rule, only released rows are collected. db and store must outlive
    // the runner.
    BlobGcRunner(MetaDb &db, BlobStore &store, std::int64_t ttlDays);

    // HVN_GC_TTL_DAYS as an integer; 0 when missing or not an integer.
    static std::int64_t ttlDaysFromEnvironment();

    std::int64_t ttlDays() const { return _ttlDays; }

    // A pass runs in steps, in rowid order, so that requests are served between them: each step
    // looks at no more than kStepScanRows rows and removes no more than kStepMaxRows (one short
    // transaction, then their files). Rows written after the pass began are left to the next.
    // On a million rows a step stays short; the WAL checkpoints that the removals cause cost
    // more than the steps themselves (see bench/scale.py).
    static constexpr std::int64_t kStepScanRows = 4096;
    static constexpr std::int64_t kStepMaxRows = 64;
    // Starts a pass (the age cutoff is fixed now); a pass already under way starts over.
    void beginPass();
    // One step of the pass begun; true while steps remain. Errors as for runOnce, and the pass
    // is over after one.
    bool passStep();
    bool passRunning() const { return _pass.running; }
    // Rows removed by the current (or last) pass so far.
    std::int64_t passRemoved() const { return _pass.removed; }

    // One whole pass, its steps run back to back. Returns the number of rows removed from the
    // database (not the number of files deleted). A row whose address the store refuses is skipped; any other error ends the pass,
    // leaving the files of the remaining rows on disk.
    // A file is deleted only when, at that moment, the user does not hold the blob in state
    // 'present': an upload that recorded the blob again after the rows were collected keeps its
    // file. A pass is one plain call: on the event-loop thread no request runs in between.
    std::int64_t runOnce();

    // Called before each file of a pass is considered, with its hash and user id; it stands for
    // whatever other work runs on the event loop at that point. For tests.
    using BeforeDeleteHook = std::function<void(const std::string &hash, const std::string &userId)>;
    void setBeforeDeleteHook(BeforeDeleteHook hook) { _beforeDelete = std::move(hook); }
    // Collection is how space comes back: on a full disk a step may give up this reserve to be
    // recorded. Must outlive the runner.
    void setStorageSpace(StorageSpace *space) { _space = space; }

private:
    void _deleteFiles(const std::vector<std::pair<std::string, std::string>> &pairs);

    MetaDb &_db;
    BlobStore &_store;
    std::int64_t _ttlDays;
    BeforeDeleteHook _beforeDelete;
    StorageSpace *_space = nullptr;
    struct Pass {
        bool running = false;
        std::int64_t cutoff = 0;
        std::int64_t nextRowid = 0;
        std::int64_t lastRowid = 0;
        std::int64_t removed = 0;
    } _pass;
};

}  // namespace nookbox
