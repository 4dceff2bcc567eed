// Text helpers shared by every module: the Unicode White_Space trim and blank
// test, lossy UTF-8 decoding of bytes that came from outside, and the form in
// which a message shows a URL that may hold a password.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendlow {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing White_Space characters. Invalid UTF-8 is never
// treated as white space, so the text is cut only at character boundaries.
std::string_view trim(std::string_view text);

// True when nothing is left after trimming.
bool is_blank(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the bytes that continue a UTF-8 sequence (10xxxxxx), which never
// start a character.
inline bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The value of a hexadecimal digit, or -1 for any other character.
int hex_digit(char c);

// Decodes one UTF-8 character at `pos`. Returns its length in bytes (0 at the
// end of the text) and stores the code point; an invalid sequence yields
// U+FFFD and the length of the maximal invalid prefix (at least 1).
size_t decode_utf8(std::string_view bytes, size_t pos, char32_t& out);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// Where the password of `url`'s user-info stands, as written: its first byte
// and its length (0 for "user:@host"), by the rule of `redact_url`; none
// when the URL has no user-info or its user-info has no ":".
struct TextSpan {
    size_t begin = 0;
    size_t size = 0;
};
std::optional<TextSpan> url_password(std::string_view url);

// `url` as a message shows it: the password of its user-info, as written
// (percent-encoded or not), replaced by "***", everything else unchanged
// ("http://user:***@proxy.example:8080/v1"). The user-info runs from after
// the first "://" (from the start when there is none) to the last "@" before
// the first "/", "?" or "#" that follows; when there is no "@" before that,
// to the last "@" of the text, so that a value that is no URL because its
// password holds one of those characters is masked as well. The password is
// what follows the first ":" of the user-info. A value without user-info, or
// whose user-info has no ":", is returned as it is.
std::string redact_url(std::string_view url);

}  // namespace wendlow
