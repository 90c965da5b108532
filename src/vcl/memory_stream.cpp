// TMemoryStream: one contiguous block that grows geometrically.
//
// A response body arrives in 16 KiB pieces and may reach a gigabyte, so growth must never copy
// the whole body per write: the capacity at least doubles and the block is resized with realloc,
// which for large (mmap-backed) blocks lets glibc move the pages with mremap instead of copying.
// No huge pages are asked for: with the kernel's usual "madvise" defrag setting a fault in an
// advised block may stall on compaction, which made a gigabyte body take from one to three times
// as long from run to run.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <ostrel/vcl/classes.h>

namespace vcl {

namespace {

constexpr int64_t MinCapacity = 4096;

std::string ErrnoText(int AErrno) { return std::error_code(AErrno, std::generic_category()).message(); }

[[noreturn]] void RaiseFileError(const char* AWhat, const std::string& AFileName, int AErrno) {
    throw Exception(std::string(AWhat) + " \"" + AFileName + "\". " + ErrnoText(AErrno));
}

}  // namespace

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::Reserve(int64_t ACapacity) {
    if (ACapacity <= FCapacity) return;
    int64_t NewCapacity = FCapacity < MinCapacity ? MinCapacity : FCapacity;
    while (NewCapacity < ACapacity) {
        NewCapacity = NewCapacity > std::numeric_limits<int64_t>::max() / 2 ? ACapacity : NewCapacity * 2;
    }
    void* NewMemory = std::realloc(FMemory, static_cast<size_t>(NewCapacity));
    if (NewMemory == nullptr) throw Exception("Out of memory while expanding memory stream");
    FMemory = static_cast<char*>(NewMemory);
    FCapacity = NewCapacity;
}

void TMemoryStream::SetCapacity(int64_t ACapacity) {
    if (ACapacity < FSize) ACapacity = FSize;
    if (ACapacity == FCapacity) return;
    if (ACapacity == 0) {
        Clear();
        return;
    }
    void* NewMemory = std::realloc(FMemory, static_cast<size_t>(ACapacity));
    if (NewMemory == nullptr) throw Exception("Out of memory while expanding memory stream");
    FMemory = static_cast<char*>(NewMemory);
    FCapacity = ACapacity;
}

int64_t TMemoryStream::Read(void* ABuffer, int64_t ACount) {
    if (ACount <= 0 || FPosition >= FSize) return 0;
    const int64_t Count = ACount < FSize - FPosition ? ACount : FSize - FPosition;
    std::memcpy(ABuffer, FMemory + FPosition, static_cast<size_t>(Count));
    FPosition += Count;
    return Count;
}

int64_t TMemoryStream::Write(const void* ABuffer, int64_t ACount) {
    if (ACount <= 0) return 0;
    if (ACount > std::numeric_limits<int64_t>::max() - FPosition)
        throw Exception("Out of memory while expanding memory stream");
    const int64_t End = FPosition + ACount;
    Reserve(End);
    // A write behind the end leaves no stale bytes in the gap.
    if (FPosition > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(FPosition - FSize));
    std::memcpy(FMemory + FPosition, ABuffer, static_cast<size_t>(ACount));
    FPosition = End;
    if (End > FSize) FSize = End;
    return ACount;
}

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    int64_t Base = 0;
    switch (AOrigin) {
        case TSeekOrigin::soBeginning: Base = 0; break;
        case TSeekOrigin::soCurrent: Base = FPosition; break;
        case TSeekOrigin::soEnd: Base = FSize; break;
    }
    if ((AOffset > 0 && Base > std::numeric_limits<int64_t>::max() - AOffset) || Base + AOffset < 0)
        throw Exception("Invalid stream position");
    // Beyond the end is allowed: reading there gives nothing, writing there fills the gap.
    FPosition = Base + AOffset;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t ANewSize) {
    if (ANewSize < 0) throw Exception("Invalid stream size");
    if (ANewSize == 0) {
        Clear();
        return;
    }
    if (ANewSize > FSize) {
        Reserve(ANewSize);
        std::memset(FMemory + FSize, 0, static_cast<size_t>(ANewSize - FSize));
    } else if (ANewSize < FCapacity / 4) {
        // Give back most of a block that has shrunk a lot; shrinking in place never fails in
        // practice, and a failure just keeps the larger block.
        if (void* Smaller = std::realloc(FMemory, static_cast<size_t>(ANewSize))) {
            FMemory = static_cast<char*>(Smaller);
            FCapacity = ANewSize;
        }
    }
    FSize = ANewSize;
    if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
    std::free(FMemory);
    FMemory = nullptr;
    FSize = 0;
    FCapacity = 0;
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
    const int Fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) RaiseFileError("Cannot open file", AFileName, errno);
    // Read into a second stream so that a failure leaves this one as it was.
    TMemoryStream Loaded;
    char Buffer[65536];
    for (;;) {
        const ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
        if (Got < 0) {
            if (errno == EINTR) continue;
            const int Error = errno;
            ::close(Fd);
            RaiseFileError("Cannot read file", AFileName, Error);
        }
        if (Got == 0) break;
        Loaded.Write(Buffer, Got);
    }
    ::close(Fd);
    std::swap(FMemory, Loaded.FMemory);
    std::swap(FSize, Loaded.FSize);
    std::swap(FCapacity, Loaded.FCapacity);
    FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& AFileName) const {
    const int Fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Fd < 0) RaiseFileError("Cannot create file", AFileName, errno);
    int64_t Done = 0;
    while (Done < FSize) {
        const ssize_t Put = ::write(Fd, FMemory + Done, static_cast<size_t>(FSize - Done));
        if (Put < 0) {
            if (errno == EINTR) continue;
            const int Error = errno;
            ::close(Fd);
            RaiseFileError("Cannot write file", AFileName, Error);
        }
        Done += Put;
    }
    if (::close(Fd) != 0) RaiseFileError("Cannot write file", AFileName, errno);
}

}  // namespace vcl
