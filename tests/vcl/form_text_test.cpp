// Forms as text: what is stored and how it is quoted, reading back in streaming order, and every
// kind of malformed text being refused before anything is applied.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/vcl/forms.h>

using namespace vcl;

namespace {

// Components are written with WriteComponentText and read back with ReadComponentText, using a
// probe class whose setters log their calls. ProbeInfo registers the probe's property table once,
// and NewProbe calls it first so that the class is known before any text is handled. The tests
// compare the exact text, the values after loading and the call log, which shows the order of
// applying, the loading state, and that a refused text set nothing. The later tests give a probe
// owned components and check how reading matches, creates or removes them.
enum TProbeOption : unsigned { poAlpha, poBeta, poGamma, poDelta };
using TProbeOptions = TSet<TProbeOption, 4>;

// One published property of each kind and stored rule. Each setter notes its name in FCalls and
// whether the component was loading, so that the tests see the order and the state of applying.
class TFormProbe : public TComponent {
public:
    explicit TFormProbe(TComponent* AOwner) : TComponent(AOwner) {}

    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue) { Note("Port"); FPort = AValue; }
    int32_t Count() const { return FCount; }
    void SetCount(int32_t AValue) { Note("Count"); FCount = AValue; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool AValue) { Note("Enabled"); FEnabled = AValue; }
    bool Verbose() const { return FVerbose; }
    void SetVerbose(bool AValue) { Note("Verbose"); FVerbose = AValue; }
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& AValue) { Note("Caption"); FCaption = AValue; }
    std::string Secret() const { return FSecret; }
    void SetSecret(const std::string& AValue) { Note("Secret"); FSecret = AValue; }
    // Written from one value, read back into another (as a response body stored and a request body loaded).
    std::string Body() const { return FBodyIn; }
    void SetBody(const std::string& AValue) { Note("Body"); FBodyIn = AValue; }
    std::string FBodyOut;
    std::string Mode() const { return FMode; }
    // The call is noted before the value is checked, so a refused mode still appears in FCalls.
    // The setter failure test relies on this when it expects "Mode" as the last entry.
    void SetMode(const std::string& AValue) {
        Note("Mode");
        if (AValue != "fast" && AValue != "slow") throw Exception("Invalid mode");
        FMode = AValue;
    }
    TProbeOptions Options() const { return FOptions; }
    void SetOptions(TProbeOptions AValue) { Note("Options"); FOptions = AValue; }
    TStringList* Lines() const { return FLines.get(); }
    // The lines go into the probe's own list, so the pointer returned by Lines() stays the same
    // when a new value is set.
    void SetLines(const TStringList* AValue) { Note("Lines"); FLines->Assign(AValue); }
    TNotifyEvent OnChange() const { return FOnChange; }
    void SetOnChange(TNotifyEvent AValue) { Note("OnChange"); FOnChange = std::move(AValue); }
    TNotifyEvent OnDone() const { return FOnDone; }
    void SetOnDone(TNotifyEvent AValue) { Note("OnDone"); FOnDone = std::move(AValue); }

    std::vector<std::string> FCalls;
    std::vector<bool> FLoadingInCall;

private:
    // Both logs grow by one entry per call, so the same index in each describes the same setter
    // call. A new setter has to call this too, or the tests for order and for nothing applied will
    // miss it.
    void Note(const char* AName) {
        FCalls.push_back(AName);
        FLoadingInCall.push_back(ComponentState().Contains(csLoading));
    }
    // This start value has to equal the default declared for Port in ProbeInfo. If the two differ,
    // a fresh probe writes a Port line. The same goes for FEnabled and FOptions.
    int32_t FPort = 80;
    int32_t FCount = 0;
    bool FEnabled = true;
    bool FVerbose = false;
    std::string FCaption, FSecret, FBodyIn, FMode = "fast";
    TProbeOptions FOptions{poAlpha, poGamma};
    std::unique_ptr<TStringList> FLines = std::make_unique<TStringList>();
    TNotifyEvent FOnChange, FOnDone;
};

// The static reference is set up by a lambda that runs on the first call only, so the class is
// registered once however many tests ask for it.
const TClassInfo& ProbeInfo() {
    static const TClassInfo& Info = [] () -> const TClassInfo& {
        using P = TFormProbe;
        TClassInfo I;
        I.ClassName = "TFormProbe";
        // Tag and Name come from the parent's table: the probe doesn't list them, yet Tag is
        // written ahead of Port and a Name line in the body is recognised.
        I.Parent = &ComponentClassInfo();
        // The last argument is the declared default, and a value equal to it is left out of the
        // text: 80 writes nothing, 8080 writes "Port = 8080". Count below declares none, so even
        // its 0 is written.
        I.Properties.push_back(props::Integer("Port", &P::Port, &P::SetPort, int64_t{80}));
        I.Properties.push_back(props::Integer("Count", &P::Count, &P::SetCount));
        I.Properties.push_back(props::Boolean("Enabled", &P::Enabled, &P::SetEnabled, true));
        I.Properties.push_back(props::Boolean("Verbose", &P::Verbose, &P::SetVerbose));
        // A string without further arguments is written unless it is empty: a fresh probe has no
        // Caption line but does have "Mode = 'fast'".
        I.Properties.push_back(props::String("Caption", &P::Caption, &P::SetCaption));
        // The false keeps the property out of written text only. Reading still accepts a Secret
        // line and calls the setter.
        I.Properties.push_back(props::String("Secret", &P::Secret, &P::SetSecret, false));
        TPropInfo Body = props::String("Body", &P::Body, &P::SetBody);
        // Writing takes the value from here instead of from the getter, while reading still goes
        // through SetBody. A probe with FBodyIn "never written" and FBodyOut "written" therefore
        // stores 'written'.
        Body.GetStoredString = [](TComponent* C) { return static_cast<P*>(C)->FBodyOut; };
        I.Properties.push_back(std::move(Body));
        I.Properties.push_back(props::String("Mode", &P::Mode, &P::SetMode));
        // The names stand in the order of the enum values, which is also the order in which
        // members are written: {poDelta, poBeta} gives [poBeta, poDelta].
        I.Properties.push_back(props::Set("Options", &P::Options, &P::SetOptions,
                                          {"poAlpha", "poBeta", "poGamma", "poDelta"},
                                          int64_t{TProbeOptions{poAlpha, poGamma}.Value()}));
        // In the text this property is called Lines.Strings. Plain string properties refuse that
        // suffix, and Lines refuses other ones such as Lines.Text.
        I.Properties.push_back(props::List("Lines", &P::Lines, &P::SetLines));
        I.Properties.push_back(props::Event("OnChange", &P::OnChange, &P::SetOnChange));
        I.Properties.push_back(props::Event("OnDone", &P::OnDone, &P::SetOnDone));
        // The reader needs this to build a component for a nested block that matches no existing
        // one. The new probe belongs to AOwner, which deletes it.
        I.Create = [](TComponent* AOwner) { return new TFormProbe(AOwner); };
        // The local table is moved into the registry, and the reference that comes back is the one
        // kept for all later calls.
        return RegisterClassInfo(typeid(TFormProbe), std::move(I));
    }();
    return Info;
}

// The probe as a test sees it: registered, named, with a fresh call log.
std::unique_ptr<TFormProbe> NewProbe(const std::string& AName = "Probe1") {
    // Registration happens on demand, so it has to come before the first read or write of a probe.
    // Tests that construct TFormProbe without this helper call ProbeInfo themselves.
    ProbeInfo();
    auto Probe = std::make_unique<TFormProbe>(nullptr);
    Probe->SetName(AName);
    return Probe;
}

// Maps the method names a test uses to handlers that count their calls.
struct TMethods {
    std::map<std::string, int> Calls;
    // The resolver and the handlers it returns hold a pointer to this object, so it has to outlive
    // every component loaded with them that may still fire an event.
    TMethodResolver Resolver() {
        return [this](const std::string& AName) -> TNotifyEvent {
            // An empty event tells the reader that there is no such method, and it then refuses
            // the text with "method 'Elsewhere' not found".
            if (AName != "ProbeChanged" && AName != "ProbeDone") return {};
            return [this, AName](TObject*) { ++Calls[AName]; };
        };
    }
};

// This repeats the order in which ProbeInfo adds its properties, so a property added there needs
// its name here at the same place. Tag is missing because its setter belongs to the base class and
// logs nothing.
const std::vector<std::string> StreamingOrder = {"Port", "Count", "Enabled", "Verbose", "Caption", "Secret", "Body",
                                                 "Mode", "Options", "Lines", "OnChange", "OnDone"};

std::string Form(const std::string& ABody) { return "object Probe1: TFormProbe\n" + ABody + "end\n"; }

}  // namespace

// Caption, Body, Lines and both events are empty here and leave no line. Secret wouldn't be
// written even with a value.
TEST(FormText, FreshComponentStoresOnlyWhatHasNoDefault) {
    auto Probe = NewProbe();
    // Port, Enabled, Options and Tag equal their declared defaults; Count and Verbose have none.
    EXPECT_EQ("object Probe1: TFormProbe\n"
              "  Count = 0\n"
              "  Verbose = False\n"
              "  Mode = 'fast'\n"
              "end\n",
              WriteComponentText(Probe.get()));
}

TEST(FormText, StoresEveryKindOfValue) {
    auto Probe = NewProbe("Ostrel1");
    Probe->SetTag(-5);
    Probe->SetPort(8080);
    // This is the smallest 32-bit value. It is spelt as a subtraction because 2147483648 doesn't
    // fit in an int, so a minus sign in front of it would apply to a wider type.
    Probe->SetCount(-2147483647 - 1);
    Probe->SetEnabled(false);
    Probe->SetVerbose(true);
    Probe->SetCaption("It's me");
    // The expected text has no line for this value, although it is set.
    Probe->SetSecret("hunter2");
    Probe->SetBody("never written");
    Probe->FBodyOut = "written";
    Probe->SetOptions({poDelta, poBeta});
    Probe->Lines()->Add("X-A: 1");
    Probe->Lines()->Add("");
    Probe->Lines()->Add("X-B: 2");
    Probe->SetOnChange(TNotifyEvent("Ostrel1Change", [](TObject*) {}));
    Probe->SetOnDone([](TObject*) {});   // no method name: nothing to store it as
    EXPECT_EQ("object Ostrel1: TFormProbe\n"
              "  Tag = -5\n"
              "  Port = 8080\n"
              "  Count = -2147483648\n"
              "  Enabled = False\n"
              "  Verbose = True\n"
              "  Caption = 'It''s me'\n"
              "  Body = 'written'\n"
              "  Mode = 'fast'\n"
              "  Options = [poBeta, poDelta]\n"
              "  Lines.Strings = (\n"
              "    'X-A: 1'\n"
              "    ''\n"
              "    'X-B: 2')\n"
              "  OnChange = Ostrel1Change\n"
              "end\n",
              WriteComponentText(Probe.get()));
}

// The default is {poAlpha, poGamma}, so an empty set is a real change. If it were left out of the
// text, the loaded probe would keep its two default members.
TEST(FormText, EmptySetDifferingFromItsDefaultIsStored) {
    auto Probe = NewProbe();
    Probe->SetOptions({});
    EXPECT_NE(std::string::npos, WriteComponentText(Probe.get()).find("\n  Options = []\n"));
    auto Loaded = NewProbe();
    ReadComponentText(WriteComponentText(Probe.get()), Loaded.get());
    EXPECT_TRUE(Loaded->Options().Empty());
}

TEST(FormText, UnnamedComponentHasAHeaderWithoutName) {
    ProbeInfo();
    TFormProbe Probe(nullptr);
    const std::string Text = WriteComponentText(&Probe);
    // rfind with start position 0 can match only at the very beginning, so this is a test for a
    // prefix.
    EXPECT_EQ(0u, Text.rfind("object TFormProbe\n", 0)) << Text;
    auto Named = NewProbe("Keep");
    // A header without a name leaves the component's own name alone, where an empty name taken
    // from it would have cleared "Keep".
    ReadComponentText("object TFormProbe\n  Port = 1\nend\n", Named.get());
    EXPECT_EQ("Keep", Named->Name());
    EXPECT_EQ(1, Named->Port());
}

// Printable ASCII goes between quotes with each quote doubled, and every other byte becomes # and
// its decimal code outside the quotes. A value made only of such bytes has no quotes at all: bytes
// 0 and 1 give #0#1. UTF-8 text is escaped byte by byte, so the two bytes of the accented letter
// give #195#169.
TEST(FormText, StringsAreQuotedAndEscaped) {
    // Value is a std::string because one case holds a zero byte, which would end a plain C string
    // early.
    struct TCase { const char* Name; std::string Value; std::string Written; };
    const TCase Cases[] = {
        {"plain", "abc", "'abc'"},
        {"quote doubled", "It's", "'It''s'"},
        {"only a quote", "'", "''''"},
        {"line break between text", "abc\r\ndef", "'abc'#13#10'def'"},
        {"only control bytes, zero first", std::string("\0\1", 2), "#0#1"},
        {"tab at the start", "\tx", "#9'x'"},
        {"DEL", "a\x7f", "'a'#127"},
        {"bytes above 127", "caf\xC3\xA9", "'caf'#195#169"},
        {"byte 255 at the end", "x\xff", "'x'#255"},
        {"space and hash are plain", " #1 ", "' #1 '"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto Probe = NewProbe();
        Probe->SetCaption(C.Value);
        const std::string Text = WriteComponentText(Probe.get());
        // The line breaks on both sides tie the match to the whole line, so extra characters after
        // the value would fail the test.
        EXPECT_NE(std::string::npos, Text.find("\n  Caption = " + C.Written + "\n")) << Text;
        auto Loaded = NewProbe();
        ReadComponentText(Text, Loaded.get());
        EXPECT_EQ(C.Value, Loaded->Caption());
    }
}

// The value has 223 bytes: 150 letters, a quote, CR, LF and 70 times z. The first two pieces take
// 64 letters each, which leaves 22 letters ahead of the quote and the two escapes.
TEST(FormText, LongStringsAreSplitIntoPieces) {
    std::string Long;
    for (int I = 0; I < 150; ++I) Long += static_cast<char>('a' + I % 26);
    Long += "'\r\n";   // a quote and escapes near the end go over the pieces too
    Long += std::string(70, 'z');
    auto Probe = NewProbe();
    Probe->SetCaption(Long);
    Probe->Lines()->Add(Long);
    // A second item after the split one shows that pieces joined by + stay one item, while the
    // next string without a + starts a new one.
    Probe->Lines()->Add("short");
    const std::string Text = WriteComponentText(Probe.get());

    EXPECT_NE(std::string::npos, Text.find("  Caption = '" + Long.substr(0, 64) + "' +\n    '" + Long.substr(64, 64) + "' +\n"))
        << Text;
    TStringList Lines;
    Lines.SetText(Text);
    // The limit covers the string property and the list item alike. A full piece in the property's
    // continuation lines takes 4 spaces, 64 letters, 2 quotes and " +", which is 72 characters.
    for (int32_t I = 0; I < Lines.Count(); ++I) EXPECT_LE(Lines[I].size(), 100u) << Lines[I];

    auto Loaded = NewProbe();
    ReadComponentText(Text, Loaded.get());
    EXPECT_EQ(Long, Loaded->Caption());
    ASSERT_EQ(2, Loaded->Lines()->Count());
    EXPECT_EQ(Long, Loaded->Lines()->Strings(0));
    EXPECT_EQ("short", Loaded->Lines()->Strings(1));
}

TEST(FormText, RoundTripGivesTheSameComponent) {
    auto Probe = NewProbe();
    Probe->SetTag(7);
    // Zero differs from the default of 80, so it has to be written. A writer that took 0 for "not
    // set" would give back 80.
    Probe->SetPort(0);
    Probe->SetVerbose(true);
    // The length of 5 is given because the value has a zero byte in it: a, zero, b, quote, c.
    Probe->SetCaption(std::string("a\0b'c", 5));
    Probe->FBodyOut = "body";
    Probe->SetMode("slow");
    Probe->SetOptions({poAlpha, poBeta, poGamma, poDelta});
    Probe->Lines()->Add("");
    // This item looks like an escape but is plain text. It is written inside quotes, so reading
    // gives back the two characters and not byte 1.
    Probe->Lines()->Add("#1");
    Probe->SetOnChange(TNotifyEvent("ProbeChanged", [](TObject*) {}));
    Probe->SetOnDone(TNotifyEvent("ProbeDone", [](TObject*) {}));
    const std::string Text = WriteComponentText(Probe.get());

    TMethods Methods;
    // The different name shows that the name in the header replaces the one the component had.
    auto Loaded = NewProbe("Other");
    ReadComponentText(Text, Loaded.get(), Methods.Resolver());
    EXPECT_EQ("Probe1", Loaded->Name());
    EXPECT_EQ(7, Loaded->Tag());
    EXPECT_EQ(0, Loaded->Port());
    EXPECT_EQ(Probe->Caption(), Loaded->Caption());
    // Body() returns what SetBody stored, so this checks the way from the first probe's FBodyOut
    // through the text into the second probe's FBodyIn.
    EXPECT_EQ("body", Loaded->Body());
    EXPECT_EQ("slow", Loaded->Mode());
    EXPECT_EQ(Probe->Options(), Loaded->Options());
    EXPECT_EQ(Probe->Lines()->Text(), Loaded->Lines()->Text());
    // The handlers are the resolver's and keep the names they were stored under.
    Loaded->OnChange()(Loaded.get());
    Loaded->OnDone()(Loaded.get());
    EXPECT_EQ(1, Methods.Calls["ProbeChanged"]);
    EXPECT_EQ(1, Methods.Calls["ProbeDone"]);
    // Reading fills only FBodyIn, while writing takes FBodyOut. Without this line the second text
    // would have no Body line and the comparison below would fail.
    Loaded->FBodyOut = "body";
    EXPECT_EQ(Text, WriteComponentText(Loaded.get()));
}

TEST(FormText, NeverStoredPropertyIsAppliedWhenRead) {
    auto Probe = NewProbe();
    Probe->SetSecret("hunter2");
    EXPECT_EQ(std::string::npos, WriteComponentText(Probe.get()).find("Secret"));
    auto Loaded = NewProbe();
    ReadComponentText(Form("  Secret = 'pw'\n"), Loaded.get());
    EXPECT_EQ("pw", Loaded->Secret());
}

TEST(FormText, ValuesAreAppliedInStreamingOrderWithLoadingSet) {
    TMethods Methods;
    auto Probe = NewProbe();
    // The lines stand in the reverse of the table's order. If the reader applied values as it met
    // them, the log would start with OnDone instead of Port.
    ReadComponentText(Form("  OnDone = ProbeDone\n"
                           "  OnChange = ProbeChanged\n"
                           "  Lines.Strings = (\n"
                           "    'x')\n"
                           "  Options = [poBeta]\n"
                           "  Mode = 'slow'\n"
                           "  Body = 'b'\n"
                           "  Secret = 's'\n"
                           "  Caption = 'c'\n"
                           "  Verbose = True\n"
                           "  Enabled = False\n"
                           "  Count = 3\n"
                           "  Port = 81\n"
                           "  Tag = 1\n"),
                      Probe.get(), Methods.Resolver());
    EXPECT_EQ(StreamingOrder, Probe->FCalls);
    // One true per property is expected, 12 in all, so a setter that ran outside the loading state
    // would show up.
    EXPECT_EQ(std::vector<bool>(StreamingOrder.size(), true), Probe->FLoadingInCall);
    EXPECT_FALSE(Probe->ComponentState().Contains(csLoading));
    EXPECT_EQ(1, Probe->Tag());
}

TEST(FormText, SetterExceptionPassesThroughAndLoadingIsCleared) {
    auto Probe = NewProbe();
    try {
        // Mode comes first in the text but after Caption in the property table. So Caption is set,
        // Mode raises, and Options is not reached.
        ReadComponentText(Form("  Mode = 'warp'\n  Caption = 'before'\n  Options = [poDelta]\n"), Probe.get());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_EQ("Invalid mode", E.Message()) << "as the setter raised it";
    }
    // The flag has to be cleared on the way out of a failed read too, or the component would count
    // as loading from then on.
    EXPECT_FALSE(Probe->ComponentState().Contains(csLoading));
    // What comes before the failing setter in streaming order has been applied, nothing after it.
    EXPECT_EQ((std::vector<std::string>{"Caption", "Mode"}), Probe->FCalls);
}

TEST(FormText, NameFromTheHeaderGoesThroughSetName) {
    ProbeInfo();
    // This local hides the helper function Form, so the texts in this test are written out in
    // full. It also owns both probes and deletes them.
    TComponent Form(nullptr);
    auto* First = new TFormProbe(&Form);
    First->SetName("Probe1");
    auto* Second = new TFormProbe(&Form);
    EXPECT_THROW(ReadComponentText("object Probe1: TFormProbe\nend\n", Second), Exception) << "name taken";
    EXPECT_FALSE(Second->ComponentState().Contains(csLoading));
    // The class name in the header is compared without case, so "tformprobe" fits TFormProbe.
    ReadComponentText("object Probe2: tformprobe\nend\n", Second);
    EXPECT_EQ("Probe2", Second->Name());
}

// All four layouts have to give the same two values. $51 is hexadecimal, 5 * 16 + 1 = 81, and in
// 'a'#98'cd' the code 98 is the letter b, which gives "abcd".
TEST(FormText, ReadsTheLayoutsOtherWritersUse) {
    struct TCase { const char* Name; std::string Text; };
    const TCase Cases[] = {
        {"CR LF", "object Probe1: TFormProbe\r\n  Caption = 'ab' +\r\n    'cd'\r\n  Port = 81\r\nend\r\n"},
        {"value on the next line", "object Probe1: TFormProbe\n  Caption = \n    'ab' +\n    'cd'\n  Port = 81\nend"},
        {"keywords and names in any case", "OBJECT probe1: TFORMPROBE\n  caption = 'abcd'\n  PORT = $51\nEnd\n"},
        {"tabs and no final break", "object Probe1: TFormProbe\n\tCaption\t=\t'a'#98'cd'\n\tPort=81\nend"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto Probe = NewProbe("Before");
        ReadComponentText(C.Text, Probe.get());
        EXPECT_EQ("abcd", Probe->Caption());
        EXPECT_EQ(81, Probe->Port());
        // The name is taken over as the header spells it, and one case writes it in lower case.
        EXPECT_TRUE(Probe->Name() == "Probe1" || Probe->Name() == "probe1") << Probe->Name();
    }
}

TEST(FormText, MalformedTextIsRefusedWithLineAndProperty) {
    struct TCase { const char* Name; std::string Text; std::string Message; };
    const std::string Head = "object Probe1: TFormProbe\n  Tag = 7\n";   // line 3 is the first under test
    const TCase Cases[] = {
        {"unknown property", Head + "  Foo = 1\nend\n", "Line 3: unknown property 'Foo'"},
        {"unknown sub-property", Head + "  Lines.Text = 'a'\nend\n", "Line 3: unknown property 'Lines.Text'"},
        {"string for integer", Head + "  Port = 'x'\nend\n", "Line 3: property 'Port': integer expected"},
        {"name for integer", Head + "  Port = eighty\nend\n", "Line 3: property 'Port': integer expected"},
        {"integer out of range", Head + "  Port = 2147483648\nend\n", "Line 3: property 'Port': integer out of range"},
        {"integer beyond 64 bits", Head + "  Port = 99999999999999999999\nend\n",
         "Line 3: property 'Port': integer out of range"},
        {"fraction", Head + "  Port = 1.5\nend\n", "Line 3: property 'Port': invalid number"},
        {"integer for boolean", Head + "  Enabled = 1\nend\n", "Line 3: property 'Enabled': boolean expected"},
        {"other name for boolean", Head + "  Enabled = Yes\nend\n", "Line 3: property 'Enabled': boolean expected"},
        {"integer for string", Head + "  Caption = 5\nend\n", "Line 3: property 'Caption': string expected"},
        {"list for string", Head + "  Caption = (\n    'a')\nend\n", "Line 3: property 'Caption': string expected"},
        {"list for integer", Head + "  Port = ('1')\nend\n", "Line 3: property 'Port': integer expected"},
        {"list syntax on a string", Head + "  Caption.Strings = (\n    'a')\nend\n",
         "Line 3: property 'Caption': not a string list"},
        {"string for list", Head + "  Lines.Strings = 'a'\nend\n", "Line 3: property 'Lines': string list expected"},
        {"list not closed", Head + "  Lines.Strings = (\n    'a'\n", "Line 4: property 'Lines': ')' expected"},
        {"integer in list", Head + "  Lines.Strings = (\n    'a'\n    5)\nend\n",
         "Line 5: property 'Lines': string or ')' expected"},
        {"unterminated string", Head + "  Caption = 'abc\nend\n", "Line 3: property 'Caption': unterminated string"},
        {"unterminated in a list", Head + "  Lines.Strings = (\n    'a)\nend\n",
         "Line 4: property 'Lines': unterminated string"},
        {"nothing after plus", Head + "  Caption = 'a' +\n  Port = 1\nend\n",
         "Line 4: property 'Caption': string expected after '+'"},
        {"character code too big", Head + "  Caption = #256\nend\n", "Line 3: property 'Caption': invalid character code"},
        {"character code missing", Head + "  Caption = 'a'#\nend\n", "Line 3: property 'Caption': invalid character code"},
        {"unknown set member", Head + "  Options = [poAlpha, poOmega]\nend\n",
         "Line 3: property 'Options': unknown set member 'poOmega'"},
        {"set not closed", Head + "  Options = [poAlpha\nend\n", "Line 4: property 'Options': ',' or ']' expected"},
        {"set without brackets", Head + "  Options = poAlpha\nend\n", "Line 3: property 'Options': set expected"},
        {"integer in set", Head + "  Options = [1]\nend\n", "Line 3: property 'Options': set member expected"},
        {"string for event", Head + "  OnChange = 'ProbeChanged'\nend\n", "Line 3: property 'OnChange': method name expected"},
        {"missing equals", Head + "  Port 80\nend\n", "Line 3: property 'Port': '=' expected"},
        {"given twice", Head + "  Port = 1\n  Port = 2\nend\n", "Line 4: property 'Port': given more than once"},
        {"name in the body too", Head + "  Name = 'Other'\nend\n", "Line 3: property 'Name': given more than once"},
        {"stray character", Head + "  Port = 1;\nend\n", "Line 3: unexpected character ';'"},
        {"value without property", Head + "  = 1\nend\n", "Line 3: property name expected"},
        {"missing end", Head + "  Port = 1\n", "Line 3: 'end' expected"},
        {"missing end after a list", Head + "  Lines.Strings = (\n    'a')\n", "Line 4: 'end' expected"},
        {"text after end", Head + "end\nobject\n", "Line 4: text after 'end'"},
        {"missing object", "objekt Probe1: TFormProbe\nend\n", "Line 1: 'object' expected"},
        {"empty text", "", "Line 1: 'object' expected"},
        {"missing class", "object Probe1:\n  Port = 1\nend\n", "Line 1: class name expected"},
        {"wrong class", "object Probe1: TOther\nend\n",
         "Line 1: class 'TOther' does not match the component's class 'TFormProbe'"},
        {"lines counted across CR LF", "object Probe1: TFormProbe\r\n  Tag = 7\r\n\r\n  Foo = 1\r\nend\r\n",
         "Line 4: unknown property 'Foo'"},
        {"lines counted across lone CR", "object Probe1: TFormProbe\r  Tag = 7\r  Foo = 1\rend\r",
         "Line 3: unknown property 'Foo'"},
        {"no resolver", Head + "  OnChange = ProbeChanged\nend\n",
         "Line 3: property 'OnChange': no method resolver for 'ProbeChanged'"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto Probe = NewProbe("Before");
        try {
            ReadComponentText(C.Text, Probe.get());
            ADD_FAILURE() << "no exception";
        } catch (const Exception& E) {
            // Only the start of the message is compared, so the reader may add more words after
            // the part given in the table.
            EXPECT_EQ(0u, E.Message().rfind(C.Message, 0)) << E.Message();
        }
        EXPECT_TRUE(Probe->FCalls.empty()) << "nothing applied";
        EXPECT_EQ("Before", Probe->Name());
        // Most of the texts hold a valid "Tag = 7" ahead of the error. A 0 here shows that the
        // whole text is checked before even its good values are applied. The probe's own log can't
        // show this, since SetTag isn't logged.
        EXPECT_EQ(0, Probe->Tag());
        EXPECT_FALSE(Probe->ComponentState().Contains(csLoading));
    }
}

TEST(FormText, UnresolvedMethodIsRefusedBeforeAnythingIsApplied) {
    TMethods Methods;
    auto Probe = NewProbe("Before");
    try {
        ReadComponentText(Form("  Caption = 'x'\n  OnChange = ProbeChanged\n  OnDone = Elsewhere\n"), Probe.get(),
                          Methods.Resolver());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_EQ("Line 4: property 'OnDone': method 'Elsewhere' not found", E.Message());
    }
    EXPECT_TRUE(Probe->FCalls.empty());
    EXPECT_EQ("Before", Probe->Name());
}

// ---- Owned components as nested blocks -----------------------------------------------------------

namespace {

// The owner deletes the child, so the pointer returned is for use only while the owner lives and
// the child hasn't been removed.
TFormProbe* NewChild(TComponent* AOwner, const std::string& AName) {
    auto* Child = new TFormProbe(AOwner);
    Child->SetName(AName);
    return Child;
}

// The result is null if the component at that index isn't a TFormProbe. An index out of range
// raises an exception in Components.
TFormProbe* ChildAt(TComponent* AOwner, int32_t AIndex) { return dynamic_cast<TFormProbe*>(AOwner->Components(AIndex)); }

}  // namespace

TEST(FormText, OwnedComponentsAreStoredAsNestedBlocksAndCreatedWhenRead) {
    auto Form1 = NewProbe("Form1");
    Form1->SetCaption("form");
    TFormProbe* Child = NewChild(Form1.get(), "Child1");
    Child->SetPort(81);
    Child->SetOnDone(TNotifyEvent("ProbeDone", [](TObject*) {}));
    // Grand1 belongs to Child1 and not to the form, which puts its block inside Child1's block,
    // one level deeper.
    NewChild(Child, "Grand1")->SetCaption("deep");
    new TFormProbe(Form1.get());   // unnamed: stored, and created again when read
    NewChild(Form1.get(), "Child2")->Lines()->Add("x");
    const std::string Text = WriteComponentText(Form1.get());
    // Count, Verbose and Mode have no declared default: they are written whatever their value.
    EXPECT_EQ("object Form1: TFormProbe\n"
              "  Count = 0\n"
              "  Verbose = False\n"
              "  Caption = 'form'\n"
              "  Mode = 'fast'\n"
              "  object Child1: TFormProbe\n"
              "    Port = 81\n"
              "    Count = 0\n"
              "    Verbose = False\n"
              "    Mode = 'fast'\n"
              "    OnDone = ProbeDone\n"
              "    object Grand1: TFormProbe\n"
              "      Count = 0\n"
              "      Verbose = False\n"
              "      Caption = 'deep'\n"
              "      Mode = 'fast'\n"
              "    end\n"
              "  end\n"
              "  object TFormProbe\n"
              "    Count = 0\n"
              "    Verbose = False\n"
              "    Mode = 'fast'\n"
              "  end\n"
              "  object Child2: TFormProbe\n"
              "    Count = 0\n"
              "    Verbose = False\n"
              "    Mode = 'fast'\n"
              "    Lines.Strings = (\n"
              "      'x')\n"
              "  end\n"
              "end\n",
              Text);

    TMethods Methods;
    // This probe owns nothing yet, so every nested block has to create its component.
    auto Loaded = NewProbe("Other");
    ReadComponentText(Text, Loaded.get(), Methods.Resolver());
    // Only direct children count here. The file holds four nested blocks, but Grand1 is counted
    // under Child1.
    ASSERT_EQ(3, Loaded->ComponentCount());
    TFormProbe* Child1 = ChildAt(Loaded.get(), 0);
    ASSERT_NE(nullptr, Child1);
    EXPECT_EQ("Child1", Child1->Name());
    EXPECT_EQ(81, Child1->Port());
    ASSERT_TRUE(static_cast<bool>(Child1->OnDone()));
    Child1->OnDone()(Child1);
    // The handler that ran is the resolver's. The empty one set on the original child would have
    // counted nothing.
    EXPECT_EQ(1, Methods.Calls["ProbeDone"]);
    ASSERT_EQ(1, Child1->ComponentCount());
    EXPECT_EQ("deep", ChildAt(Child1, 0)->Caption());
    EXPECT_EQ(Loaded.get(), Child1->Owner());
    EXPECT_EQ("", ChildAt(Loaded.get(), 1)->Name());
    // Text() ends each line with CR LF, the last one included.
    EXPECT_EQ("x\r\n", ChildAt(Loaded.get(), 2)->Lines()->Text());
    // Every component loaded was loading while its setters ran, and none is afterwards.
    for (TFormProbe* Each : {Loaded.get(), Child1, ChildAt(Child1, 0), ChildAt(Loaded.get(), 2)}) {
        SCOPED_TRACE(Each->Name());
        // An empty log would let the loop below pass without checking a single call.
        ASSERT_FALSE(Each->FLoadingInCall.empty());
        for (bool Loading : Each->FLoadingInCall) EXPECT_TRUE(Loading);
        EXPECT_FALSE(Each->ComponentState().Contains(csLoading));
    }
    // Writing the loaded tree again also covers what the checks above leave out, such as the order
    // of the blocks, Grand1's name and the method name kept by OnDone.
    EXPECT_EQ(Text, WriteComponentText(Loaded.get()));
}

TEST(FormText, NestedBlocksMatchExistingComponentsByName) {
    auto Form1 = NewProbe("Form1");
    TFormProbe* Existing = NewChild(Form1.get(), "Child1");
    // This call and the next are logged as well, so for this component the test looks at values
    // and not at FCalls.
    Existing->SetPort(5);
    Existing->SetCaption("kept?");
    TFormProbe* Untouched = NewChild(Form1.get(), "Other");
    // The text spells the name "child1", and names are matched without case, so the existing
    // Child1 is used. Nothing matches Child2, so it is created and added behind the two components
    // already there, at index 2.
    ReadComponentText("object Form1: TFormProbe\n"
                      "  object child1: TFormProbe\n"
                      "    Caption = 'loaded'\n"
                      "  end\n"
                      "  object Child2: TFormProbe\n"
                      "    Port = 82\n"
                      "  end\n"
                      "end\n",
                      Form1.get());
    ASSERT_EQ(3, Form1->ComponentCount());
    EXPECT_EQ(Existing, Form1->Components(0)) << "matched by name, not created again";
    EXPECT_EQ("loaded", Existing->Caption());
    EXPECT_EQ(5, Existing->Port()) << "a value the text leaves out stays";
    EXPECT_EQ("Child1", Existing->Name()) << "the existing spelling of the name stays";
    // A component that the text doesn't mention is neither removed nor changed. Its log is empty
    // because NewChild sets only the name, which isn't logged.
    EXPECT_TRUE(Untouched->FCalls.empty());
    EXPECT_EQ(82, ChildAt(Form1.get(), 2)->Port());
    EXPECT_EQ("Child2", ChildAt(Form1.get(), 2)->Name());
}

TEST(FormText, MalformedNestingIsRefusedWithTheLineAndNothingApplied) {
    struct TCase { const char* Name; std::string Text; std::string Message; };
    const std::string Head = "object Form1: TFormProbe\n  Caption = 'x'\n";   // line 3 is the first under test
    std::string Deep = Head;
    for (int I = 0; I < 40; ++I) Deep += "object TFormProbe\n";
    const TCase Cases[] = {
        {"nested block not closed", Head + "  object Child2: TFormProbe\n    Port = 1\nend\n", "Line 5: 'end' expected"},
        {"class not registered", Head + "  object Child2: TNowhere\n  end\nend\n",
         "Line 3: class 'TNowhere' is not registered"},
        {"existing name, other class", Head + "  object Plain: TFormProbe\n  end\nend\n",
         "Line 3: component 'Plain' is a TComponent, not a TFormProbe"},
        {"same name twice", Head + "  object Child2: TFormProbe\n  end\n  object child2: TFormProbe\n  end\nend\n",
         "Line 5: a component named 'child2' is given more than once"},
        {"property after a nested block", Head + "  object Child2: TFormProbe\n  end\n  Port = 1\nend\n",
         "Line 5: properties come before the nested objects"},
        {"bad property inside", Head + "  object Child2: TFormProbe\n    Foo = 1\n  end\nend\n",
         "Line 4: unknown property 'Foo'"},
        {"bad value inside", Head + "  object Child2: TFormProbe\n    Port = 'x'\n  end\nend\n",
         "Line 4: property 'Port': integer expected"},
        {"unresolved method inside", Head + "  object Child2: TFormProbe\n    OnDone = Elsewhere\n  end\nend\n",
         "Line 4: property 'OnDone': method 'Elsewhere' not found"},
        {"missing class inside", Head + "  object Child2:\n  end\nend\n", "Line 3: class name expected"},
        {"inherited block", Head + "  inherited Child1: TFormProbe\n  end\nend\n",
         "Line 3: 'inherited' blocks are not supported"},
        {"inline block", Head + "  inline Child1: TFormProbe\n  end\nend\n", "Line 3: 'inline' blocks are not supported"},
        {"nested too deep", Deep, "Line 35: objects nested too deep"},
        {"end missing after nested blocks", Head + "  object Child2: TFormProbe\n  end\n", "Line 4: 'end' expected"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A resolver is needed here, or the case with the unknown method would be refused for
        // having no resolver instead of for the method's name.
        TMethods Methods;
        auto Form1 = NewProbe("Form1");
        TFormProbe* Child1 = NewChild(Form1.get(), "Child1");
        // This is a plain TComponent on purpose: the case that gives the name Plain to a
        // TFormProbe block needs an existing component of another class.
        auto* Plain = new TComponent(Form1.get());
        Plain->SetName("Plain");
        try {
            ReadComponentText(C.Text, Form1.get(), Methods.Resolver());
            ADD_FAILURE() << "no exception";
        } catch (const Exception& E) {
            EXPECT_EQ(0u, E.Message().rfind(C.Message, 0)) << E.Message();
        }
        EXPECT_TRUE(Form1->FCalls.empty()) << "nothing applied";
        EXPECT_TRUE(Child1->FCalls.empty());
        // The two are Child1 and Plain. A Child2 made before the error was found would raise the
        // count to 3, so checking has to be complete before anything is created.
        EXPECT_EQ(2, Form1->ComponentCount()) << "nothing created";
        EXPECT_FALSE(Form1->ComponentState().Contains(csLoading));
    }
}

TEST(FormText, SetterFailureInANestedBlockRemovesWhatTheReadCreated) {
    auto Form1 = NewProbe("Form1");
    TFormProbe* Child1 = NewChild(Form1.get(), "Child1");
    try {
        // The new Child2 with its Grand2 stands ahead of the block that fails, and Child1 existed
        // before the read. This separates what a failed read takes back from what it leaves in
        // place.
        ReadComponentText("object Form1: TFormProbe\n"
                          "  object Child2: TFormProbe\n"
                          "    object Grand2: TFormProbe\n"
                          "    end\n"
                          "  end\n"
                          "  object Child1: TFormProbe\n"
                          "    Caption = 'applied'\n"
                          "    Mode = 'bad'\n"
                          "  end\n"
                          "end\n",
                          Form1.get());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_EQ("Invalid mode", E.Message());
    }
    // Deleting Child2 takes Grand2 with it, since an owner deletes its components.
    ASSERT_EQ(1, Form1->ComponentCount()) << "Child2 and Grand2 are gone again";
    EXPECT_EQ(Child1, Form1->Components(0));
    // Values set before the failure are not rolled back on a component that was already there.
    // Caption comes ahead of Mode in the table, so it had been applied when Mode raised.
    EXPECT_EQ("applied", Child1->Caption()) << "the failing setter's component says what it took";
    EXPECT_FALSE(Child1->ComponentState().Contains(csLoading));
    EXPECT_FALSE(Form1->ComponentState().Contains(csLoading));
}
