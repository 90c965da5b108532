#include "transport/decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace transport::detail {

bool TBodyDecoder::Decode(const char* AIn, size_t AInSize, size_t& AConsumed, char* AOut, size_t AOutSize,
                          size_t& AProduced, std::string& AWhy) {
    if (AInSize) FStarted = true;
    const char* In = AIn;
    size_t InLeft = AInSize;
    char* Out = AOut;
    size_t OutLeft = AOutSize;
    bool Ok = true;
    // Every step that goes on consumed or produced a byte, so this ends.
    for (bool Progress = true; Ok && Progress && OutLeft > 0;) Ok = Step(In, InLeft, Out, OutLeft, Progress, AWhy);
    AConsumed = AInSize - InLeft;
    AProduced = AOutSize - OutLeft;
    return Ok;
}

namespace {

/// gzip (a zlib stream is taken as well) and deflate (zlib's format, RFC 9110 8.4.1.2; raw
/// deflate, which some servers send under that name, too).
class TZlibDecoder final : public TBodyDecoder {
public:
    explicit TZlibDecoder(bool ADeflate) : FDeflate(ADeflate) { FReady = inflateInit2(&FZ, ADeflate ? 15 : 15 + 32) == Z_OK; }
    ~TZlibDecoder() override {
        if (FReady) inflateEnd(&FZ);
    }
    bool Finished() const override { return FEnded; }

protected:
    bool Step(const char*& AIn, size_t& AInSize, char*& AOut, size_t& AOutSize, bool& AProgress, std::string& AWhy) override {
        if (!FReady) {
            AWhy = "the decoder could not be made";
            return false;
        }
        if (FEnded) {   // what follows the stream's end is not part of the body
            AProgress = false;
            AIn += AInSize;
            AInSize = 0;
            return true;
        }
        const uLong InBefore = FZ.total_in;
        FZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AIn));
        FZ.avail_in = static_cast<uInt>(std::min<size_t>(AInSize, 1u << 30));
        FZ.next_out = reinterpret_cast<Bytef*>(AOut);
        FZ.avail_out = static_cast<uInt>(std::min<size_t>(AOutSize, 1u << 30));
        const uInt InGiven = FZ.avail_in, OutGiven = FZ.avail_out;
        const int Result = inflate(&FZ, Z_NO_FLUSH);
        if (Result == Z_DATA_ERROR && FDeflate && !FRaw && InBefore == 0 && FZ.total_out == 0) {
            // No zlib header: raw deflate, read again from the first byte.
            inflateEnd(&FZ);
            FZ = z_stream{};
            FRaw = true;
            FReady = inflateInit2(&FZ, -15) == Z_OK;
            AProgress = true;
            if (!FReady) AWhy = "the decoder could not be made";
            return FReady;
        }
        const size_t Consumed = InGiven - FZ.avail_in, Produced = OutGiven - FZ.avail_out;
        AIn += Consumed;
        AInSize -= Consumed;
        AOut += Produced;
        AOutSize -= Produced;
        AProgress = Consumed > 0 || Produced > 0;
        if (Result == Z_STREAM_END) {
            FEnded = true;
            AProgress = true;   // to drop what follows
            return true;
        }
        if (Result == Z_OK || Result == Z_BUF_ERROR) return true;   // Z_BUF_ERROR: no progress possible now
        AWhy = FZ.msg ? FZ.msg : "the compressed data is corrupt";
        return false;
    }

private:
    z_stream FZ{};
    bool FReady = false;
    const bool FDeflate;
    bool FRaw = false;
    bool FEnded = false;
};

class TBrotliDecoder final : public TBodyDecoder {
public:
    TBrotliDecoder() : FState(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~TBrotliDecoder() override {
        if (FState) BrotliDecoderDestroyInstance(FState);
    }
    bool Finished() const override { return FEnded; }

protected:
    bool Step(const char*& AIn, size_t& AInSize, char*& AOut, size_t& AOutSize, bool& AProgress, std::string& AWhy) override {
        if (!FState) {
            AWhy = "the decoder could not be made";
            return false;
        }
        if (FEnded) {
            AProgress = false;
            AIn += AInSize;
            AInSize = 0;
            return true;
        }
        size_t InLeft = AInSize, OutLeft = AOutSize;
        const uint8_t* In = reinterpret_cast<const uint8_t*>(AIn);
        uint8_t* Out = reinterpret_cast<uint8_t*>(AOut);
        const BrotliDecoderResult Result = BrotliDecoderDecompressStream(FState, &InLeft, &In, &OutLeft, &Out, nullptr);
        AProgress = InLeft != AInSize || OutLeft != AOutSize;
        AIn = reinterpret_cast<const char*>(In);
        AInSize = InLeft;
        AOut = reinterpret_cast<char*>(Out);
        AOutSize = OutLeft;
        if (Result == BROTLI_DECODER_RESULT_ERROR) {
            AWhy = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(FState));
            return false;
        }
        if (Result == BROTLI_DECODER_RESULT_SUCCESS) {
            FEnded = true;
            AProgress = true;
        }
        return true;
    }

private:
    BrotliDecoderState* FState;
    bool FEnded = false;
};

class TZstdDecoder final : public TBodyDecoder {
public:
    TZstdDecoder() : FStream(ZSTD_createDStream()) {
        // RFC 9659: a window up to 8 MiB is all an HTTP decoder must take, so a frame cannot make
        // it hold more (the library's own default allows 128 MiB).
        if (FStream && (ZSTD_isError(ZSTD_initDStream(FStream)) ||
                        ZSTD_isError(ZSTD_DCtx_setParameter(FStream, ZSTD_d_windowLogMax, 23)))) {
            ZSTD_freeDStream(FStream);
            FStream = nullptr;
        }
    }
    ~TZstdDecoder() override { ZSTD_freeDStream(FStream); }
    bool Finished() const override { return FFrameDone; }

protected:
    bool Step(const char*& AIn, size_t& AInSize, char*& AOut, size_t& AOutSize, bool& AProgress, std::string& AWhy) override {
        if (!FStream) {
            AWhy = "the decoder could not be made";
            return false;
        }
        ZSTD_inBuffer In{AIn, AInSize, 0};
        ZSTD_outBuffer Out{AOut, AOutSize, 0};
        const size_t Result = ZSTD_decompressStream(FStream, &Out, &In);
        if (ZSTD_isError(Result)) {
            AWhy = ZSTD_getErrorName(Result);
            return false;
        }
        AProgress = In.pos > 0 || Out.pos > 0;
        AIn += In.pos;
        AInSize -= In.pos;
        AOut += Out.pos;
        AOutSize -= Out.pos;
        // 0: a frame is whole and flushed. Another may follow.
        if (In.pos > 0 || Out.pos > 0 || Result == 0) FFrameDone = Result == 0;
        return true;
    }

private:
    ZSTD_DStream* FStream;
    bool FFrameDone = false;
};

}  // namespace

std::unique_ptr<TBodyDecoder> NewBodyDecoder(std::string_view AContentEncoding, std::string& AWhy) {
    AWhy.clear();
    std::vector<std::string> Codings;
    size_t Pos = 0;
    while (Pos <= AContentEncoding.size()) {
        size_t End = AContentEncoding.find(',', Pos);
        if (End == std::string_view::npos) End = AContentEncoding.size();
        std::string Coding = common::LowerAscii(common::TrimBlanks(std::string(AContentEncoding.substr(Pos, End - Pos))));
        if (!Coding.empty() && Coding != "identity") Codings.push_back(std::move(Coding));
        Pos = End + 1;
    }
    if (Codings.empty()) return nullptr;
    if (Codings.size() > 1) {
        AWhy = "the response's body has more than one content coding, which this library does not decode";
        return nullptr;
    }
    const std::string& Coding = Codings.front();
    if (Coding == "gzip" || Coding == "x-gzip") return std::make_unique<TZlibDecoder>(false);
    if (Coding == "deflate") return std::make_unique<TZlibDecoder>(true);
    if (Coding == "br") return std::make_unique<TBrotliDecoder>();
    if (Coding == "zstd") return std::make_unique<TZstdDecoder>();
    AWhy = "the response's content coding '" + Coding + "' is not one this library decodes";
    return nullptr;
}

}  // namespace transport::detail
