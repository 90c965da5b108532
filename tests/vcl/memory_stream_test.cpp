// TMemoryStream: positions and sizes at and beyond the end, growth without copying per write,
// and files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <ostrel/vcl/classes.h>

using namespace vcl;

namespace {

// Builds the string from pointer and length, so zero bytes inside the stream survive the
// comparison. The empty case is split off because Memory() can be null then.
std::string Contents(const TMemoryStream& S) {
    return S.Size() == 0 ? std::string() : std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

// ASSERT_EQ needs a void function, and a failure here leaves only this helper: the calling test
// runs on with whatever the stream holds.
void WriteText(TMemoryStream& S, const std::string& AText) {
    ASSERT_EQ(static_cast<int64_t>(AText.size()), S.Write(AText.data(), static_cast<int64_t>(AText.size())));
}

// A file name in the test's temporary folder, removed again when the test ends.
class TTempFile {
public:
    // mkstemp replaces the six X characters in place, hence the writable Pattern.data(), and
    // creates the file. Only the name is wanted, so the descriptor is closed at once and the
    // streams open the file themselves.
    TTempFile() {
        std::string Pattern = testing::TempDir() + "ostrel_stream_XXXXXX";
        const int Fd = mkstemp(Pattern.data());
        EXPECT_GE(Fd, 0);
        if (Fd >= 0) close(Fd);
        FName = Pattern;
    }
    // Runs also when a failed ASSERT returns early from the test, so no file stays behind.
    ~TTempFile() { unlink(FName.c_str()); }
    const std::string& Name() const { return FName; }

private:
    std::string FName;
};

}  // namespace

TEST(MemoryStream, StartsEmpty) {
    TMemoryStream S;
    EXPECT_EQ(0, S.Size());
    EXPECT_EQ(0, S.Position());
    EXPECT_EQ(nullptr, S.Memory());
    char Byte = 'x';
    EXPECT_EQ(0, S.Read(&Byte, 1));
    EXPECT_EQ(0, S.Write(&Byte, 0));
    EXPECT_EQ(nullptr, S.Memory()) << "an empty write allocates nothing";
}

TEST(MemoryStream, WriteThenReadBack) {
    TMemoryStream S;
    WriteText(S, "hello, ");
    WriteText(S, "world");
    EXPECT_EQ(12, S.Size());
    EXPECT_EQ(12, S.Position());
    // Position 7 is just after "hello, ", which leaves 12 - 7 = 5 bytes although the read below
    // asks for 16.
    S.SetPosition(7);
    // Zero-filled so that the five bytes read are followed by a terminator, which EXPECT_STREQ
    // relies on.
    char Buffer[16] = {};
    EXPECT_EQ(5, S.Read(Buffer, sizeof Buffer)) << "a read stops at the end";
    EXPECT_STREQ("world", Buffer);
    EXPECT_EQ(12, S.Position());
    S.SetPosition(0);
    WriteText(S, "HELLO");
    EXPECT_EQ("HELLO, world", Contents(S)) << "an overwrite keeps the size";
    EXPECT_EQ(5, S.Position());
}

TEST(MemoryStream, SeekFromEachOrigin) {
    struct TCase { const char* Name; int64_t Start; int64_t Offset; TSeekOrigin Origin; int64_t Result; };
    // The stream holds 10 bytes in each case, so soEnd counts from 10: -4 gives 6 and 5 gives 15.
    // Start matters to the result only in the soCurrent rows, where 3 - 3 = 0 is the lowest
    // position allowed.
    const TCase Cases[] = {
        {"beginning", 3, 4, TSeekOrigin::soBeginning, 4},
        {"current forward", 3, 2, TSeekOrigin::soCurrent, 5},
        {"current back", 3, -3, TSeekOrigin::soCurrent, 0},
        {"end", 3, 0, TSeekOrigin::soEnd, 10},
        {"end back", 3, -4, TSeekOrigin::soEnd, 6},
        {"past the end", 3, 5, TSeekOrigin::soEnd, 15},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TMemoryStream S;
        WriteText(S, "0123456789");
        S.SetPosition(C.Start);
        EXPECT_EQ(C.Result, S.Seek(C.Offset, C.Origin));
        EXPECT_EQ(C.Result, S.Position());
        EXPECT_EQ(10, S.Size()) << "seeking never changes the size";
    }
}

TEST(MemoryStream, SeekBeforeTheBeginningRaises) {
    TMemoryStream S;
    WriteText(S, "abc");
    EXPECT_THROW(S.Seek(-1, TSeekOrigin::soBeginning), Exception);
    // 3 - 4 = -1, one before the beginning. Neither failed seek may move the position, which stays
    // at 3 from the write.
    EXPECT_THROW(S.Seek(-4, TSeekOrigin::soEnd), Exception);
    EXPECT_EQ(3, S.Position());
}

TEST(MemoryStream, ReadPastTheEndGivesNothingAndWritingThereFillsTheGapWithZeros) {
    TMemoryStream S;
    WriteText(S, "ab");
    S.SetPosition(100);
    char Byte = 'x';
    EXPECT_EQ(0, S.Read(&Byte, 1));
    EXPECT_EQ(2, S.Size());
    // Dirty the block first, so that a gap that is not filled shows old bytes.
    TMemoryStream Dirty;
    WriteText(Dirty, std::string(64, '#'));
    // The shrink leaves two '#' bytes. Writing at 6 must then zero offsets 2 to 5 and put 'z' at
    // 6, for a size of 7.
    Dirty.SetSize(2);
    Dirty.SetPosition(6);
    WriteText(Dirty, "z");
    // The explicit length 7 is needed, as a plain literal would end at its first zero.
    EXPECT_EQ(std::string("##\0\0\0\0z", 7), Contents(Dirty));
    EXPECT_EQ(7, Dirty.Position());
}

TEST(MemoryStream, SetSizeShrinksGrowsAndClampsThePosition) {
    TMemoryStream S;
    WriteText(S, "0123456789");
    // The write left the position at 10, so this shrink has to pull it back to 4.
    S.SetSize(4);
    EXPECT_EQ(4, S.Size());
    EXPECT_EQ(4, S.Position()) << "a position beyond the new end moves to it";
    EXPECT_EQ("0123", Contents(S));
    S.SetPosition(1);
    S.SetSize(8);
    EXPECT_EQ(1, S.Position()) << "growing keeps the position";
    EXPECT_EQ(std::string("0123\0\0\0\0", 8), Contents(S));
    // Size zero also gives up the block, so Memory() is null again as in a new stream.
    S.SetSize(0);
    EXPECT_EQ(0, S.Position());
    EXPECT_EQ(nullptr, S.Memory());
    EXPECT_THROW(S.SetSize(-1), Exception);
}

TEST(MemoryStream, ClearEmptiesEverything) {
    TMemoryStream S;
    WriteText(S, "abc");
    S.Clear();
    EXPECT_EQ(0, S.Size());
    EXPECT_EQ(0, S.Position());
    EXPECT_EQ(nullptr, S.Memory());
    WriteText(S, "d");
    EXPECT_EQ("d", Contents(S));
}

TEST(MemoryStream, GrowsGeometricallyUnderManySmallWrites) {
    // A body arriving in 16 KiB pieces: the block may move now and then, but not on every write.
    constexpr int64_t Piece = 16384;
    constexpr int Pieces = 1024;   // 16 MiB
    TMemoryStream S;
    std::string Chunk(Piece, '\0');
    std::set<const void*> Blocks;
    int Moves = 0;
    // Starting from null makes the first allocation count as a move.
    const void* Last = nullptr;
    for (int I = 0; I < Pieces; ++I) {
        // Each piece is filled with the low byte of its index, so neighbouring pieces differ and a
        // block copied wrongly shows up in the check below.
        std::memset(Chunk.data(), static_cast<unsigned char>(I), Chunk.size());
        ASSERT_EQ(Piece, S.Write(Chunk.data(), Piece));
        if (S.Memory() != Last) ++Moves;
        Last = S.Memory();
    }
    EXPECT_EQ(Piece * Pieces, S.Size());
    // Doubling from one piece to 1024 takes 10 steps, 11 moves with the first allocation. The
    // limit of 20 leaves room for a smaller growth factor, but growing by a fixed small amount
    // could exceed it.
    EXPECT_LE(Moves, 20);
    const auto* Bytes = static_cast<const unsigned char*>(S.Memory());
    for (int I = 0; I < Pieces; ++I) {
        ASSERT_EQ(static_cast<unsigned char>(I), Bytes[I * Piece]);
        ASSERT_EQ(static_cast<unsigned char>(I), Bytes[I * Piece + Piece - 1]);
    }
}

TEST(MemoryStream, SaveAndLoadAFile) {
    TTempFile File;
    TMemoryStream Out;
    // The length 16 covers the 15 characters written out plus the literal's own terminating zero.
    // The zero, 0xff and CR LF bytes would expose any text handling on the way to the file and
    // back.
    const std::string Body("binary\0\xff\r\n body", 16);
    WriteText(Out, Body);
    Out.SetPosition(3);
    Out.SaveToFile(File.Name());
    EXPECT_EQ(3, Out.Position()) << "saving writes all bytes whatever the position";

    TMemoryStream In;
    // Longer than the 16 bytes in the file, so a load that only overwrote the front would leave a
    // tail behind.
    WriteText(In, "old content that is longer than the file");
    In.LoadFromFile(File.Name());
    EXPECT_EQ(Body, Contents(In));
    EXPECT_EQ(0, In.Position());

    TMemoryStream Empty;
    // Saving an empty stream must cut the existing 16-byte file to nothing, otherwise the load
    // below would bring the old bytes back.
    Empty.SaveToFile(File.Name());
    In.LoadFromFile(File.Name());
    EXPECT_EQ(0, In.Size());
}

TEST(MemoryStream, FileErrorsNameTheFileAndTheReason) {
    // The folder itself is missing, so saving fails with ENOENT too; with only the file missing, a
    // save could simply create it.
    const std::string Missing = testing::TempDir() + "ostrel_no_such_dir/none.bin";
    TMemoryStream S;
    WriteText(S, "keep");
    try {
        S.LoadFromFile(Missing);
        // Reached only if the load did not throw; without it a silent success would pass the test.
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_NE(std::string::npos, E.Message().find("\"" + Missing + "\"")) << E.Message();
        EXPECT_NE(std::string::npos, E.Message().find(std::strerror(ENOENT))) << E.Message();
    }
    EXPECT_EQ("keep", Contents(S)) << "a failed load leaves the stream as it was";
    try {
        S.SaveToFile(Missing);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_NE(std::string::npos, E.Message().find(Missing)) << E.Message();
        EXPECT_NE(std::string::npos, E.Message().find(std::strerror(ENOENT))) << E.Message();
    }
    // A folder opens but cannot be read as a file.
    try {
        S.LoadFromFile(testing::TempDir());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_NE(std::string::npos, E.Message().find(std::strerror(EISDIR))) << E.Message();
    }
}

// Room made ahead (a body's announced length) is used as it is: writes up to it never move the
// block, the bytes already there stay, and the room is never smaller than the size.
TEST(MemoryStream, SetCapacityMakesRoomThatWritesUse) {
    TMemoryStream S;
    WriteText(S, "head");
    S.SetCapacity(3);   // below the size: the bytes stay
    EXPECT_EQ("head", Contents(S));
    S.SetCapacity(1000);
    EXPECT_EQ("head", Contents(S));
    // Taken after SetCapacity, which may itself move the block.
    const void* Block = S.Memory();
    // 4 + 996 = 1000 fills the room to its last byte, so the "!" written later is the first byte
    // that needs more.
    const std::string Rest(996, 'x');
    WriteText(S, Rest);
    EXPECT_EQ(Block, S.Memory()) << "a write within the room moved the block";
    EXPECT_EQ("head" + Rest, Contents(S));
    WriteText(S, "!");   // beyond it the stream grows as ever
    EXPECT_EQ(1001, S.Size());
    S.Clear();
    S.SetCapacity(0);
    EXPECT_EQ(nullptr, S.Memory());
}
