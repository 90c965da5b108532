// The HTTP cache's store on disk: body files that no row names (a process that stopped between
// writing a body and committing its row, an index moved aside) are removed when the store opens
// the directory, a slice at a time on its worker.
#include <gtest/gtest.h>

#include <ostrel/uOstrel.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "peers/http_server.h"
#include "peers/process.h"
#include "test_access.h"
#include "uOstrel/cache_store.h"

using namespace uOstrel;
using ostrel_test::Drain;
using ostrel_test::PumpUntil;

namespace {

bool FetchFromCache(const std::string& AUrl) {
    TOstrel Http(nullptr);
    Http.SetURL(AUrl);
    Http.SetInternetFlags({ifIgnoreRedirectToHttp, ifIgnoreRedirectToHttps, ifKeepConnection, ifNoUi});
    Http.SetRaiseExceptions(false);
    bool Ended = false, FromCache = false;
    Http.SetOnRequestComplete([&](vcl::TObject*) {
        FromCache = Http.FromCache();
        Ended = true;
    });
    if (Http.Start()) PumpUntil([&] { return Ended; }, std::chrono::seconds(30));
    PumpUntil([&] { return !TOstrelTestAccess::RunActive(Http); }, std::chrono::seconds(10));
    return FromCache;
}

void WriteAged(const std::string& APath, std::chrono::seconds AAge) {
    peers::detail::WriteFile(APath, "left behind");
    const time_t When = std::time(nullptr) - static_cast<time_t>(AAge.count());
    const timespec Times[2] = {{When, 0}, {When, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, APath.c_str(), Times, 0)) << APath;
}

std::vector<std::string> BodyFiles(const std::string& ADir) {
    std::vector<std::string> Names;
    for (const auto& File : std::filesystem::directory_iterator(ADir + "/bodies")) Names.push_back(File.path().filename());
    return Names;
}

TEST(CacheStore, BodyFilesNoRowNamesAreRemovedWhenTheStoreOpens) {
    peers::THttpServer Server([](httplib::Server& S) {
        S.Get("/kept", [](const httplib::Request&, httplib::Response& R) {
            R.set_header("Cache-Control", "max-age=3600");
            R.set_content("a stored body", "text/plain");
        });
    });
    static int Runs = 0;
    const std::string Dir =
        peers::detail::MakeDir("cache-orphans-" + std::to_string(getpid()) + "-" + std::to_string(++Runs));
    SetHttpCache(Dir, 64 << 20);
    FetchFromCache(Server.Url("/kept"));
    cache::TStore::Instance().Flush();
    const std::vector<std::string> Live = BodyFiles(Dir);
    ASSERT_EQ(1u, Live.size());
    SetHttpCache("", 0);

    // What a crash leaves: bodies renamed into place whose rows never came, and temporary files
    // cut in the middle. More than one slice of them.
    const std::string Bodies = Dir + "/bodies/";
    std::vector<std::string> Orphans;
    for (int I = 0; I < 700; ++I) {
        Orphans.push_back(cache::TStore::NewName("GET http://127.0.0.1:1/orphan" + std::to_string(I), ""));
        WriteAged(Bodies + Orphans.back() + (I % 7 == 0 ? ".tmp" : ""), std::chrono::hours(1));
    }
    // A body another process wrote a moment ago, and is about to commit, stays; so does a file the
    // store would never name.
    const std::string Young = cache::TStore::NewName("GET http://127.0.0.1:1/young", "");
    WriteAged(Bodies + Young, std::chrono::seconds(5));
    WriteAged(Bodies + "notes.txt", std::chrono::hours(1));

    SetHttpCache(Dir, 64 << 20);
    cache::TStore::Instance().Flush();
    std::vector<std::string> Left = BodyFiles(Dir);
    std::sort(Left.begin(), Left.end());
    std::vector<std::string> Expected = {Live[0], Young, "notes.txt"};
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Expected, Left);
    EXPECT_TRUE(FetchFromCache(Server.Url("/kept"))) << "the body its row names is still served";
    SetHttpCache("", 0);
    Drain();
}

}  // namespace
