// Error reporting: LastError, the result test and the transport's message texts.
#include "transport/seam.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "uOstrel/core.h"

namespace uOstrel::detail {

void TOstrelCore::SetLastError(uint32_t AValue) { (void)ReportError(AValue); }

TOutcome TOstrelCore::ReportError(uint32_t AValue, std::string ADetail) {
    FLastError = AValue;
    FFailureDetail = std::move(ADetail);
    FFailureDetailCode = AValue;
    if (AValue == 0 || AValue == transport::ERROR_IO_PENDING) return TOutcome::Go;
    return Fire(FOnError);
}

TOutcome TOstrelCore::Checked(intptr_t ASuccess) {
    FLastError = 0;
    if (ASuccess != 0) return TOutcome::Go;
    // Nothing may run between the failed call and this read: the code belongs to this thread.
    const uint32_t Code = platform::GetLastError();
    // The response information belongs to the failed call: take it before a handler runs.
    if (Code == transport::ERROR_INTERNET_EXTENDED_ERROR) FExtendedErrorText = FormatMessage(Code);
    if (ReportError(Code) == TOutcome::Abandon) return TOutcome::Abandon;
    const uint32_t After = FLastError;   // an OnError handler may have changed it
    return After == 0 || After == transport::ERROR_IO_PENDING ? TOutcome::Go : TOutcome::Failed;
}

TOutcome TOstrelCore::INetCheck(intptr_t ASuccess) {
    const TOutcome Outcome = Checked(ASuccess);
    if (Outcome == TOutcome::Failed) throw vcl::Exception(FailureText());
    return Outcome;
}

std::string TOstrelCore::FailureText() const {
    if (FLastError == transport::ERROR_INTERNET_EXTENDED_ERROR && !FExtendedErrorText.empty()) return FExtendedErrorText;
    std::string Text = FormatMessage(FLastError);
    // What the transport knew of an asynchronous failure (out of descriptors, say) comes after the
    // code's own text, as long as LastError still names that failure.
    if (!FFailureDetail.empty() && FFailureDetailCode == FLastError) {
        size_t End = Text.size();
        while (End > 0 && (Text[End - 1] == '\r' || Text[End - 1] == '\n')) --End;
        Text.insert(End, " (" + FFailureDetail + ")");
    }
    return Text;
}

void TOstrelCore::RaiseIfAsked() {
    if (FRaiseExceptions) throw;
}

std::string TOstrelCore::FormatMessage(uint32_t ACode) const {
    std::vector<char> Buffer(257, '\0');   // one zero more than the size given: always terminated
    transport::Api().FormatMessageA(transport::FORMAT_MESSAGE_FROM_HMODULE, platform::GetModuleHandleA("wininet.dll"),
                                    ACode, 0, Buffer.data(), 256, nullptr);
    std::string Text(Buffer.data());
    if (ACode != transport::ERROR_INTERNET_EXTENDED_ERROR) return Text;

    transport::DWORD ResponseError = 0;
    std::vector<char> Response(4097, '\0');
    transport::DWORD Length = 4097;
    std::string ResponseText;
    if (transport::Api().InternetGetLastResponseInfoA(&ResponseError, Response.data(), &Length)) {
        ResponseText.assign(Response.data(), std::min<transport::DWORD>(Length, 4096));
    } else {
        // No information, or more than the buffer holds: the number is the query's own error,
        // and the text is what the buffer got, cut to its size.
        ResponseError = platform::GetLastError();
        ResponseText.assign(Response.data(), strnlen(Response.data(), 4096));
    }
    char Number[16];
    std::snprintf(Number, sizeof Number, "%d", static_cast<int32_t>(ResponseError));
    return Text + "\r\nExtended error:" + Number + " - " + ResponseText + "\r\n";
}

}  // namespace uOstrel::detail
