// The HTTP cache's index read from a damaged database: the input is the index file itself. Opening
// it, looking keys up, reading what the rows hold, writing and evicting must fail as a miss,
// never crash, and never name a file outside the bodies' folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "uOstrel/cache_policy.h"
#include "uOstrel/cache_store.h"

using namespace uOstrel::cache;

namespace {
const std::string& Directory() {
    static const std::string Dir = [] {
        char Template[] = "/tmp/ostrel-fuzz-cache-XXXXXX";
        const char* Made = mkdtemp(Template);
        if (!Made) __builtin_trap();
        return std::string(Made);
    }();
    return Dir;
}

void RemoveIndex(const std::string& ADir) {
    for (const char* Name : {"/index.db", "/index.db-wal", "/index.db-shm", "/index.db.damaged"})
        unlink((ADir + Name).c_str());
}

// What a lookup does with a row: its header lines decide freshness, variant and validators.
void Use(const TEntry& AEntry) {
    for (char C : AEntry.Name)
        if (C == '/' || C == '.') __builtin_trap();   // a name that could leave the folder
    const THeaderLines Lines = SplitLines(AEntry.Headers);
    (void)UseOf(Lines, AEntry.RequestTime, AEntry.ResponseTime, AEntry.ResponseTime + 60, true);
    (void)VariantOf(AEntry.Vary, [](const std::string&) { return std::string("gzip"); });
    (void)Freshened(Lines, {"HTTP/1.1 304 Not Modified", "ETag: \"x\""});
    if (ConditionalFields(Lines).find("\r\n\r\n") != std::string::npos) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string& Dir = Directory();
    RemoveIndex(Dir);
    if (FILE* File = std::fopen((Dir + "/index.db").c_str(), "wb")) {
        std::fwrite(AData, 1, ASize, File);
        std::fclose(File);
    }
    for (bool Recover : {false, true}) {
        std::unique_ptr<TIndex> Index = TIndex::Open(Dir, Recover, 0);
        if (!Index) continue;
        for (const char* Key : {"GET http://127.0.0.1:80/", "GET http://127.0.0.1:80/a", ""}) {
            std::vector<TEntry> Found;
            Index->Find(Key, Found);
            for (const TEntry& Entry : Found) Use(Entry);
        }
        TEntry Entry;
        Entry.Key = "GET http://127.0.0.1:80/";
        Entry.Name = TStore::NewName(Entry.Key, "");
        Entry.Headers = "HTTP/1.1 200 OK\r\n";
        std::vector<std::string> Gone;
        Index->Put(Entry, 1, Gone);
        Index->Touch(Entry.Name, 2);
        Index->Evict(64, Gone);
        Index->Remove("GET http://127.0.0.1:80/a", Gone);   // the store removes only names it made
    }
    RemoveIndex(Dir);
    return 0;
}
