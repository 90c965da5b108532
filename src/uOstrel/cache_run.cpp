// The HTTP cache in a run: the lookup at Start, the validators a request carries, a 304 that
// freshens a stored response, a stored response that answers when the server cannot be reached,
// the store of a response whose body came whole, and the read of a stored body from the message
// loop, a bounded turn at a time, with the events a network read fires.
#include "transport/seam.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "common/text.h"
#include "uOstrel/cache_run.h"
#include "uOstrel/core.h"

namespace uOstrel {

void SetHttpCache(const std::string& Directory, uint64_t MaxBytes) {
    try {
        cache::TStore::Instance().Configure(Directory, MaxBytes);
    } catch (const std::runtime_error& E) {
        throw vcl::Exception(E.what());
    }
}

namespace detail {

namespace {
/// The variant a response is stored under: the values of the fields its Vary names, and whether
/// its body is kept decoded.
std::string VariantFor(const TCacheRun& ARun, std::string AFields) {
    return ARun.Decoded ? AFields + "\ndecoded" : AFields;
}


int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

cache::THeaderLines LinesOf(const vcl::TStringList& AList) {
    cache::THeaderLines Lines;
    for (int32_t I = 0; I < AList.Count(); ++I) Lines.push_back(AList.Strings(I));
    return Lines;
}

// Fields the program sets itself that make the exchange its own: the cache stays out of it.
bool OwnConditional(const cache::THeaderLines& ARequest) {
    for (const char* Name : {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range", "Range"})
        if (cache::HasField(ARequest, Name)) return true;
    return false;
}

bool Unsafe(const std::string& AMethod) {
    return AMethod == "POST" || AMethod == "PUT" || AMethod == "DELETE" || AMethod == "PATCH";
}

// The only failures after which a stored response may stand in: the server could not be reached.
bool Unreachable(uint32_t AError) {
    return AError == transport::ERROR_INTERNET_CANNOT_CONNECT || AError == transport::ERROR_INTERNET_CONNECTION_RESET ||
           AError == transport::ERROR_INTERNET_NAME_NOT_RESOLVED;
}

// Whether a cookie store's text (the cookie-file form) holds a cookie: a line that is neither
// empty nor a comment; "#HttpOnly_" starts a cookie.
bool HasCookie(const std::string& AJar) {
    size_t Start = 0;
    while (Start < AJar.size()) {
        size_t End = AJar.find('\n', Start);
        if (End == std::string::npos) End = AJar.size();
        const std::string Line = common::TrimBlanks(std::string_view(AJar).substr(Start, End - Start));
        if (!Line.empty() && (Line.front() != '#' || common::StartsWithTextAscii(Line, "#HttpOnly_"))) return true;
        Start = End + 1;
    }
    return false;
}

// A Content-Length value that is one plain count.
bool PlainCount(const std::string& AText, uint64_t& AValue) {
    if (AText.empty() || AText.size() > 18) return false;
    AValue = 0;
    for (char C : AText) {
        if (!common::IsDigitAscii(C)) return false;
        AValue = AValue * 10 + static_cast<uint64_t>(C - '0');
    }
    return true;
}

}  // namespace

bool TOstrelCore::CacheStart() {
    FFromCache = false;
    FBodyEnded = false;
    FRedirected = false;
    FCache.reset();
    cache::TStore& Store = cache::TStore::Instance();
    if (!Store.Enabled()) return false;

    auto Run = std::make_unique<TCacheRun>();
    Run->Method = common::UpperAscii(FMethod);
    const std::string Host = FHostName.find(':') != std::string::npos && FHostName.front() != '[' ? "[" + FHostName + "]"
                                                                                                 : FHostName;
    Run->Url = cache::NormalUrl(std::string(FSSL ? "https://" : "http://") + Host + ":" + std::to_string(FPort) +
                                ObjectName(FURLPath, FExtraInfo));
    // The request's fields as the server will see them, for Vary and for its own directives.
    Run->Request = LinesOf(*FRequestHeaders);
    if (!cache::HasField(Run->Request, "User-Agent")) Run->Request.push_back("User-Agent: " + FUserAgent);
    if (!cache::HasField(Run->Request, "Accept") && FAcceptTypes->Count() > 0) {
        std::string Accept;
        for (int32_t I = 0; I < FAcceptTypes->Count() && !FAcceptTypes->Strings(I).empty(); ++I)
            Accept += (I ? ", " : "") + FAcceptTypes->Strings(I);
        Run->Request.push_back("Accept: " + Accept);
    }
    if (FInternetFlags.Contains(ifPragmaNoCache) && !cache::HasField(Run->Request, "Pragma"))
        Run->Request.push_back("Pragma: no-cache");
    // The port is written unless it is the scheme's own, as the transport writes it.
    if (!cache::HasField(Run->Request, "Host")) {
        std::string Line = "Host: " + Host;
        if (FPort != (FSSL ? 443 : 80)) Line.append(1, ':').append(std::to_string(FPort));
        Run->Request.push_back(std::move(Line));
    }
    // With Decompress the transport offers the codings, and the body the program gets is decoded:
    // such a response is another variant than the one a program that takes the bytes as sent gets.
    if (FDecompress && !cache::HasField(Run->Request, "Accept-Encoding")) {
        Run->Decoded = true;
        Run->Request.push_back("Accept-Encoding: gzip, deflate, br, zstd");
    }
    // Fields the transport adds from what only it holds (the cookie store, a challenge's answer):
    // before the send the cache knows their values only when the transport cannot add them.
    const auto NoCookies = [this] {
        try {
            return !HasCookie(Cookies());
        } catch (const vcl::Exception&) {
            return false;   // a store that cannot be read may hold anything
        }
    };
    const auto Knowable = [this, &Run, &NoCookies](const std::string& AName) {
        if (cache::HasField(Run->Request, AName)) {
            // The program's own Cookie line still goes out with the store's cookies.
            return !common::SameTextAscii(AName, "Cookie") || FInternetFlags.Contains(ifNoCookies) || NoCookies();
        }
        if (common::SameTextAscii(AName, "Cookie")) return FInternetFlags.Contains(ifNoCookies) || NoCookies();
        if (common::SameTextAscii(AName, "Authorization")) return FUserName.empty() || FInternetFlags.Contains(ifNoAuth);
        if (common::SameTextAscii(AName, "Proxy-Authorization"))
            return FProxyUserName.empty() || FInternetFlags.Contains(ifNoAuth);
        return true;
    };
    Run->RequestTime = Now();
    if (Run->Url.empty() || OwnConditional(Run->Request)) return false;
    if (Unsafe(Run->Method)) {
        Run->Invalidates = true;
        FCache = std::move(Run);
        return false;
    }
    // HEAD is stored like GET, under its own key, with no body.
    if (Run->Method != "GET" && Run->Method != "HEAD") return false;
    Run->MayStore = !FInternetFlags.Contains(ifDontCache) && !FInternetFlags.Contains(ifNoCacheWrite);

    // ifReload never answers from the store; with ifCacheIfNetFail it is still looked up, to stand
    // in when the server cannot be reached.
    const bool Reload = FInternetFlags.Contains(ifReload);
    const bool NetFail = FInternetFlags.Contains(ifCacheIfNetFail);
    const std::string Key = Run->Method + " " + Run->Url;
    if (!Reload || NetFail) {
        for (cache::TEntry& Entry : Store.Find(Key)) {
            if (Entry.Vary == "*") continue;
            // A field the lookup cannot tell matches any stored value, and the server is asked.
            bool Unsure = false;
            const auto Field = [&](const std::string& AName) {
                if (Knowable(AName)) return cache::FieldValue(Run->Request, AName);
                Unsure = true;
                return cache::VariantValue(Entry.Variant, AName);
            };
            if (VariantFor(*Run, cache::VariantOf(Entry.Vary, Field)) != Entry.Variant) continue;
            if (Run->Stored) {
                // Another variant the server may name in its 304 (RFC 9111 §4.3.2): one with an
                // entity tag can be confirmed.
                if (Unsure && cache::HasField(cache::SplitLines(Entry.Headers), "ETag")) Run->Others.push_back(std::move(Entry));
                continue;
            }
            if (std::unique_ptr<cache::TBodyReader> Body = Store.OpenBody(Entry)) {   // a missing body is a miss
                Run->Body = std::move(Body);
                Run->Stored = std::move(Entry);
                Run->Unsure = Unsure;
                if (!Unsure) break;
            }
        }
    }
    if (Run->Stored && !Reload) {
        const cache::THeaderLines Lines = cache::SplitLines(Run->Stored->Headers);
        const cache::TUse Use = cache::UseOf(Lines, Run->Stored->RequestTime, Run->Stored->ResponseTime, Now(),
                                             !FInternetFlags.Contains(ifHyperLink));
        const cache::TCacheControl Asked = cache::CacheControlOf(Run->Request, true);
        const bool TooOld = Asked.MaxAge >= 0 && (Asked.MaxAge == 0 || Use.Age > Asked.MaxAge);
        const bool Validate = !Use.Fresh || Use.MustValidate || Asked.NoCache || TooOld || Run->Unsure ||
                              FInternetFlags.Contains(ifResynchronize);
        if (!Validate) {
            Store.Touch(Run->Stored->Name);
            FCache = std::move(Run);
            FFromCache = true;
            FLastError = transport::ERROR_IO_PENDING;   // as for a request handed to the transport
            SetState(TRequestState::ReadingCache);
            PostContinue();   // no event fires before Start returns
            return true;
        }
        // Without a validator the stored response cannot be confirmed: the request goes out plain.
        // For a variant the lookup could not tell, only an entity tag confirms that the server
        // would send this very response for the request as it went out: a date would not.
        Run->Validating = Use.HasValidator && (!Run->Unsure || cache::HasField(Lines, "ETag"));
    }
    FCache = std::move(Run);
    return false;
}

std::string TOstrelCore::CacheRequestFields() const {
    if (!FCache || !FCache->Validating || !FCache->Stored) return {};
    if (FCache->Others.empty()) return cache::ConditionalFields(cache::SplitLines(FCache->Stored->Headers));
    // Several variants may answer: the server names the one it would send by its entity tag.
    std::string Tags;
    const auto Add = [&Tags](const cache::TEntry& AEntry) {
        const std::string Tag = cache::FieldValue(cache::SplitLines(AEntry.Headers), "ETag");
        if (!Tag.empty() && !common::HasLineBreakOrNul(Tag)) Tags += (Tags.empty() ? "" : ", ") + Tag;
    };
    Add(*FCache->Stored);
    for (const cache::TEntry& Other : FCache->Others) Add(Other);
    return Tags.empty() ? std::string() : "If-None-Match: " + Tags + "\r\n";
}

bool TOstrelCore::CacheOnHeaders(uint64_t ASerial) {
    if (!FCache) return false;
    TCacheRun& Run = *FCache;
    cache::TStore& Store = cache::TStore::Instance();
    cache::THeaderLines Response = LinesOf(*FResponseHeaders);
    const uint32_t Status = FStatusCode;
    const int64_t ResponseTime = Now();

    if (Run.Invalidates) {
        // RFC 9111 §4.4: a non-error response to an unsafe method; only targets on the same host.
        if (Status < 200 || Status >= 400) return false;
        std::vector<std::string> Targets{Run.Url};
        for (const char* Name : {"Location", "Content-Location"})
            if (std::string Target = cache::SameHostTarget(Run.Url, cache::FieldValue(Response, Name)); !Target.empty())
                Targets.push_back(Target);
        for (const std::string& Target : Targets) {
            Store.Invalidate("GET " + Target);
            Store.Invalidate("HEAD " + Target);
        }
        return false;
    }

    // A 304 from where a redirect led confirms nothing this cache stored for the key.
    if (Status == 304 && Run.Validating && Run.Stored && !FRedirected) {
        // The stored response is confirmed: its fields are freshened, its body is what the program
        // reads, and it comes as the stored status (RFC 9111 §4.3.4).
        // A 304 that names another representation freshens nothing: the stored response answers as
        // it was, still as old as it was.
        if (!cache::Identifies(Response, cache::SplitLines(Run.Stored->Headers))) {
            // The server named another of the variants it was asked about.
            for (cache::TEntry& Other : Run.Others) {
                if (!cache::Identifies(Response, cache::SplitLines(Other.Headers))) continue;
                if (std::unique_ptr<cache::TBodyReader> Body = Store.OpenBody(Other)) {
                    Run.Body = std::move(Body);
                    Run.Stored = std::move(Other);
                }
                break;
            }
        }
        cache::TEntry& Stored = *Run.Stored;
        const cache::THeaderLines StoredLines = cache::SplitLines(Stored.Headers);
        if (cache::Identifies(Response, StoredLines)) {
            // A 304 without Date is dated as it arrives (RFC 9110 §6.6.1); else the stored Date, as
            // old as the first response, would make the confirmed response stale again at once.
            if (!cache::HasField(Response, "Date")) Response.push_back("Date: " + cache::FormatHttpDate(ResponseTime));
            Stored.Headers = cache::JoinLines(cache::Freshened(StoredLines, cache::WithoutHopFields(Response)));
            Stored.RequestTime = Run.RequestTime;
            Stored.ResponseTime = ResponseTime;
            if (Run.MayStore && !cache::CacheControlOf(Response, false).NoStore) Store.Freshen(Stored);
        }
        // What was posted for the 304 is news of this run, told before the stored body.
        if (CatchUp(ASerial) == TOutcome::Abandon) return true;
        CloseHandles();
        FFromCache = true;
        SetState(TRequestState::ReadingCache);
        CacheTurn(ASerial);
        return true;
    }

    // Decided now, stored once the body has come whole. A response reached through a redirect
    // answers another URL than the key's.
    Run.Storing = Run.MayStore && !FRedirected && cache::Storable(Run.Method, Run.Request, Response);
    if (Run.Storing) {
        cache::TEntry& Entry = Run.Pending;
        Entry.Key = Run.Method + " " + Run.Url;
        Entry.Vary = cache::VaryNames(Response);
        // The variant is what the request carried as it went out, the transport's own fields
        // included; a request whose head is not known is not stored under a Vary.
        const cache::THeaderLines Sent = cache::SplitLines(FSentHeaders);
        if (!Entry.Vary.empty() && Sent.empty()) Run.Storing = false;
        Entry.Variant = VariantFor(
            Run, cache::VariantOf(Entry.Vary, [&Sent](const std::string& AName) { return cache::FieldValue(Sent, AName); }));
        Entry.Name = cache::TStore::NewName(Entry.Key, Entry.Variant);
        Entry.Headers = cache::JoinLines(cache::WithoutHopFields(Response));
        Entry.RequestTime = Run.RequestTime;
        Entry.ResponseTime = ResponseTime;
        // One response may fill at most a quarter of the cache, so that one large body does not
        // evict everything else; one announced larger is not even kept while it comes.
        const uint64_t Max = Store.MaxBytes() / 4;
        Run.Limit = Max > Entry.Headers.size() ? Max - Entry.Headers.size() : 0;
        uint64_t Announced = 0;
        if (PlainCount(cache::FieldValue(Response, "Content-Length"), Announced) && Announced > Run.Limit)
            Run.Storing = false;
    }
    return false;
}

void TOstrelCore::CacheOnChunk(const char* AData, uint32_t ACount) {
    if (!FCache || !FCache->Storing) return;
    if (FCache->Arrived.size() + ACount > FCache->Limit) {
        FCache->Storing = false;
        std::string().swap(FCache->Arrived);
        return;
    }
    FCache->Arrived.append(AData, ACount);
}

bool TOstrelCore::CacheOnNetFail(uint32_t AError, uint64_t ASerial) {
    if (!FCache || !FCache->Stored || !FInternetFlags.Contains(ifCacheIfNetFail) || !Unreachable(AError)) return false;
    if (FCache->Unsure) return false;   // a variant only the server could have confirmed
    const cache::TEntry& Stored = *FCache->Stored;
    const cache::TUse Use = cache::UseOf(cache::SplitLines(Stored.Headers), Stored.RequestTime, Stored.ResponseTime,
                                         Now(), !FInternetFlags.Contains(ifHyperLink));
    // must-revalidate: never served stale; no-cache: never served without the server's word
    // (RFC 9111 §4.2.4).
    if ((!Use.Fresh && Use.MustRevalidate) || Use.MustValidate) return false;
    if (CatchUp(ASerial) == TOutcome::Abandon) return true;
    CloseHandles();
    FAsyncError = 0;
    FFromCache = true;
    SetState(TRequestState::ReadingCache);
    CacheTurn(ASerial);
    return true;
}

void TOstrelCore::CacheOnBodyEnd() {
    if (!FCache || !FCache->Storing) return;
    FCache->Storing = false;
    // Only a body that ended as the transport ended it, whole: never a failed, stopped or cut one.
    if (!FBodyEnded || FStopRequested || !FRequest || FAsyncError != 0 || FLastError != 0) return;
    const uint64_t Size = FCache->Arrived.size();
    if (Size != FTotalRead) return;
    cache::TEntry& Entry = FCache->Pending;
    const cache::THeaderLines Lines = cache::SplitLines(Entry.Headers);
    const std::string Length = cache::FieldValue(Lines, "Content-Length");
    if (FCache->Method != "HEAD" && !Length.empty() && !cache::HasField(Lines, "Content-Encoding") &&
        Length != std::to_string(Size))
        return;
    Entry.BodySize = Size;
    Entry.Body = std::make_shared<const std::string>(std::move(FCache->Arrived));
    cache::TStore::Instance().Commit(std::move(Entry));
}

void TOstrelCore::CacheTurn(uint64_t ASerial) {
    TCacheRun* Run = FCache.get();
    if (!Run || !Run->Body || !Run->Stored) {
        Finish(ASerial, TRequestState::Idle);
        return;
    }
    if (!Run->Serving) {
        // The stored response's fields and status, with its age now, before its first chunk.
        Run->Serving = true;
        const cache::THeaderLines Lines = cache::SplitLines(Run->Stored->Headers);
        const int64_t Age = cache::CurrentAge(Lines, Run->Stored->RequestTime, Run->Stored->ResponseTime, Now());
        FResponseHeaders->Clear();
        for (const std::string& Line : cache::WithAge(Lines, Age)) FResponseHeaders->Add(Line);
        FStatusCode = cache::StatusOf(Lines);
        FLastError = 0;
        FResponseStream->Clear();
        FChunkBytes = ChunkBytes;
        FChunk.reset(new char[FChunkBytes]);
    }
    const auto Deadline = std::chrono::steady_clock::now() + TurnTime;
    uint64_t Turned = 0;
    for (;;) {
        if (FStopRequested) break;
        const int64_t Got = Run->Body->Read(FChunk.get(), FChunkBytes);
        if (Got < 0) {
            // The file went bad under us: the body ends short, as a failed network read ends it.
            if (Guarded(ASerial, [&] { return ReportError(transport::ERROR_INTERNET_INTERNAL_ERROR); }) ==
                TOutcome::Abandon)
                return;
            break;
        }
        if (Got == 0) break;
        const TOutcome Stored = Guarded(ASerial, [&] { return StoreChunk(static_cast<uint32_t>(Got), ASerial); });
        if (Stored == TOutcome::Abandon) return;
        if (Stored == TOutcome::Failed) break;
        Turned += static_cast<uint64_t>(Got);
        if (Turned >= TurnBytes || std::chrono::steady_clock::now() >= Deadline) {
            PostContinue();
            return;
        }
    }
    FStopRequested = false;
    FCache->Body.reset();
    FChunk.reset();
    Finish(ASerial, TRequestState::Idle);
    // No request handle closes after a read from the store: the free is asked for here.
    if (!Abandoned(ASerial) && FFreeOnTerminate && !FRequest && FState == TRequestState::Idle) RequestFree();
}

}  // namespace detail
}  // namespace uOstrel
