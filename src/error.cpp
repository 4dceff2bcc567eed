/*
 * Builds and renders error chains: context puts a message in front so the outermost stays first,
 * and report shows a single cause indented or several causes numbered from 0.
 */
#include "error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace wendlow {

Error Error::msg(std::string text) { return Error(std::move(text)); }

Error Error::from_errno(int errnum) { return Error(std::strerror(errnum)); }

Error Error::context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
}

// Copies first so this error is left unchanged, then uses the rvalue overload.
Error Error::context(std::string text) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(text));
}

namespace {

// Splits on line feeds; a text always has at least one line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace

std::string Error::report() const {
    // The constructor always pushes one message, so front() is never taken on an empty chain.
    std::string out = "Error: " + chain_.front() + "\n";
    if (chain_.size() == 1) return out;
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
        for (auto line : lines_of(chain_[1])) {
            out += "    ";
            out += line;
            out += '\n';
        }
        return out;
    }
    // Example: three messages give causes numbered 0 and 1, right-aligned in five columns; "{:>5}:
    // " is seven characters wide, so the seven-space indent lines up further lines under the
    // cause's text.
    for (size_t i = 1; i < chain_.size(); ++i) {
        auto lines = lines_of(chain_[i]);
        out += fmt::format("{:>5}: {}\n", i - 1, lines[0]);
        for (size_t j = 1; j < lines.size(); ++j) {
            out += "       ";
            out += lines[j];
            out += '\n';
        }
    }
    return out;
}

}  // namespace wendlow
