// The error value every module returns: a chain of messages, outermost first,
// plus Result<T> and the TRY helpers that pass failures upward.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendlow {

class Error {
public:
    // An error with one message and no causes.
    static Error msg(std::string text);
    // The system's text for an errno value (strerror), as one message.
    static Error from_errno(int errnum);

    // Wraps this error: `text` becomes the new outermost message.
    Error context(std::string text) &&;
    Error context(std::string text) const&;

    // The outermost message alone.
    const std::string& display() const { return chain_.front(); }
    // "Error: …", then "Caused by:" and the causes, ending with a newline.
    std::string report() const;
    // Every message, outermost first; never empty.
    const std::vector<std::string>& chain() const { return chain_; }

private:
    explicit Error(std::string text) { chain_.push_back(std::move(text)); }
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error::msg(std::move(text))); }

// Adds a context message to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string text) {
    if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(text)));
    return r;
}

}  // namespace wendlow

#define WENDLOW_CAT2(a, b) a##b
#define WENDLOW_CAT(a, b) WENDLOW_CAT2(a, b)

// TRY(decl, expr): evaluates a Result; on failure returns its error from the
// enclosing function, else declares `decl` from the value.
#define TRY(decl, expr)                                                            \
    auto WENDLOW_CAT(try_result_, __LINE__) = (expr);                              \
    if (!WENDLOW_CAT(try_result_, __LINE__))                                       \
        return std::unexpected(std::move(WENDLOW_CAT(try_result_, __LINE__).error())); \
    decl = std::move(*WENDLOW_CAT(try_result_, __LINE__))

// TRY_STATUS(expr): evaluates a Result<void>; on failure returns its error.
#define TRY_STATUS(expr)                                                           \
    do {                                                                           \
        auto try_status_ = (expr);                                                 \
        if (!try_status_) return std::unexpected(std::move(try_status_.error()));  \
    } while (0)
