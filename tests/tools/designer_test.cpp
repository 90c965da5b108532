// ostrel-designer, run as a user runs it: the palette, a design-mode component, values refused
// as a designer refuses them, forms with an owner and its components stored and loaded again, and
// passwords never stored.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct TResult {
    int Status = -1;
    std::string Out, Err;
};

std::string ReadAll(const std::string& APath) {
    std::ifstream In(APath, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

void WriteAll(const std::string& APath, const std::string& AText) {
    std::ofstream Out(APath, std::ios::binary | std::ios::trunc);
    Out << AText;
}

class Designer : public ::testing::Test {
protected:
    void SetUp() override {
        char Template[] = "/tmp/ostrel-designer-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(Template));
        FDir = Template;
    }
    void TearDown() override {
        for (const char* Name : {"out", "err", "a.txt", "b.txt", "c.txt"}) unlink(Path(Name).c_str());
        rmdir(FDir.c_str());
    }

    std::string Path(const std::string& AName) const { return FDir + "/" + AName; }

    // Runs the designer with the package of this build; it never waits for input.
    TResult Run(std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.begin(), {OSTREL_DESIGNER_PATH, "--package", KOSTREL_PATH});
        std::vector<char*> Argv;
        for (std::string& A : AArgs) Argv.push_back(A.data());
        Argv.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Actions, 1, Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t Pid = -1;
        TResult R;
        const int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
        posix_spawn_file_actions_destroy(&Actions);
        if (Error != 0) {
            ADD_FAILURE() << "cannot start " << Argv[0];
            return R;
        }
        int Status = 0;
        if (waitpid(Pid, &Status, 0) != Pid) ADD_FAILURE() << "waitpid";
        R.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        R.Out = ReadAll(Path("out"));
        R.Err = ReadAll(Path("err"));
        return R;
    }

    std::string FDir;
};

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

TEST_F(Designer, ListsThePaletteWithItsBitmap) {
    const TResult R = Run({"palette"});
    ASSERT_EQ(0, R.Status) << R.Err;
    EXPECT_EQ(0u, R.Out.rfind("Samples: TOstrel\n", 0)) << R.Out;
    EXPECT_TRUE(Contains(R.Out, "bitmap TOSTREL: 16 x 16 pixels, 16 colours (4 bits a pixel)")) << R.Out;
    // The sixteen colours of the table, black first and white last.
    EXPECT_TRUE(Contains(R.Out, "colour table: #000000 #800000")) << R.Out;
    EXPECT_TRUE(Contains(R.Out, "#00ffff #ffffff\n")) << R.Out;
}

TEST_F(Designer, CreatesADesignModeComponentAndStoresItsForm) {
    const TResult R = Run({"new", "URL=http://127.0.0.1:8080/a?b=1", "Method=post", "RequestHeaders+=X-A: 1",
                           "RequestHeaders+=X-B: 2", "InternetFlags=[ifNoUi, ifKeepConnection]", "AuthRetries=0",
                           "RaiseExceptions=False", "OnRequestComplete=Ostrel1RequestComplete"});
    ASSERT_EQ(0, R.Status) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "created Ostrel1: TOstrel in design mode (csDesigning), dispatcher window: none")) << R.Err;
    EXPECT_FALSE(Contains(R.Err, "warning")) << R.Err;
    EXPECT_EQ("object Form1: TComponent\n"
              "  object Ostrel1: TOstrel\n"
              "    RaiseExceptions = False\n"
              "    UserAgent = 'Vaskerin WinInet Component'\n"
              "    URL = 'http://127.0.0.1:8080/a?b=1'\n"
              "    URLPath = '/a'\n"
              "    ExtraInfo = '?b=1'\n"
              "    Port = 8080\n"
              "    HostName = '127.0.0.1'\n"
              "    RequestHeaders.Strings = (\n"
              "      'X-A: 1'\n"
              "      'X-B: 2')\n"
              "    Method = 'post'\n"
              "    AuthRetries = 0\n"
              "    InternetFlags = [ifKeepConnection, ifNoUi]\n"
              "    OnRequestComplete = Ostrel1RequestComplete\n"
              "  end\n"
              "end\n",
              R.Out);
}

TEST_F(Designer, RefusesABadValueAsADesignerWould) {
    struct TCase { const char* Name; std::string Arg; std::string Message; };
    const TCase Cases[] = {
        {"method", "Method=TRACE", "ostrel-designer: Method=TRACE: Invalid method\n"},
        {"empty method", "Method=", "ostrel-designer: Method=: Invalid method\n"},
        {"scheme", "URL=ftp://127.0.0.1/", "ostrel-designer: URL=ftp://127.0.0.1/: Invalid protocol\n"},
        {"integer", "Port=eighty", "ostrel-designer: Port=eighty: 'eighty' is not a valid integer value\n"},
        {"boolean", "SSL=yes", "ostrel-designer: SSL=yes: 'yes' is not a valid boolean value\n"},
        {"set member", "InternetFlags=[ifNoUi, ifFast]", "ostrel-designer: InternetFlags=[ifNoUi, ifFast]: unknown set member 'ifFast'\n"},
        {"property", "Colour=red", "ostrel-designer: Colour=red: TOstrel has no published property 'Colour'\n"},
        {"component", "Other.URL=http://127.0.0.1/", "ostrel-designer: Other.URL=http://127.0.0.1/: the form has no component named 'Other'\n"},
        {"component name", "Name=1st", "ostrel-designer: Name=1st: '1st' is not a valid component name\n"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TResult R = Run({"new", "--save", Path("a.txt"), "UserAgent=before", C.Arg});
        EXPECT_EQ(1, R.Status);
        EXPECT_TRUE(Contains(R.Err, C.Message)) << R.Err;
        EXPECT_EQ("", R.Out);
        EXPECT_NE(0, access(Path("a.txt").c_str(), F_OK)) << "nothing stored";
    }
}

TEST_F(Designer, BadUsageGivesTheUsageAndStatusTwo) {
    for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
             {}, {"draw"}, {"palette", "extra"}, {"new", "NoEquals"}, {"new", "=x"}, {"show"}, {"new", "--save"}}) {
        const TResult R = Run(Args);
        EXPECT_EQ(2, R.Status) << R.Err;
        EXPECT_TRUE(Contains(R.Err, "usage: ostrel-designer")) << R.Err;
    }
}

TEST_F(Designer, RoundTripsAFormWithAnOwnerAndItsComponents) {
    // A form as a designer stores it: two components, one of them with every kind of value.
    WriteAll(Path("a.txt"),
             "object Form1: TComponent\n"
             "  Tag = 3\n"
             "  object Get1: TOstrel\n"
             "    URL = 'http://127.0.0.1:8080/index.html'\n"
             "    AcceptTypes.Strings = (\n"
             "      'text/html')\n"
             "    OnRequestComplete = Get1Done\n"
             "  end\n"
             "  object Post1: TOstrel\n"
             "    Method = 'POST'\n"
             "    Text = 'a=1'\n"
             "  end\n"
             "end\n");
    const TResult Loaded = Run({"show", Path("a.txt")});
    ASSERT_EQ(0, Loaded.Status) << Loaded.Err;
    EXPECT_EQ(0u, Loaded.Out.rfind("object Form1: TComponent\n  Tag = 3\n  object Get1: TOstrel\n", 0)) << Loaded.Out;
    EXPECT_TRUE(Contains(Loaded.Out, "    Port = 8080\n")) << "the URL was parsed through its setter";
    EXPECT_TRUE(Contains(Loaded.Out, "    OnRequestComplete = Get1Done\n  end\n  object Post1: TOstrel\n")) << Loaded.Out;
    EXPECT_TRUE(Contains(Loaded.Out, "    Method = 'POST'\n")) << Loaded.Out;

    // Edited and stored again, then loaded: the text is stable and the edit is kept.
    const TResult Edited = Run({"show", Path("a.txt"), "--save", Path("b.txt"), "Post1.URL=http://127.0.0.1:9/p"});
    ASSERT_EQ(0, Edited.Status) << Edited.Err;
    const TResult Again = Run({"show", Path("b.txt")});
    ASSERT_EQ(0, Again.Status) << Again.Err;
    EXPECT_EQ(ReadAll(Path("b.txt")), Again.Out);
    EXPECT_TRUE(Contains(Again.Out, "  object Post1: TOstrel\n    UserAgent = 'Vaskerin WinInet Component'\n"
                                    "    URL = 'http://127.0.0.1:9/p'\n")) << Again.Out;
    const TResult Saved = Run({"show", Path("b.txt"), "--save", Path("c.txt")});
    ASSERT_EQ(0, Saved.Status) << Saved.Err;
    EXPECT_EQ(ReadAll(Path("b.txt")), ReadAll(Path("c.txt")));
}

TEST_F(Designer, RefusesAMalformedFormNamingTheLine) {
    struct TCase { const char* Name; std::string Text; std::string Message; };
    const TCase Cases[] = {
        {"bad method", "object Form1: TComponent\n  object Get1: TOstrel\n    Method = 'TRACE'\n  end\nend\n", "Invalid method"},
        {"unknown class", "object Form1: TComponent\n  object Get1: TNowhere\n  end\nend\n",
         "Line 2: class 'TNowhere' is not registered"},
        {"nested block not closed", "object Form1: TComponent\n  object Get1: TOstrel\n    Port = 1\nend\n",
         "Line 4: 'end' expected"},
        {"password is fine, a typo is not", "object Form1: TComponent\n  object Get1: TOstrel\n    Password = 'x'\n    Pasword = 'y'\n  end\nend\n",
         "Line 4: unknown property 'Pasword'"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        WriteAll(Path("a.txt"), C.Text);
        const TResult R = Run({"show", Path("a.txt")});
        EXPECT_EQ(1, R.Status);
        EXPECT_TRUE(Contains(R.Err, Path("a.txt") + ": " + C.Message)) << R.Err;
        EXPECT_EQ("", R.Out);
    }
}

TEST_F(Designer, AStoredFormNeverCarriesThePasswords) {
    const TResult R = Run({"new", "--save", Path("a.txt"), "URL=http://alice:url-secret@127.0.0.1/x", "UserName=alice",
                           "Password=server-secret", "ProxyUserName=bob", "ProxyPassword=proxy-secret"});
    ASSERT_EQ(0, R.Status) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "Ostrel1.Password is set; the stored form does not carry it")) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "Ostrel1.ProxyPassword is set; the stored form does not carry it")) << R.Err;
    const std::string Stored = ReadAll(Path("a.txt"));
    EXPECT_TRUE(Contains(Stored, "    URL = 'http://alice@127.0.0.1/x'\n")) << Stored;
    EXPECT_TRUE(Contains(Stored, "    UserName = 'alice'\n")) << Stored;
    EXPECT_TRUE(Contains(Stored, "    ProxyUserName = 'bob'\n")) << Stored;
    for (const char* Secret : {"secret", "Password"}) EXPECT_FALSE(Contains(Stored, Secret)) << Stored;

    // A password found in a form is applied when loaded, and still not stored again.
    WriteAll(Path("b.txt"), "object Form1: TComponent\n  object Get1: TOstrel\n    Password = 'loaded-secret'\n"
                            "    ProxyPassword = 'loaded-secret2'\n  end\nend\n");
    const TResult Loaded = Run({"show", Path("b.txt")});
    ASSERT_EQ(0, Loaded.Status) << Loaded.Err;
    EXPECT_TRUE(Contains(Loaded.Err, "Get1.Password is set; the stored form does not carry it")) << Loaded.Err;
    EXPECT_TRUE(Contains(Loaded.Err, "Get1.ProxyPassword is set")) << Loaded.Err;
    EXPECT_FALSE(Contains(Loaded.Out, "secret")) << Loaded.Out;
}

}  // namespace
