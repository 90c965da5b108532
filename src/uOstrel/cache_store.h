#pragma once
// The HTTP cache's store: one directory with a SQLite index (WAL mode, so that processes may share
// it) and one file per stored body. The index is read on the main thread, one indexed query per
// lookup; everything that writes (bodies, rows, eviction) runs on the store's worker thread, and
// what waits for it is visible to lookups at once, so a request right after another sees what
// the first stored.
//
// A damaged index or a missing body is a miss, never a failure.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace uOstrel::cache {

/// One stored response.
struct TEntry {
    std::string Name;      // the body's file name: the key's hash and a generation
    std::string Key;       // method, space, URL
    std::string Variant;   // the request's values of the fields its Vary names
    std::string Vary;      // those field names (see VaryNames)
    std::string Headers;   // the status line and the field lines, each ending in CR LF
    int64_t RequestTime = 0;    // seconds since the epoch
    int64_t ResponseTime = 0;
    uint64_t BodySize = 0;
    std::shared_ptr<const std::string> Body;   // while its write waits for the worker
};

/// One connection to a directory's index. Thread safety: one thread at a time.
class TIndex {
public:
    /// Opens (and makes) the index in ADirectory. A file that is no database is moved aside and a
    /// new one made when ARecover is set; else, or when that fails too, the result is null.
    static std::unique_ptr<TIndex> Open(const std::string& ADirectory, bool ARecover, int ABusyMilliseconds);
    ~TIndex();
    TIndex(const TIndex&) = delete;
    TIndex& operator=(const TIndex&) = delete;

    /// The rows stored under AKey; false when the index cannot be read (they count as none).
    bool Find(const std::string& AKey, std::vector<TEntry>& AOut);
    /// Stores AEntry in place of the row of its key and variant; AReplaced gets the files no row
    /// names any more.
    bool Put(const TEntry& AEntry, int64_t AUsed, std::vector<std::string>& AReplaced);
    bool Freshen(const std::string& AName, const std::string& AHeaders, int64_t ARequestTime, int64_t AResponseTime);
    bool Touch(const std::string& AName, int64_t AUsed);
    /// Removes every row of AKey; ARemoved gets their files.
    bool Remove(const std::string& AKey, std::vector<std::string>& ARemoved);
    /// Removes the least recently used rows until the total is at most AMaxBytes.
    bool Evict(uint64_t AMaxBytes, std::vector<std::string>& ARemoved);
    /// The sum of the stored sizes (bodies and headers).
    uint64_t TotalBytes();
    /// Whether a row names the body file AName; false when the index cannot be read.
    bool Names(const std::string& AName, bool& AFound);

private:
    explicit TIndex(sqlite3* ADb) : FDb(ADb) {}
    bool Exec(const char* ASql);
    sqlite3* FDb;
};

/// Removes the body files of ADirectory/bodies that no row of the index names, a slice at a time:
/// what a process left when it stopped between writing a body and committing its row, or an index
/// that was moved aside. A file written in the last minutes stays, since another process sharing
/// the directory may be about to commit it; so does any file the store would not name.
/// Thread safety: one thread at a time (the store's worker).
class TOrphanSweep {
public:
    explicit TOrphanSweep(const std::string& ADirectory);
    /// Looks at up to ACount more files; false once every file has been looked at.
    bool Step(TIndex& AIndex, size_t ACount);

private:
    std::string FBodies;
    std::filesystem::directory_iterator FAt;   // the end when done
};

/// A stored body being read: from its file, or from memory while its write waits.
/// Thread safety: one thread at a time.
class TBodyReader {
public:
    /// Null when the file is missing or is not ASize bytes long.
    static std::unique_ptr<TBodyReader> Open(const std::string& APath, uint64_t ASize);
    static std::unique_ptr<TBodyReader> FromMemory(std::shared_ptr<const std::string> ABody);
    ~TBodyReader();
    /// Reads up to ACapacity bytes at the current position; -1 on a read error.
    int64_t Read(char* ABuffer, size_t ACapacity);
    uint64_t Size() const { return FSize; }
    uint64_t Position() const { return FPosition; }

private:
    TBodyReader() = default;
    int FFd = -1;
    std::shared_ptr<const std::string> FMemory;
    uint64_t FSize = 0;
    uint64_t FPosition = 0;
};

/// The process's cache. Thread safety: every member may be called from any thread; lookups are
/// made on the main thread.
class TStore {
public:
    static TStore& Instance();
    /// An empty directory turns the cache off. Waits for the queued writes of the old directory.
    /// Throws std::runtime_error when ADirectory cannot be made.
    void Configure(const std::string& ADirectory, uint64_t AMaxBytes);
    bool Enabled();
    uint64_t MaxBytes();

    /// The entries stored under AKey, queued writes included; a damaged index counts as empty.
    std::vector<TEntry> Find(const std::string& AKey);
    /// Opens the body of AEntry; null when it is gone or damaged.
    std::unique_ptr<TBodyReader> OpenBody(const TEntry& AEntry);

    // Queued for the worker, in order; each is visible to Find at once.
    void Commit(TEntry AEntry);
    void Freshen(const TEntry& AEntry);
    void Touch(const std::string& AName);
    void Invalidate(const std::string& AKey);
    /// Waits until every queued write is done.
    void Flush();

    /// A fresh body name for AKey and AVariant.
    static std::string NewName(const std::string& AKey, const std::string& AVariant);

    ~TStore();

private:
    struct TJob {
        enum TKind : uint8_t { Commit, Freshen, Touch, Invalidate, Sweep } Kind;
        TEntry Entry;   // Key for Invalidate, Name for Touch
    };
    TStore() = default;
    void StopWorker(std::unique_lock<std::mutex>& ALock);
    void Work(std::string ADirectory, uint64_t AMaxBytes);
    void Run(TIndex* AIndex, const std::string& ADirectory, uint64_t AMaxBytes, const TJob& AJob);
    int64_t NextUse();   // the worker's: when an entry was last used, for eviction

    int64_t FLastUse = 0;              // the worker's own
    std::mutex FMutex;                 // guards everything below; the worker and callers
    std::condition_variable FWake;     // jobs queued, or the worker should stop
    std::condition_variable FIdle;     // the queue became empty
    std::string FDirectory;
    uint64_t FMaxBytes = 0;
    std::deque<TJob> FJobs;            // the front one runs while it stays visible
    bool FStopping = false;
    std::thread FWorker;
    std::mutex FReadMutex;             // guards FReader: the lookups' own connection
    std::unique_ptr<TIndex> FReader;
};

}  // namespace uOstrel::cache
