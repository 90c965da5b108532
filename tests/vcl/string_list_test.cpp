// TStringList: its text in both directions, index checks and the framework's case-blind search.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <ostrel/vcl/classes.h>

using namespace vcl;

namespace {

// Checks the string list by its observable lines: conversion to and from text, index limits,
// editing, searching and copying. This helper reads a list through Count and the index operator,
// so most tests compare whole line sequences, including order and empty lines. The table-driven
// tests build a new list for every row and name the row in the failure trace. Each expected
// failure is also checked to leave the list as it was.
std::vector<std::string> LinesOf(const TStringList& AList) {
    std::vector<std::string> Result;
    for (int32_t I = 0; I < AList.Count(); ++I) Result.push_back(AList[I]);
    return Result;
}

}  // namespace

TEST(StringList, TextEndsEveryLineWithCrLf) {
    TStringList L;
    EXPECT_EQ("", L.Text());
    L.Add("Accept: */*");
    L.Add("");
    L.Add("X-B: 2");
    // The empty second line shows up as a bare CR LF, whereas a list with no lines gives no text
    // at all.
    EXPECT_EQ("Accept: */*\r\n\r\nX-B: 2\r\n", L.Text());
}

TEST(StringList, SetTextSplitsAtEveryKindOfLineBreak) {
    struct TCase { const char* Name; std::string Given; std::vector<std::string> Lines; };
    // A break ends a line instead of separating two, so a trailing break adds no empty line. CR LF
    // counts as one break: in "a\r\r\nb" the first CR ends "a", the CR LF ends an empty line, and
    // "b" remains. The last row gives its length of 6 because a plain literal would stop at the
    // NUL.
    const TCase Cases[] = {
        {"empty text", "", {}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"LF", "a\nb\n", {"a", "b"}},
        {"lone CR", "a\rb\r", {"a", "b"}},
        {"last line without break", "a\r\nlast", {"a", "last"}},
        {"only a break", "\r\n", {""}},
        {"empty lines kept", "a\r\n\r\n\r\nb", {"a", "", "", "b"}},
        {"LF then CR is two breaks", "a\n\rb", {"a", "", "b"}},
        {"CR CR LF is two breaks", "a\r\r\nb", {"a", "", "b"}},
        {"two LFs", "\n\n", {"", ""}},
        {"mixed", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"other bytes kept", std::string("t\tab\0z", 6), {std::string("t\tab\0z", 6)}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TStringList L;
        // The earlier line proves that SetText replaces the content, even when the new text is
        // empty.
        L.Add("old");
        L.SetText(C.Given);
        EXPECT_EQ(C.Lines, LinesOf(L));
    }
}

TEST(StringList, TextRoundTripsThroughSetText) {
    TStringList L;
    // The leading and inner empty lines would be lost if either direction skipped empty lines.
    for (const char* S : {"", "Host: x", "", "Cookie: a=b"}) L.Add(S);
    TStringList Copy;
    Copy.SetText(L.Text());
    EXPECT_EQ(LinesOf(L), LinesOf(Copy));
}

TEST(StringList, BadIndexRaisesListIndexOutOfBounds) {
    struct TCase { const char* Name; int32_t Index; std::function<void(TStringList&, int32_t)> Call; };
    // Reading, replacing and deleting accept 0 to Count - 1, so with two lines index 2 fails.
    // Insert also accepts Count itself, so its upper failing case is 3.
    const TCase Cases[] = {
        {"Strings below", -1, [](TStringList& L, int32_t I) { L.Strings(I); }},
        {"Strings at count", 2, [](TStringList& L, int32_t I) { L.Strings(I); }},
        {"operator[] at count", 2, [](TStringList& L, int32_t I) { (void)L[I]; }},
        {"SetStrings at count", 2, [](TStringList& L, int32_t I) { L.SetStrings(I, "x"); }},
        {"Delete at count", 2, [](TStringList& L, int32_t I) { L.Delete(I); }},
        {"Delete below", -3, [](TStringList& L, int32_t I) { L.Delete(I); }},
        {"Insert past count", 3, [](TStringList& L, int32_t I) { L.Insert(I, "x"); }},
        {"Insert below", -1, [](TStringList& L, int32_t I) { L.Insert(I, "x"); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TStringList L;
        L.Add("a");
        L.Add("b");
        try {
            C.Call(L, C.Index);
            // Reached only if the call returned normally; the failure is not fatal, so the content
            // check below still runs.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& E) {
            EXPECT_EQ("List index out of bounds (" + std::to_string(C.Index) + ")", E.Message());
        }
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), LinesOf(L)) << "unchanged";
    }
}

TEST(StringList, InsertDeleteAndReplace) {
    TStringList L;
    EXPECT_EQ(0, L.Add("b"));
    L.Insert(0, "a");
    L.Insert(2, "d");   // at Count: appends
    // The list is a, b, d here, so index 2 puts "c" before "d" and moves "d" to 3.
    L.Insert(2, "c");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), LinesOf(L));
    L.Delete(1);
    L.SetStrings(0, "A");
    EXPECT_EQ((std::vector<std::string>{"A", "c", "d"}), LinesOf(L));
    L.Clear();
    EXPECT_EQ(0, L.Count());
}

TEST(StringList, IndexOfIgnoresAsciiCaseOnly) {
    TStringList L;
    L.Add("Content-Type: text/html");
    L.Add("\xC4rger");
    L.Add("content-type: TEXT/HTML");
    EXPECT_EQ(0, L.IndexOf("CONTENT-TYPE: text/HTML")) << "the first match";
    // The byte 0xC4 matches itself while the ASCII letters after it are folded; 0xE4 below is a
    // different byte and is not folded to it.
    EXPECT_EQ(1, L.IndexOf("\xC4RGER"));
    EXPECT_EQ(-1, L.IndexOf("\xE4rger")) << "bytes beyond ASCII compare exactly";
    // The whole line has to match; a header name alone is only a prefix of it.
    EXPECT_EQ(-1, L.IndexOf("Content-Type"));
    EXPECT_EQ(-1, TStringList().IndexOf(""));
}

TEST(StringList, AssignCopiesTheLines) {
    TStringList Source;
    Source.Add("a");
    Source.Add("b");
    TStringList Target;
    Target.Add("old");
    Target.Assign(&Source);
    // Changing the source after the copy shows that the target holds lines of its own.
    Source.SetStrings(0, "changed");
    Source.Add("c");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), LinesOf(Target));
    // An Assign that cleared the target before reading the source would end up empty here.
    Target.Assign(&Target);
    EXPECT_EQ(2, Target.Count()) << "assigning itself keeps the lines";
    EXPECT_THROW(Target.Assign(nullptr), Exception);
    EXPECT_EQ(2, Target.Count());
}
