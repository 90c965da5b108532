// The target as one URL and as its parts, through the transport's real URL operations.
#include <gtest/gtest.h>

#include "test_access.h"

using namespace uOstrel;

namespace {

struct TErrors {
    int Count = 0;
    uint32_t Last = 0;
    void Watch(TOstrel& AHttp) {
        AHttp.SetOnError([this](vcl::TObject* S) {
            ++Count;
            Last = static_cast<TOstrel*>(S)->LastError();
        });
    }
};

TEST(OstrelUrl, SettingAPartComposesTheUrl) {
    TOstrel Http(nullptr);
    EXPECT_EQ("", Http.URL());
    Http.SetHostName("localhost");
    EXPECT_EQ("http://localhost/", Http.URL()) << "setting a part to its own value composes";
    Http.SetURLPath("/a b");
    Http.SetExtraInfo("b=1");
    EXPECT_EQ("http://localhost/a%20b?b=1", Http.URL()) << "spaces and nothing else are encoded";
    Http.SetPort(8080);
    EXPECT_EQ("http://localhost:8080/a%20b?b=1", Http.URL());
    Http.SetSSL(true);
    Http.SetPort(443);
    EXPECT_EQ("https://localhost/a%20b?b=1", Http.URL()) << "the scheme's own default port is left out";
    Http.SetPort(80);
    EXPECT_EQ("https://localhost:80/a%20b?b=1", Http.URL()) << "port 80 names another port than https's";
    Http.SetURL(Http.URL());
    EXPECT_EQ(80, Http.Port()) << "and survives a reload";
}

TEST(OstrelUrl, SettingTheUrlFillsTheParts) {
    TOstrel Http(nullptr);
    Http.SetUserName("keep");
    Http.SetPassword("keep-too");
    Http.SetURL("http://example.test:8080/p%20q/r?x=1#top");
    EXPECT_EQ("http://example.test:8080/p%20q/r?x=1#top", Http.URL()) << "an http URL is kept as set";
    EXPECT_EQ("example.test", Http.HostName());
    EXPECT_EQ(8080, Http.Port());
    EXPECT_EQ("/p q/r", Http.URLPath()) << "escapes are decoded in the parts";
    EXPECT_EQ("?x=1#top", Http.ExtraInfo());
    EXPECT_FALSE(Http.SSL());
    EXPECT_EQ("keep", Http.UserName()) << "a URL without credentials leaves them alone";
    EXPECT_EQ("keep-too", Http.Password());

    Http.SetURL("http://only@example.test/");
    EXPECT_EQ("only", Http.UserName());
    EXPECT_EQ("keep-too", Http.Password());
    Http.SetURL("http://u:p@example.test/");
    EXPECT_EQ("u", Http.UserName());
    EXPECT_EQ("p", Http.Password());
}

TEST(OstrelUrl, AnHttpsUrlIsComposedWithThePortItGave) {
    TOstrel Http(nullptr);
    Http.SetPort(81);
    Http.SetURL("https://localhost/x");
    EXPECT_TRUE(Http.SSL());
    EXPECT_EQ("localhost", Http.HostName());
    EXPECT_EQ("/x", Http.URLPath());
    EXPECT_EQ("", Http.ExtraInfo());
    EXPECT_EQ(443, Http.Port());
    EXPECT_EQ("https://localhost/x", Http.URL());

    Http.SetURL("http://localhost/y");
    EXPECT_FALSE(Http.SSL());
    EXPECT_EQ("http://localhost/y", Http.URL());
}

TEST(OstrelUrl, FailuresRestoreWhatTheirSetterOwns) {
    TOstrel Http(nullptr);
    TErrors Errors;
    Errors.Watch(Http);
    Http.SetRaiseExceptions(false);   // plays no part here: these setters always raise
    Http.SetURL("http://example.test/a");

    // A scheme that is neither http nor https.
    try {
        Http.SetURL("ftp://files.test/pub?x");
        ADD_FAILURE() << "no exception";
    } catch (const vcl::Exception& E) {
        EXPECT_EQ("Invalid protocol", E.Message());
    }
    EXPECT_EQ("http://example.test/a", Http.URL());
    EXPECT_EQ("files.test", Http.HostName()) << "the parts parsed before the failure stay";
    EXPECT_EQ("/pub", Http.URLPath());
    EXPECT_FALSE(Http.SSL());
    EXPECT_EQ(80, Http.Port());
    EXPECT_EQ(0, Errors.Count) << "not a transport failure";

    // A URL the transport cannot parse.
    Http.SetURL("http://example.test/a");
    EXPECT_THROW(Http.SetURL("no scheme at all"), vcl::Exception);
    EXPECT_EQ("http://example.test/a", Http.URL());
    EXPECT_EQ("example.test", Http.HostName());
    EXPECT_EQ(1, Errors.Count);
    EXPECT_EQ(Http.LastError(), Errors.Last);
    EXPECT_NE(0u, Http.LastError());

    // A host the composition refuses: the host and the URL are as before.
    EXPECT_THROW(Http.SetHostName("bad host"), vcl::Exception);
    EXPECT_EQ("example.test", Http.HostName());
    EXPECT_EQ("http://example.test/a", Http.URL());
    EXPECT_EQ(2, Errors.Count);

    // A port no URL can carry: the port stays, the URL does not change.
    EXPECT_THROW(Http.SetPort(-1), vcl::Exception);
    EXPECT_EQ(-1, Http.Port());
    EXPECT_EQ("http://example.test/a", Http.URL());

    // A success afterwards clears LastError.
    Http.SetPort(80);
    EXPECT_EQ(0u, Http.LastError());
}

// A NUL in the path or the extra information shows in the URL escaped, as a line break does,
// instead of cutting it there; the part keeps it (and Start refuses it, as a line break there).
// In the host it is refused, as a line break is.
TEST(OstrelUrl, ANulIsEscapedInThePathAndRefusedInTheHostAsALineBreakIs) {
    TOstrel Http(nullptr);
    Http.SetURL("http://example.test:8080/");
    Http.SetURLPath(std::string("/a\0b", 4));
    Http.SetExtraInfo(std::string("?x=\0\0#\0", 7));
    EXPECT_EQ("http://example.test:8080/a%00b?x=%00%00#%00", Http.URL());
    EXPECT_EQ(std::string("/a\0b", 4), Http.URLPath());
    Http.SetURLPath("/a\r\nb");
    EXPECT_EQ("http://example.test:8080/a%0D%0Ab?x=%00%00#%00", Http.URL());
    for (const std::string& Host : {std::string("127.0.0.1\0.evil.example", 23), std::string("h\r\nX: 1")}) {
        EXPECT_THROW(Http.SetHostName(Host), vcl::Exception);
        EXPECT_EQ(12005u, Http.LastError());
        EXPECT_EQ("example.test", Http.HostName());
        EXPECT_EQ("http://example.test:8080/a%0D%0Ab?x=%00%00#%00", Http.URL()) << "the port stays too";
    }
}

TEST(OstrelUrl, AStoredUrlIsParsedWhileAFormLoads) {
    TOstrel Http(nullptr);
    vcl::ReadComponentText("object Ostrel1: TOstrel\n  URL = 'https://example.test:8443/in?q'\nend\n", &Http);
    EXPECT_TRUE(Http.SSL());
    EXPECT_EQ("example.test", Http.HostName());
    EXPECT_EQ(8443, Http.Port());
    EXPECT_EQ("/in", Http.URLPath());
    EXPECT_EQ("?q", Http.ExtraInfo());
}

}  // namespace

// A path that begins with "//" is a path, not an authority: the URL composed from the parts
// parses back to the same parts (a stored form reloads).
TEST(OstrelUrl, APathWithAnEmptyFirstSegmentSurvivesComposing) {
    TOstrel Http(nullptr);
    Http.SetURL("http://h.test//x?q=1");
    EXPECT_EQ("//x", Http.URLPath());
    EXPECT_EQ("http://h.test//x?q=1", Http.URL());
    Http.SetPort(8080);
    EXPECT_EQ("http://h.test:8080//x?q=1", Http.URL());
    TOstrel Reloaded(nullptr);
    Reloaded.SetURL(Http.URL());
    EXPECT_EQ("h.test", Reloaded.HostName());
    EXPECT_EQ("//x", Reloaded.URLPath());
    EXPECT_EQ(8080, Reloaded.Port());
}
