// The HTTP cache's store: the SQLite index, the body files and the worker that writes both.
#include "uOstrel/cache_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace uOstrel::cache {

namespace {

constexpr const char* IndexFile = "/index.db";
constexpr const char* BodiesDir = "/bodies/";

// A body file younger than this may be another process's, written and about to be committed.
constexpr int64_t OrphanGraceSeconds = 600;
// Files the worker looks at between two jobs while it sweeps orphans.
constexpr size_t SweepSlice = 256;

// The worker may wait for another process's write; a lookup on the main thread may not.
constexpr int WorkerBusyMilliseconds = 2000;
constexpr int ReaderBusyMilliseconds = 20;

// Both connections run this at open, so each statement must be harmless when the table is already
// there. UNIQUE(key, variant) keeps one row per variant, and its index also serves lookups by key
// alone. The index on used gives Evict its order without a sort.
constexpr const char* Schema =
    "CREATE TABLE IF NOT EXISTS entries("
    " name TEXT PRIMARY KEY, key TEXT NOT NULL, variant TEXT NOT NULL, vary TEXT NOT NULL,"
    " headers BLOB NOT NULL, request_time INTEGER NOT NULL, response_time INTEGER NOT NULL,"
    " body_size INTEGER NOT NULL, used INTEGER NOT NULL, UNIQUE(key, variant));"
    "CREATE INDEX IF NOT EXISTS entries_used ON entries(used);";

struct TStatementDeleter {
    void operator()(sqlite3_stmt* AStatement) const noexcept { sqlite3_finalize(AStatement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementDeleter>;

// Null when the statement does not compile, for example on a missing table or a locked schema.
// Callers test for that before they bind, since each of them reports failure through its own
// return value.
TStatement Prepare(sqlite3* ADb, const char* ASql) {
    sqlite3_stmt* Statement = nullptr;
    if (sqlite3_prepare_v2(ADb, ASql, -1, &Statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(Statement);
        return nullptr;
    }
    return TStatement(Statement);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so AText need not outlive the call. The explicit
// size keeps embedded NULs, and an empty string binds as empty text and not as NULL, which the NOT
// NULL columns would refuse. Parameters count from 1, result columns from 0.
void BindText(sqlite3_stmt* AStatement, int AIndex, const std::string& AText) {
    sqlite3_bind_text(AStatement, AIndex, AText.data(), static_cast<int>(AText.size()), SQLITE_TRANSIENT);
}

// Reads text and blob columns alike by their byte count. SQLite gives a null pointer for NULL and
// for a zero-length value, and both come back as an empty string.
std::string ColumnText(sqlite3_stmt* AStatement, int AColumn) {
    const auto* Text = static_cast<const char*>(sqlite3_column_blob(AStatement, AColumn));
    const int Size = sqlite3_column_bytes(AStatement, AColumn);
    return Text && Size > 0 ? std::string(Text, static_cast<size_t>(Size)) : std::string();
}

// A name read from the index becomes a path: one from a damaged index must not reach outside the
// bodies' folder, so only the names this store makes are taken.
bool IsBodyName(const std::string& AName) {
    // NewName makes 32 hex digits, a dash and 16 more, 49 characters, well within the limit. A
    // slash or a dot fails the loop below, so "../x" is refused.
    if (AName.empty() || AName.size() > 80) return false;
    for (char C : AName)
        if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || C == '-')) return false;
    return true;
}

// Seconds since the epoch up to the year 5000: arithmetic on them cannot overflow.
bool IsTime(int64_t ASeconds) { return ASeconds >= 0 && ASeconds < 100000000000; }

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes ABody to a temporary name beside APath and renames it, so that a reader never sees a
// partial body under a name the index knows.
bool WriteFileAtomically(const std::string& APath, const std::string& ABody) {
    // The temporary file lies in the same folder because rename is atomic only within one file
    // system. Its fixed ending is also how the orphan sweep recognises a write that was cut short.
    const std::string Temporary = APath + ".tmp";
    const int Fd = open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    bool Ok = true;
    for (size_t Done = 0; Ok && Done < ABody.size();) {
        const ssize_t Written = write(Fd, ABody.data() + Done, ABody.size() - Done);
        if (Written < 0 && errno == EINTR) continue;
        // A write may take only part of the bytes, so the loop goes on from Done. A result of 0
        // counts as failure, or the loop could spin without progress.
        Ok = Written > 0;
        if (Ok) Done += static_cast<size_t>(Written);
    }
    // close stands first in the condition so that the descriptor is released even after a failed
    // write. Its own failure counts too, as some file systems report a write error only then.
    Ok = close(Fd) == 0 && Ok;
    if (Ok && std::rename(Temporary.c_str(), APath.c_str()) == 0) return true;
    unlink(Temporary.c_str());
    return false;
}

// Call this only once the rows are gone from the index. A failed unlink is ignored: the file is
// then an orphan for a later sweep. A reader that already has the file open keeps its data until
// it closes the descriptor.
void RemoveBodies(const std::string& ADirectory, const std::vector<std::string>& ANames) {
    for (const std::string& Name : ANames)
        if (IsBodyName(Name)) unlink((ADirectory + BodiesDir + Name).c_str());
}

bool Damaged(int ACode) {
    // Extended result codes are on, and they keep the primary code in the low byte:
    // SQLITE_CORRUPT_INDEX is 779, and 779 & 0xFF is 11, SQLITE_CORRUPT. Comparing the whole code
    // would miss such variants.
    const int Primary = ACode & 0xFF;
    return Primary == SQLITE_NOTADB || Primary == SQLITE_CORRUPT;
}

}  // namespace

// ---- The index ----

std::unique_ptr<TIndex> TIndex::Open(const std::string& ADirectory, bool ARecover, int ABusyMilliseconds) {
    const std::string Path = ADirectory + IndexFile;
    // The second attempt is reached only after a damaged index was moved aside. Other failures,
    // such as a lock held too long, return null at once and leave the file where it is.
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
        // A private cache holds responses to requests with credentials: its files are the user's
        // alone. SQLite gives its journal files the index's own mode.
        if (const int Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); Fd >= 0) close(Fd);
        sqlite3* Db = nullptr;
        int Code = sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (Code == SQLITE_OK) {
            // The wait is set before the first statement, because the switch to WAL and the schema
            // may already meet another connection's lock.
            sqlite3_busy_timeout(Db, ABusyMilliseconds);
            sqlite3_extended_result_codes(Db, 1);
            // With WAL the reader's connection can read while the worker writes. NORMAL syncs less
            // often: a power loss may drop the latest commits, which a cache can bear, but does
            // not damage the index.
            Code = sqlite3_exec(Db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
            if (Code == SQLITE_OK) Code = sqlite3_exec(Db, Schema, nullptr, nullptr, nullptr);
            // A damaged file may still open; its first real read tells.
            if (Code == SQLITE_OK)
                Code = sqlite3_exec(Db, "SELECT count(*) FROM entries WHERE key = ''", nullptr, nullptr, nullptr);
            if (Code == SQLITE_OK) return std::unique_ptr<TIndex>(new TIndex(Db));
        }
        // SQLite can hand back a handle even when the open failed, so it is closed on each failing
        // path, and before the files under it are renamed or removed. Closing a null handle does
        // nothing.
        sqlite3_close_v2(Db);
        if (!ARecover || Attempt > 0 || !Damaged(Code)) return nullptr;
        // The damaged index goes aside, with its journal, and a new one is made; the bodies it
        // named are orphans now, which the worker's sweep removes.
        std::rename(Path.c_str(), (Path + ".damaged").c_str());
        unlink((Path + "-wal").c_str());
        unlink((Path + "-shm").c_str());
    }
    return nullptr;
}

TIndex::~TIndex() { sqlite3_close_v2(FDb); }

bool TIndex::Exec(const char* ASql) { return sqlite3_exec(FDb, ASql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// True with nothing added means no entry; false means the read failed, and AOut may then hold the
// rows read before the failure, which the caller must discard. Body stays unset, so OpenBody goes
// to the file.
bool TIndex::Find(const std::string& AKey, std::vector<TEntry>& AOut) {
    TStatement Query = Prepare(FDb,
                               "SELECT name, variant, vary, headers, request_time, response_time, body_size "
                               "FROM entries WHERE key = ?1");
    if (!Query) return false;
    BindText(Query.get(), 1, AKey);
    int Code;
    while ((Code = sqlite3_step(Query.get())) == SQLITE_ROW) {
        TEntry Entry;
        Entry.Name = ColumnText(Query.get(), 0);
        Entry.Key = AKey;
        Entry.Variant = ColumnText(Query.get(), 1);
        Entry.Vary = ColumnText(Query.get(), 2);
        Entry.Headers = ColumnText(Query.get(), 3);
        Entry.RequestTime = sqlite3_column_int64(Query.get(), 4);
        Entry.ResponseTime = sqlite3_column_int64(Query.get(), 5);
        // The size is checked while still signed: a stored -1 turned into uint64_t would be an
        // enormous body.
        const int64_t Size = sqlite3_column_int64(Query.get(), 6);
        // A row this store did not write: no file of its own, or times no clock gave.
        if (!IsBodyName(Entry.Name) || Size < 0 || !IsTime(Entry.RequestTime) || !IsTime(Entry.ResponseTime)) continue;
        Entry.BodySize = static_cast<uint64_t>(Size);
        AOut.push_back(std::move(Entry));
    }
    return Code == SQLITE_DONE;
}

// Replaces the row of one key and variant in a single transaction. AReplaced receives the names of
// files no row uses any more, and only when the commit went through.
bool TIndex::Put(const TEntry& AEntry, int64_t AUsed, std::vector<std::string>& AReplaced) {
    // IMMEDIATE takes the write lock at the start, so no other process can change the rows between
    // the SELECT and the DELETE, and any waiting for the lock happens here.
    if (!Exec("BEGIN IMMEDIATE")) return false;
    bool Ok = false;
    {
        // The statements live in this inner block so that they are finalized before COMMIT or
        // ROLLBACK runs.
        TStatement Old = Prepare(FDb, "SELECT name FROM entries WHERE key = ?1 AND variant = ?2");
        TStatement Delete = Prepare(FDb, "DELETE FROM entries WHERE key = ?1 AND variant = ?2");
        TStatement Insert = Prepare(FDb,
                                    "INSERT OR REPLACE INTO entries(name, key, variant, vary, headers, request_time, "
                                    "response_time, body_size, used) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (Old && Delete && Insert) {
            std::vector<std::string> Names;
            BindText(Old.get(), 1, AEntry.Key);
            BindText(Old.get(), 2, AEntry.Variant);
            int Code;
            while ((Code = sqlite3_step(Old.get())) == SQLITE_ROW) Names.push_back(ColumnText(Old.get(), 0));
            // From here each step runs only if the one before it succeeded, so a failed read of
            // the old names cannot lead to rows being deleted with their files forgotten.
            Ok = Code == SQLITE_DONE;
            BindText(Delete.get(), 1, AEntry.Key);
            BindText(Delete.get(), 2, AEntry.Variant);
            Ok = Ok && sqlite3_step(Delete.get()) == SQLITE_DONE;
            BindText(Insert.get(), 1, AEntry.Name);
            BindText(Insert.get(), 2, AEntry.Key);
            BindText(Insert.get(), 3, AEntry.Variant);
            BindText(Insert.get(), 4, AEntry.Vary);
            sqlite3_bind_blob(Insert.get(), 5, AEntry.Headers.data(), static_cast<int>(AEntry.Headers.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(Insert.get(), 6, AEntry.RequestTime);
            sqlite3_bind_int64(Insert.get(), 7, AEntry.ResponseTime);
            sqlite3_bind_int64(Insert.get(), 8, static_cast<int64_t>(AEntry.BodySize));
            sqlite3_bind_int64(Insert.get(), 9, AUsed);
            Ok = Ok && sqlite3_step(Insert.get()) == SQLITE_DONE;
            if (Ok)
                for (std::string& Name : Names)
                    if (Name != AEntry.Name) AReplaced.push_back(std::move(Name));
        }
    }
    if (Ok && Exec("COMMIT")) return true;
    // After a failed commit the old rows still stand and still name their files, so the list is
    // emptied as well: removing those files would leave rows without bodies.
    Exec("ROLLBACK");
    AReplaced.clear();
    return false;
}

// An UPDATE that matches no row still ends in SQLITE_DONE, so an entry removed meanwhile counts as
// success and is not brought back. The name belongs to one write, so a newer response stored under
// the same key is not given these headers.
bool TIndex::Freshen(const std::string& AName, const std::string& AHeaders, int64_t ARequestTime,
                     int64_t AResponseTime) {
    TStatement Update =
        Prepare(FDb, "UPDATE entries SET headers = ?2, request_time = ?3, response_time = ?4 WHERE name = ?1");
    if (!Update) return false;
    BindText(Update.get(), 1, AName);
    sqlite3_bind_blob(Update.get(), 2, AHeaders.data(), static_cast<int>(AHeaders.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(Update.get(), 3, ARequestTime);
    sqlite3_bind_int64(Update.get(), 4, AResponseTime);
    return sqlite3_step(Update.get()) == SQLITE_DONE;
}

bool TIndex::Touch(const std::string& AName, int64_t AUsed) {
    TStatement Update = Prepare(FDb, "UPDATE entries SET used = ?2 WHERE name = ?1");
    if (!Update) return false;
    BindText(Update.get(), 1, AName);
    sqlite3_bind_int64(Update.get(), 2, AUsed);
    return sqlite3_step(Update.get()) == SQLITE_DONE;
}

// Removes every variant of the key. RETURNING yields the names from the very statement that
// deletes the rows, so no row can be deleted unseen between a query and a delete.
bool TIndex::Remove(const std::string& AKey, std::vector<std::string>& ARemoved) {
    TStatement Delete = Prepare(FDb, "DELETE FROM entries WHERE key = ?1 RETURNING name");
    if (!Delete) return false;
    BindText(Delete.get(), 1, AKey);
    int Code;
    while ((Code = sqlite3_step(Delete.get())) == SQLITE_ROW) ARemoved.push_back(ColumnText(Delete.get(), 0));
    return Code == SQLITE_DONE;
}

// The return value says whether the index could answer, and AFound is meaningful only when it did.
// A caller that ignored this would take a locked index for a missing row.
bool TIndex::Names(const std::string& AName, bool& AFound) {
    TStatement Query = Prepare(FDb, "SELECT 1 FROM entries WHERE name = ?1");
    if (!Query) return false;
    BindText(Query.get(), 1, AName);
    const int Code = sqlite3_step(Query.get());
    AFound = Code == SQLITE_ROW;
    return Code == SQLITE_ROW || Code == SQLITE_DONE;
}

uint64_t TIndex::TotalBytes() {
    // total() gives 0.0 for an empty table, where sum() gives NULL, and it cannot overflow as an
    // integer sum can. Headers count along with bodies. A failed query yields 0, which makes Evict
    // remove nothing.
    TStatement Sum = Prepare(FDb, "SELECT total(body_size + length(headers)) FROM entries");
    if (!Sum || sqlite3_step(Sum.get()) != SQLITE_ROW) return 0;
    const double Total = sqlite3_column_double(Sum.get(), 0);
    return Total > 0 ? static_cast<uint64_t>(Total) : 0;
}

// Removes the least recently used entries until the total fits. With sizes 30, 20 and 50, oldest
// first, and a limit of 60, the total goes 100, 70, 50: the first two go and the third stays.
bool TIndex::Evict(uint64_t AMaxBytes, std::vector<std::string>& ARemoved) {
    uint64_t Total = TotalBytes();
    if (Total <= AMaxBytes) return true;
    if (!Exec("BEGIN IMMEDIATE")) return false;
    bool Ok = false;
    {
        TStatement Oldest = Prepare(FDb, "SELECT name, body_size + length(headers) FROM entries ORDER BY used");
        TStatement Delete = Prepare(FDb, "DELETE FROM entries WHERE name = ?1");
        if (Oldest && Delete) {
            std::vector<std::string> Names;
            int Code;
            while (Total > AMaxBytes && (Code = sqlite3_step(Oldest.get())) == SQLITE_ROW) {
                Names.push_back(ColumnText(Oldest.get(), 0));
                const int64_t Size = sqlite3_column_int64(Oldest.get(), 1);
                // The sizes come from a later query than the total, so the subtraction is capped:
                // an unsigned total that passed below zero would wrap and evict everything.
                Total -= std::min<uint64_t>(Total, Size > 0 ? static_cast<uint64_t>(Size) : 0);
            }
            // The scan ends before the first DELETE, so that rows are not removed from the table
            // while it is being walked.
            Oldest.reset();
            Ok = true;
            for (const std::string& Name : Names) {
                // A statement that has run must be reset before it can take a new name and run
                // again.
                sqlite3_reset(Delete.get());
                BindText(Delete.get(), 1, Name);
                Ok = Ok && sqlite3_step(Delete.get()) == SQLITE_DONE;
            }
            if (Ok) ARemoved.insert(ARemoved.end(), Names.begin(), Names.end());
        }
    }
    if (Ok && Exec("COMMIT")) return true;
    Exec("ROLLBACK");
    return false;
}

// ---- Orphans ----

TOrphanSweep::TOrphanSweep(const std::string& ADirectory) : FBodies(ADirectory + BodiesDir) {
    // The error_code form does not throw. A folder that cannot be read leaves the end iterator,
    // and the sweep is then over at its first step.
    std::error_code Failed;
    FAt = std::filesystem::directory_iterator(FBodies, Failed);
    if (Failed) FAt = {};
}

bool TOrphanSweep::Step(TIndex& AIndex, size_t ACount) {
    const int64_t Now = static_cast<int64_t>(std::time(nullptr));
    std::error_code Failed;
    // Skipped files count as well, so a slice stays bounded even in a folder where nothing needs
    // removing.
    for (size_t Seen = 0; Seen < ACount && FAt != std::filesystem::directory_iterator(); ++Seen) {
        const std::string File = FAt->path().filename().string();
        // The iterator moves on before any continue or unlink, so each path advances and the file
        // is not removed from under the current position. An error while advancing ends the sweep.
        FAt.increment(Failed);
        if (Failed) FAt = {};
        // A body cut short while it was written keeps its temporary name.
        const bool Temporary = File.size() > 4 && File.compare(File.size() - 4, 4, ".tmp") == 0;
        const std::string Name = Temporary ? File.substr(0, File.size() - 4) : File;
        if (!IsBodyName(Name)) continue;
        const std::string Path = FBodies + File;
        struct stat Info {};
        // lstat does not follow a symbolic link, so a link fails the regular-file test and is left
        // alone.
        if (lstat(Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode) ||
            Now - static_cast<int64_t>(Info.st_mtime) < OrphanGraceSeconds)
            continue;
        // Starts as true so that a body is removed only when the index positively answered that no
        // row names it. A temporary file needs no such question, because rows name only finished
        // bodies.
        bool Named = true;
        if (Temporary || (AIndex.Names(Name, Named) && !Named)) unlink(Path.c_str());
    }
    return FAt != std::filesystem::directory_iterator();
}

// ---- Bodies ----

std::unique_ptr<TBodyReader> TBodyReader::Open(const std::string& APath, uint64_t ASize) {
    const int Fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return nullptr;
    struct stat Info {};
    // A file whose size differs from the row's is treated like a missing one, so the lookup
    // becomes a miss before any byte is served.
    if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || static_cast<uint64_t>(Info.st_size) != ASize) {
        close(Fd);
        return nullptr;
    }
    std::unique_ptr<TBodyReader> Reader(new TBodyReader);
    Reader->FFd = Fd;
    Reader->FSize = ASize;
    return Reader;
}

// The reader shares ownership of the body, so it stays readable after the queued job that held it
// is finished and dropped. A null body reads as an empty one.
std::unique_ptr<TBodyReader> TBodyReader::FromMemory(std::shared_ptr<const std::string> ABody) {
    std::unique_ptr<TBodyReader> Reader(new TBodyReader);
    Reader->FSize = ABody ? ABody->size() : 0;
    Reader->FMemory = std::move(ABody);
    return Reader;
}

TBodyReader::~TBodyReader() {
    if (FFd >= 0) close(FFd);
}

int64_t TBodyReader::Read(char* ABuffer, size_t ACapacity) {
    // Never reads past the size checked at opening: at position 8 of 10 with room for 4, Want is
    // 2. A result of 0 is the end of the body, -1 an error, and a file may yield fewer bytes than
    // wanted.
    const size_t Want = static_cast<size_t>(std::min<uint64_t>(ACapacity, FSize - FPosition));
    if (Want == 0) return 0;
    if (FMemory) {
        FMemory->copy(ABuffer, Want, static_cast<size_t>(FPosition));
        FPosition += Want;
        return static_cast<int64_t>(Want);
    }
    for (;;) {
        const ssize_t Got = pread(FFd, ABuffer, Want, static_cast<off_t>(FPosition));
        if (Got < 0 && errno == EINTR) continue;
        // A file cut short under us (another process replaced it) is a read error too.
        if (Got <= 0) return -1;
        FPosition += static_cast<uint64_t>(Got);
        return Got;
    }
}

// ---- The store ----

TStore& TStore::Instance() {
    static TStore Store;   // its destructor lets the worker finish what is queued
    return Store;
}

TStore::~TStore() {
    std::unique_lock<std::mutex> Lock(FMutex);
    StopWorker(Lock);
}

std::string TStore::NewName(const std::string& AKey, const std::string& AVariant) {
    // Shared by all threads and seeded per process from a random number and the process id. The
    // step added below is odd, so the counter passes through all 64-bit values before one repeats.
    static std::atomic<uint64_t> Generation{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
    const std::string Text = AKey + "\n" + AVariant;
    unsigned char Hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(Text.data()), Text.size(), Hash);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string Name;
    for (int I = 0; I < 16; ++I) {
        Name += Hex[Hash[I] >> 4];
        Name += Hex[Hash[I] & 15];
    }
    // Two processes, or two writes of one key, never share a file: a row names its own.
    char Suffix[24];
    std::snprintf(Suffix, sizeof Suffix, "-%016llx", static_cast<unsigned long long>(Generation.fetch_add(0x9E3779B97F4A7C15ull)));
    return Name + Suffix;
}

// Expects ALock to be held and holds it again on return, but releases it in between: the worker
// needs the mutex to finish its queue, and joining with it held would deadlock. Queued writes are
// completed first, while an unfinished sweep is dropped.
void TStore::StopWorker(std::unique_lock<std::mutex>& ALock) {
    if (!FWorker.joinable()) return;
    FStopping = true;
    FWake.notify_all();
    std::thread Worker = std::move(FWorker);
    ALock.unlock();
    Worker.join();
    ALock.lock();
    FStopping = false;
}

// An empty directory turns the cache off. The old worker is stopped and the old reader closed
// before anything changes, and the directory is set again only after the new folder exists, so an
// exception leaves the store disabled.
void TStore::Configure(const std::string& ADirectory, uint64_t AMaxBytes) {
    std::unique_lock<std::mutex> Lock(FMutex);
    StopWorker(Lock);
    {
        // Where both mutexes are held, FMutex is taken first. Code that took them the other way
        // round could deadlock with this.
        std::lock_guard<std::mutex> ReadLock(FReadMutex);
        FReader.reset();
    }
    FDirectory.clear();
    FMaxBytes = 0;
    if (ADirectory.empty()) return;
    std::error_code Failed;
    std::filesystem::create_directories(ADirectory + BodiesDir, Failed);
    if (Failed) throw std::runtime_error("The cache directory cannot be made: " + ADirectory + ": " + Failed.message());
    // The mode of a folder just made depends on the process's umask, and one that was already
    // there may be open to others.
    chmod((ADirectory + BodiesDir).c_str(), 0700);
    {
        std::lock_guard<std::mutex> ReadLock(FReadMutex);
        // Only this open may replace a damaged index. It runs before the worker starts, so the
        // worker opens the same path without recovery and the two never move it aside in turn. If
        // it fails, lookups see only what is still queued.
        FReader = TIndex::Open(ADirectory, true, ReaderBusyMilliseconds);
    }
    FDirectory = ADirectory;
    FMaxBytes = AMaxBytes;
    FJobs.push_back({TJob::Sweep, {}});   // the first job: orphans left by an earlier process
    FWorker = std::thread(&TStore::Work, this, ADirectory, AMaxBytes);
}

bool TStore::Enabled() {
    std::lock_guard<std::mutex> Lock(FMutex);
    return !FDirectory.empty();
}

uint64_t TStore::MaxBytes() {
    std::lock_guard<std::mutex> Lock(FMutex);
    return FMaxBytes;
}

std::vector<TEntry> TStore::Find(const std::string& AKey) {
    // The queue is looked at first: a job that finishes meanwhile is in the index by the time it
    // is read, and applying one twice changes nothing.
    std::vector<TJob> Queued;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FDirectory.empty()) return {};
        for (const TJob& Job : FJobs)
            if (Job.Kind != TJob::Touch && Job.Kind != TJob::Sweep && Job.Entry.Key == AKey) Queued.push_back(Job);
    }
    std::vector<TEntry> Found;
    {
        std::lock_guard<std::mutex> ReadLock(FReadMutex);
        // A failed or timed-out read counts as nothing found, and the queued jobs are still
        // applied to it.
        if (!FReader || !FReader->Find(AKey, Found)) Found.clear();
    }
    // Jobs are replayed in queue order, as the worker will run them: a commit followed by an
    // invalidation leaves nothing, the reverse leaves the new entry.
    for (const TJob& Job : Queued) {
        switch (Job.Kind) {
        case TJob::Commit:
            // Mirrors what Put does to the index, one entry per variant. The entry added next
            // carries its body in memory, so it can be served before its file exists.
            std::erase_if(Found, [&Job](const TEntry& E) { return E.Variant == Job.Entry.Variant; });
            Found.push_back(Job.Entry);
            break;
        case TJob::Invalidate: Found.clear(); break;
        case TJob::Freshen:
            for (TEntry& E : Found) {
                if (E.Name != Job.Entry.Name) continue;
                E.Headers = Job.Entry.Headers;
                E.RequestTime = Job.Entry.RequestTime;
                E.ResponseTime = Job.Entry.ResponseTime;
            }
            break;
        case TJob::Touch:
        case TJob::Sweep: break;
        }
    }
    return Found;
}

std::unique_ptr<TBodyReader> TStore::OpenBody(const TEntry& AEntry) {
    if (AEntry.Body) return TBodyReader::FromMemory(AEntry.Body);
    std::string Directory;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        Directory = FDirectory;
    }
    if (Directory.empty() || !IsBodyName(AEntry.Name)) return nullptr;
    return TBodyReader::Open(Directory + BodiesDir + AEntry.Name, AEntry.BodySize);
}

void TStore::Commit(TEntry AEntry) {
    std::lock_guard<std::mutex> Lock(FMutex);
    // One response may fill at most a quarter of the cache, so that one large body does not
    // evict everything else.
    if (FDirectory.empty() || AEntry.BodySize + AEntry.Headers.size() > FMaxBytes / 4) return;
    FJobs.push_back({TJob::Commit, std::move(AEntry)});
    FWake.notify_one();
}

void TStore::Freshen(const TEntry& AEntry) {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FDirectory.empty()) return;
    TEntry Update = AEntry;
    // A freshen changes only headers and times, so a queued copy that kept the body would hold its
    // memory for nothing.
    Update.Body.reset();
    FJobs.push_back({TJob::Freshen, std::move(Update)});
    FWake.notify_one();
}

void TStore::Touch(const std::string& AName) {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FDirectory.empty()) return;
    TJob Job{TJob::Touch, {}};
    Job.Entry.Name = AName;
    FJobs.push_back(std::move(Job));
    FWake.notify_one();
}

void TStore::Invalidate(const std::string& AKey) {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (FDirectory.empty()) return;
    TJob Job{TJob::Invalidate, {}};
    Job.Entry.Key = AKey;
    FJobs.push_back(std::move(Job));
    FWake.notify_one();
}

void TStore::Flush() {
    std::unique_lock<std::mutex> Lock(FMutex);
    // Jobs leave the queue only after they have run, so an empty queue means finished and not
    // merely taken. A sweep counts too, through all its slices. Without a worker the wait ends at
    // once.
    FIdle.wait(Lock, [this] { return FJobs.empty() || !FWorker.joinable(); });
}

void TStore::Work(std::string ADirectory, uint64_t AMaxBytes) {
    // The worker has a connection of its own, so its writes do not hold the reader's mutex. If the
    // index cannot be opened, jobs are still taken off the queue unrun, and Flush and StopWorker
    // do not hang.
    std::unique_ptr<TIndex> Index = TIndex::Open(ADirectory, false, WorkerBusyMilliseconds);
    TOrphanSweep Sweep(ADirectory);
    std::unique_lock<std::mutex> Lock(FMutex);
    for (;;) {
        FWake.wait(Lock, [this] { return FStopping || !FJobs.empty(); });
        if (FJobs.empty()) break;   // stopping, with everything written
        // The job stays queued while it runs, so that lookups see it until the index does.
        const TJob Job = FJobs.front();
        if (Job.Kind == TJob::Sweep) {
            // A slice at a time, behind the jobs queued meanwhile; left for the next process when
            // this one stops.
            const bool Stopping = FStopping;
            Lock.unlock();
            const bool More = !Stopping && Index && Sweep.Step(*Index, SweepSlice);
            Lock.lock();
            // Removal and requeueing happen under one hold of the lock, so Flush cannot see an
            // empty queue between two slices. Going to the back lets waiting writes run first.
            FJobs.pop_front();
            if (More && !FStopping) FJobs.push_back(Job);
            if (FJobs.empty()) FIdle.notify_all();
            continue;
        }
        Lock.unlock();
        if (Index) Run(Index.get(), ADirectory, AMaxBytes, Job);
        Lock.lock();
        // The front is still the job that just ran, because other threads only append.
        FJobs.pop_front();
        if (FJobs.empty()) FIdle.notify_all();
    }
    FIdle.notify_all();
}

int64_t TStore::NextUse() {
    // Milliseconds, so that processes sharing the index agree on the order; one step more than the
    // last, so that two uses in one millisecond still have an order.
    FLastUse = std::max(FLastUse + 1, NowMilliseconds());
    return FLastUse;
}

void TStore::Run(TIndex* AIndex, const std::string& ADirectory, uint64_t AMaxBytes, const TJob& AJob) {
    std::vector<std::string> Gone;
    switch (AJob.Kind) {
    case TJob::Commit: {
        const TEntry& Entry = AJob.Entry;
        const std::string Path = ADirectory + BodiesDir + Entry.Name;
        static const std::string Empty;
        // The file is written before its row, so a crash in between leaves an orphan and not a row
        // without a body. If the write fails, the index keeps the entry it had.
        if (!WriteFileAtomically(Path, Entry.Body ? *Entry.Body : Empty)) return;
        if (!AIndex->Put(Entry, NextUse(), Gone)) {
            unlink(Path.c_str());
            return;
        }
        // Runs after Put, so the new entry counts towards the total and has the latest use. The
        // evicted names join those Put replaced.
        AIndex->Evict(AMaxBytes, Gone);
        break;
    }
    case TJob::Freshen:
        AIndex->Freshen(AJob.Entry.Name, AJob.Entry.Headers, AJob.Entry.RequestTime, AJob.Entry.ResponseTime);
        break;
    case TJob::Touch: AIndex->Touch(AJob.Entry.Name, NextUse()); break;
    case TJob::Invalidate: AIndex->Remove(AJob.Entry.Key, Gone); break;
    case TJob::Sweep: break;   // run by Work, a slice at a time
    }
    // Files go after their rows. A lookup that read a row just before finds no file, which
    // OpenBody reports as null and the caller treats as a miss.
    RemoveBodies(ADirectory, Gone);
}

}  // namespace uOstrel::cache
