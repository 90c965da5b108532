#pragma once
/// Content codings for the servers' bodies: text compressed as gzip, deflate (zlib's format, or
/// raw), br or zstd, in the process, with the same libraries the transport decodes with.
///
/// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace peers {

enum class TCoding { Gzip, Deflate, RawDeflate, Brotli, Zstd };

/// The Content-Encoding name of ACoding (raw deflate goes by "deflate" too).
const char* CodingName(TCoding ACoding);
/// AData in ACoding, whole.
std::string Encode(TCoding ACoding, std::string_view AData);
/// ASize zero bytes as one gzip stream, compressed a piece at a time (1 GiB makes about 1 MiB).
std::string GzipZeros(uint64_t ASize);
/// A text of about ABytes bytes that compresses the way prose does (numbered lines of words).
std::string SampleText(size_t ABytes);

}  // namespace peers
