#pragma once
/// Decoding a response body's content coding (gzip, deflate, br, zstd) as the reader takes it.
///
/// libcurl offers the codings (CURLOPT_ACCEPT_ENCODING) but the body reaches the request as sent
/// (CURLOPT_HTTP_CONTENT_DECODING 0): this libcurl ends a truncated or corrupt stream as a clean,
/// short body, and while a transfer is paused it keeps all the decoded output of a network read
/// (a thousandfold for zeros) and copies it again at every resume. Decoding at the read bounds
/// the decoded side by the reader's buffer, while the budget counts the bytes as they came.
///
/// Thread safety: none; a request uses its decoder under its own mutex.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace transport::detail {

/// What Accept-Encoding offers when the program decodes.
inline constexpr const char* OfferedCodings = "gzip, deflate, br, zstd";

class TBodyDecoder {
public:
    virtual ~TBodyDecoder() = default;
    /// Decodes from AIn into AOut until the output is full, the input is used up or the stream
    /// ends (input after its end is dropped). False when the input does not decode (AWhy says why).
    bool Decode(const char* AIn, size_t AInSize, size_t& AConsumed, char* AOut, size_t AOutSize, size_t& AProduced,
                std::string& AWhy);
    /// Whether any input was given: an empty body is no stream to end.
    bool Started() const { return FStarted; }
    /// Whether the stream has come to its end (for zstd: the last frame so far is whole).
    virtual bool Finished() const = 0;

protected:
    /// One step: as much as fits. AProgress is false when nothing more can happen without more
    /// input or more room.
    virtual bool Step(const char*& AIn, size_t& AInSize, char*& AOut, size_t& AOutSize, bool& AProgress,
                      std::string& AWhy) = 0;

private:
    bool FStarted = false;
};

/// The decoder for a response's Content-Encoding value (lines joined with commas). Null with AWhy
/// empty: nothing to decode (no coding, or identity). Null with AWhy set: a coding this library
/// does not decode (one not offered, or more than one).
std::unique_ptr<TBodyDecoder> NewBodyDecoder(std::string_view AContentEncoding, std::string& AWhy);

}  // namespace transport::detail
