/*
 * Compresses bytes in memory with zlib, brotli or zstd, and makes input worth compressing. Encode
 * chooses the library, and its three zlib-based codings share one helper that differs by a window
 * argument. GzipZeros drives a raw deflate stream itself and writes the gzip frame by hand, so a
 * huge body costs only a few compressed blocks. No function keeps state between calls, and
 * failures of the libraries are thrown as std::runtime_error.
 */
#include "peers/codings.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <vector>

namespace peers {

namespace {

// AWindowBits also selects the wrapper: 15 gives zlib's header and checksum, 15 + 16 = 31 a gzip
// frame, and -15 bare deflate data.
std::string Zlib(std::string_view AData, int AWindowBits) {
    z_stream Z{};
    if (deflateInit2(&Z, Z_BEST_COMPRESSION, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The bound depends on the stream's settings, so it is asked for after deflateInit2. It leaves
    // room to finish in a single deflate call.
    std::string Out(deflateBound(&Z, AData.size()), '\0');
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
    Z.avail_in = static_cast<uInt>(AData.size());
    Z.next_out = reinterpret_cast<Bytef*>(Out.data());
    Z.avail_out = static_cast<uInt>(Out.size());
    const int Result = deflate(&Z, Z_FINISH);
    // The length is taken and the stream released before Result is checked, so the error path
    // frees zlib's memory too.
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    if (Result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return Out;
}

}  // namespace

const char* CodingName(TCoding ACoding) {
    switch (ACoding) {
    case TCoding::Gzip: return "gzip";
    case TCoding::Deflate:
    case TCoding::RawDeflate: return "deflate";
    case TCoding::Brotli: return "br";
    case TCoding::Zstd: return "zstd";
    }
    return "?";
}

std::string Encode(TCoding ACoding, std::string_view AData) {
    switch (ACoding) {
    case TCoding::Gzip: return Zlib(AData, 15 + 16);
    case TCoding::Deflate: return Zlib(AData, 15);
    case TCoding::RawDeflate: return Zlib(AData, -15);
    case TCoding::Brotli: {
        std::string Out(BrotliEncoderMaxCompressedSize(AData.size()) + 1024, '\0');
        // Size goes in as the buffer's capacity and comes back as the compressed length.
        size_t Size = Out.size();
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, AData.size(),
                                   reinterpret_cast<const uint8_t*>(AData.data()), &Size,
                                   reinterpret_cast<uint8_t*>(Out.data())))
            throw std::runtime_error("BrotliEncoderCompress failed");
        Out.resize(Size);
        return Out;
    }
    case TCoding::Zstd: {
        std::string Out(ZSTD_compressBound(AData.size()), '\0');
        const size_t Size = ZSTD_compress(Out.data(), Out.size(), AData.data(), AData.size(), 19);
        // The return value is either a length or an error code, so it must be tested before it is
        // used as a size.
        if (ZSTD_isError(Size)) throw std::runtime_error("ZSTD_compress failed");
        Out.resize(Size);
        return Out;
    }
    }
    throw std::runtime_error("unknown coding");
}

std::string GzipZeros(uint64_t ASize) {
    // A full flush makes the compressor forget what came before, so every whole MiB of zeros after
    // one compresses to the same bytes: once two pieces agree, the rest is that piece repeated
    // (compressing 1 GiB would take seconds). The gzip frame around it is made here, with the
    // check value of the zeros combined piece by piece.
    constexpr size_t Block = 1024 * 1024;
    const std::vector<char> Zeros(Block, 0);
    z_stream Z{};
    if (deflateInit2(&Z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<char> Piece(256 * 1024);
    // Feeds AIn zeros to the shared stream Z and returns what comes out. A full Piece means more
    // output may be waiting, so the loop goes on until deflate leaves room in it.
    auto Compress = [&](size_t AIn, int AFlush) {
        std::string Out;
        Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Zeros.data()));
        Z.avail_in = static_cast<uInt>(AIn);
        do {
            Z.next_out = reinterpret_cast<Bytef*>(Piece.data());
            Z.avail_out = static_cast<uInt>(Piece.size());
            if (deflate(&Z, AFlush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            Out.append(Piece.data(), Piece.size() - Z.avail_out);
        } while (Z.avail_out == 0 || Z.avail_in > 0);
        return Out;
    };
    // The explicit length 10 is needed because the header contains zero bytes, which would end a C
    // string early.
    std::string Out = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
    const uLong BlockCrc = crc32(0, reinterpret_cast<const Bytef*>(Zeros.data()), Block);
    uLong Crc = crc32(0, nullptr, 0);
    std::string Last, Repeated;
    for (uint64_t Left = ASize; Left > 0;) {
        const size_t Now = static_cast<size_t>(std::min<uint64_t>(Left, Block));
        Left -= Now;
        // Extends the checksum by Now zeros without reading the whole body again; full blocks
        // reuse BlockCrc.
        Crc = Now == Block ? crc32_combine(Crc, BlockCrc, Block)
                           : crc32_combine(Crc, crc32(0, reinterpret_cast<const Bytef*>(Zeros.data()), Now), Now);
        // The last piece always goes through the compressor, even a full MiB, because only
        // Z_FINISH marks the end of the deflate data. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB,
        // and the third one finishes.
        if (Left == 0) {
            Out += Compress(Now, Z_FINISH);
        } else if (!Repeated.empty()) {
            Out += Repeated;
        } else {
            std::string This = Compress(Now, Z_FULL_FLUSH);
            // Last starts empty, so the first piece never matches; the third block is the earliest
            // that can be copied.
            if (This == Last) Repeated = This;
            Out += This;
            Last = std::move(This);
        }
    }
    // The loop does not run for size 0, yet the stream still needs a final block.
    if (ASize == 0) Out += Compress(0, Z_FINISH);
    deflateEnd(&Z);
    // The gzip trailer is the checksum, then the length modulo 2^32, both low byte first: a 4 GiB
    // body records length 0.
    for (int Shift = 0; Shift < 32; Shift += 8) Out += static_cast<char>((Crc >> Shift) & 0xFF);
    for (int Shift = 0; Shift < 32; Shift += 8) Out += static_cast<char>((ASize >> Shift) & 0xFF);
    return Out;
}

std::string SampleText(size_t ABytes) {
    static const char* const Words[] = {"ostrel", "request", "header", "body",  "server", "client",
                                        "status", "chunk",   "stream", "proxy", "answer", "reads"};
    std::string Text;
    uint32_t Seed = 12345;
    for (size_t Line = 1; Text.size() < ABytes; ++Line) {
        Text += "line " + std::to_string(Line) + ":";
        for (int W = 0; W < 10; ++W) {
            // Unsigned arithmetic wraps at 2^32, and the fixed seed makes the text the same on
            // every run. The word is picked from the high bits because the low bits of such a
            // generator repeat quickly.
            Seed = Seed * 1103515245u + 12345u;
            Text += ' ';
            Text += Words[(Seed >> 16) % 12];
        }
        Text += '\n';
    }
    // Whole lines overshoot, so the text is cut to exactly ABytes, possibly in the middle of a
    // word.
    Text.resize(ABytes);
    return Text;
}

}  // namespace peers
