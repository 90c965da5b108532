#pragma once
/// The framework's exception class.

#include <exception>
#include <string>

#include <ostrel/export.h>

namespace vcl {

/// The framework's plain exception: a message text. Derive from it for exceptions of one's own.
/// Thread safety: an instance is immutable once thrown.
class OSTREL_API Exception : public std::exception {
public:
    /// An exception with the message AMessage.
    explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
    ///@{
    /// The message.
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }
    ///@}

private:
    std::string FMessage;
};

}  // namespace vcl
