/*
 * Tests split_into_chunks and translate_chunked. split_into_chunks cuts text into pieces that end
 * after each sentence-end character, packs whole pieces greedily into chunks of at most the byte
 * limit, and cuts longer pieces between characters. Fixed cases give exact chunk sizes. Seeded
 * random texts check that chunks rejoin to the input, stay whole UTF-8 and exceed the limit only
 * as one character, and that the fast scan matches reference_split. translate_chunked sends each
 * chunk through a ChunkRequest, which a Recorder stands in for, and joins the results.
 */
#include "translate/chunking.hpp"

#include <gtest/gtest.h>

// GCC 12 warns wrongly on "literal" + std::string (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <random>
#include <string>
#include <vector>

#include "text.hpp"

namespace wendlow::translate {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
}

// Concatenates with nothing between, so join(chunks) == text proves no byte was lost, added or
// reordered.
std::string join(const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
}

TEST(SplitIntoChunks, Table) {
    const std::string sentence400 = repeat("a", 399) + ".";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::vector<std::size_t> expected;
    };
    // Worked sizes: 600 ideographs of 3 bytes under 480 make 160 per chunk, giving 480×3 + 360.
    // Five 400-byte sentences under 1500 fit three (1200) before a fourth would make 1600. In
    // "short, long, short" the 1002-byte piece " xxx….", which starts with the blank, closes "Hi."
    // and is cut into 480, 480 and 42. Its 42-byte tail stays alone even though " Bye." would fit
    // beside it.
    const Case cases[] = {
        {"fits", "One. Two! Three?", 480, {16}},
        {"exactly the limit", repeat("b", 480), 480, {480}},
        {"ascii without sentence end", repeat("a", 3200), GOOGLE_CHUNK_BYTES, {1500, 1500, 200}},
        {"600 ideographs", repeat("中", 600), MYMEMORY_CHUNK_BYTES, {480, 480, 480, 360}},
        {"400-byte sentences under 1500", repeat(sentence400, 5), 1500, {1200, 800}},
        {"400-byte sentences under 480", repeat(sentence400, 3), 480, {400, 400, 400}},
        {"short, long, short", "Hi. " + repeat("x", 1000) + ". Bye.", 480, {3, 480, 480, 42, 5}},
        {"ideograph never split", "a" + repeat("中", 3), 5, {4, 3, 3}},
        {"character above the limit alone", "ab😀cd", 2, {2, 4, 2}},
    };
    // Besides the sizes, every case must rejoin to its input exactly.
    for (const auto& c : cases) {
        const auto chunks = split_into_chunks(c.text, c.limit);
        EXPECT_EQ(sizes(chunks), c.expected) << c.name;
        EXPECT_EQ(join(chunks), c.text) << c.name;
    }
}

TEST(SplitIntoChunks, OnlySentenceEndsClosePieces) {
    // With the limit one byte above "xxE", a sentence end E makes the pieces
    // "xxE" and "yy" (which do not fit together); any other character leaves
    // one long piece that is cut after "xxEy".
    const char* ends[] = {"\n", "!", ".", ";", "?", "\uFF01", "\uFF1B", "\uFF1F", "\u3002", "\u2026"};
    const char* others[] = {",", ":", "\r", "\uFF0C", "\uFF0E", " ", "\u3000"};
    for (const char* e : ends) {
        std::string head = "xx";
        head += e;
        EXPECT_EQ(split_into_chunks(head + "yy", head.size() + 1), (std::vector<std::string>{head, "yy"}))
            << "end " << e;
    }
    for (const char* o : others) {
        std::string head = "xx";
        head += o;
        // "xxOyy" is one piece of head.size()+2 bytes, over the limit, so it is cut by characters:
        // "xxOy" fills the limit exactly and "y" is left.
        EXPECT_EQ(split_into_chunks(head + "yy", head.size() + 1),
                  (std::vector<std::string>{head + "y", "y"}))
            << "not an end " << o;
    }
}

TEST(SplitIntoChunks, WhiteSpaceStaysInPlace) {
    // The blank after a full stop begins the next piece; each line feed closes
    // a piece of its own.
    EXPECT_EQ(split_into_chunks("Ab. Cd.\n\nEf", 4), (std::vector<std::string>{"Ab.", " Cd.", "\n\nEf"}));
    // The pieces are "Ab.", three single line feeds and "Ef"; the three feeds fill the limit of 3
    // together, and adding "Ef" would make 5.
    EXPECT_EQ(split_into_chunks("Ab.\n\n\nEf", 3), (std::vector<std::string>{"Ab.", "\n\n\n", "Ef"}));
    // With no sentence end the whole text is one piece, and blanks at both ends stay in it.
    EXPECT_EQ(split_into_chunks("  x  ", 480), (std::vector<std::string>{"  x  "}));
}

// A fixed seed makes every failure repeat. Limits of 1 to 60 bytes are small enough that the
// 4-byte emoji and 3-byte characters often exceed them.
TEST(SplitIntoChunks, JoinsBackAndRespectsLimitOnRandomText) {
    std::mt19937 rng(12345);
    const char32_t alphabet[] = {U'a',  U'Z', U' ',  U'\n', U'.', U'!',  U'?',      U';', U',',
                                 U'\r', U'é', U'中', U'。', U'…', U'！', U'\u3000', U'😀', U'\u00A0'};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<std::size_t> length(1, 400);
    std::uniform_int_distribution<std::size_t> limit_dist(1, 60);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const std::size_t n = length(rng);
        for (std::size_t i = 0; i < n; ++i) append_utf8(text, alphabet[pick(rng)]);
        const std::size_t limit = limit_dist(rng);
        const auto chunks = split_into_chunks(text, limit);
        ASSERT_EQ(join(chunks), text) << "round " << round;
        for (const auto& c : chunks) {
            ASSERT_FALSE(c.empty());
            ASSERT_TRUE(is_valid_utf8(c)) << "a character was split";
            // decode_utf8 returns the number of bytes it consumed, so an oversized chunk must be
            // exactly one encoded character.
            if (c.size() > limit) {
                char32_t cp;
                ASSERT_EQ(decode_utf8(c, 0, cp), c.size()) << "only a single character may exceed the limit";
            }
        }
    }
}

// The cut as first described, character by character with the shared decoder:
// a slow reference for the fast scan.
std::vector<std::string> reference_split(std::string_view text, std::size_t limit) {
    // First pass: each character is appended to the current piece, and a sentence end closes it.
    const std::u32string ends = U"\n!.;?\uFF01\uFF1B\uFF1F\u3002\u2026";
    std::vector<std::string> pieces;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = decode_utf8(text, i, c);
        cur.append(text.substr(i, len));
        i += len;
        if (ends.find(c) != std::u32string::npos) pieces.push_back(std::move(cur)), cur.clear();
    }
    if (!cur.empty()) pieces.push_back(cur);
    std::vector<std::string> chunks;
    std::string chunk;
    // Second pass: a piece too long for the limit first flushes the open chunk, then is cut
    // between characters. Its last part is pushed on its own, so later pieces never join it.
    for (const std::string& piece : pieces) {
        if (piece.size() > limit) {
            if (!chunk.empty()) chunks.push_back(chunk), chunk.clear();
            std::string part;
            for (std::size_t i = 0; i < piece.size();) {
                char32_t c;
                const std::size_t len = decode_utf8(piece, i, c);
                if (!part.empty() && part.size() + len > limit) chunks.push_back(part), part.clear();
                part.append(piece, i, len);
                i += len;
            }
            chunks.push_back(part);
        } else if (chunk.size() + piece.size() > limit) {
            // A piece that does not fit closes the open chunk and starts the next one.
            if (!chunk.empty()) chunks.push_back(chunk);
            chunk = piece;
        } else {
            chunk += piece;
        }
    }
    if (!chunk.empty()) chunks.push_back(chunk);
    return chunks;
}

// The alphabet mixes sentence ends with punctuation that is not one, so the fast scan must tell
// them apart exactly as the character walk does.
TEST(SplitIntoChunks, MatchesTheCharacterWalkOnRandomText) {
    std::mt19937 rng(777);
    const char32_t alphabet[] = {U'a',  U'.',  U'\n', U' ',      U'中',     U'。',     U'…', U'！',
                                 U'；', U'？', U'，', U'\u2025', U'\u3001', U'\uFF1A', U'😀', U'é'};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const std::size_t n = 1 + rng() % 300;
        for (std::size_t i = 0; i < n; ++i) append_utf8(text, alphabet[pick(rng)]);
        const std::size_t limit = 1 + rng() % 40;
        ASSERT_EQ(split_into_chunks(text, limit), reference_split(text, limit)) << "round " << round;
    }
}

TEST(SplitIntoChunks, InvalidBytesKeepTheInvariants) {
    std::mt19937 rng(99);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const std::size_t n = 1 + rng() % 400;
        // About two bytes in three are stray continuation bytes 0x80–0xBF, and the rest are any
        // byte. Chunks may never be empty and never exceed the larger of the limit and 4 bytes.
        for (std::size_t i = 0; i < n; ++i)
            text += static_cast<char>(rng() % 3 ? 0x80 | (rng() % 64) : rng());
        const std::size_t limit = 1 + rng() % 30;
        const auto chunks = split_into_chunks(text, limit);
        ASSERT_EQ(join(chunks), text);
        for (const auto& c : chunks) {
            ASSERT_FALSE(c.empty());
            ASSERT_LE(c.size(), std::max<std::size_t>(limit, 4));
        }
    }
    // A long run of stray continuation bytes is cut at the limit, not byte by byte.
    EXPECT_EQ(split_into_chunks(std::string(3000, '\x80'), 1500).size(), 2u);
}

// A request that records the chunks it got and answers from a function.
struct Recorder {
    // Each chunk handed to the request, in order of sending.
    std::vector<std::string> sent;
    std::function<Result<std::string>(const std::string&)> answer = [](const std::string& s) {
        return Result<std::string>("<" + s + ">");
    };
    // The lambda captures this, so the Recorder must outlive the returned request.
    ChunkRequest request() {
        return [this](const std::string& chunk) {
            sent.push_back(chunk);
            return answer(chunk);
        };
    }
};

// A text that fits in one chunk gets the translation back untouched, blanks included.
TEST(TranslateChunked, SingleChunkResultUnchanged) {
    Recorder r;
    r.answer = [](const std::string&) { return Result<std::string>("  translated \n"); };
    auto out = translate_chunked("  Hello. World.\n", 480, r.request());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "  translated \n");
    EXPECT_EQ(r.sent, (std::vector<std::string>{"  Hello. World.\n"}));
}

// "Aaa.Bbb." under 4 bytes makes two chunks. The trailing line feed of "X\n" is dropped and one
// blank joins the translations into "X Y".
TEST(TranslateChunked, JoinsWithSingleBlanks) {
    Recorder r;
    r.answer = [](const std::string& s) { return Result<std::string>(s == "Aaa." ? "X\n" : "Y"); };
    auto out = translate_chunked("Aaa.Bbb.", 4, r.request());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "X Y");
    EXPECT_EQ(r.sent, (std::vector<std::string>{"Aaa.", "Bbb."}));
}

TEST(TranslateChunked, BlankChunkCopiedWithoutRequest) {
    // "Aa." then " \n" (does not fit) then "Bb.": the blank chunk is copied and
    // the next translation follows its line feed without a blank.
    Recorder r;
    r.answer = [](const std::string& s) { return Result<std::string>(s == "Aa." ? "X" : "Y"); };
    auto out = translate_chunked("Aa. \nBb.", 3, r.request());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "X  \nY");
    EXPECT_EQ(r.sent, (std::vector<std::string>{"Aa.", "Bb."}));
}

// The blank is still inserted after an empty first translation, and the trailing U+3000 of the
// second is trimmed, giving " Y".
TEST(TranslateChunked, EmptyFirstTranslationLeavesLeadingBlank) {
    Recorder r;
    r.answer = [](const std::string& s) { return Result<std::string>(s == "Aa." ? "" : "Y \u3000"); };
    auto out = translate_chunked("Aa.Bb.", 3, r.request());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, " Y");
}

// The failing chunk's error chain comes back unchanged, and "Cc." is never sent.
TEST(TranslateChunked, FirstFailureStopsTheLoop) {
    Recorder r;
    r.answer = [](const std::string& s) -> Result<std::string> {
        if (s == "Bb.") return fail(Error::msg("inner").context("outer"));
        return "ok";
    };
    auto out = translate_chunked("Aa.Bb.Cc.", 3, r.request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(r.sent, (std::vector<std::string>{"Aa.", "Bb."}));
}

// The blank before "Bbb." travels with its chunk, and the angle-bracket answers are joined by one
// more blank.
TEST(TranslateChunked, ChunksSentWithTheirWhiteSpace) {
    Recorder r;
    auto out = translate_chunked("Aaa. Bbb.", 5, r.request());
    ASSERT_TRUE(out);
    EXPECT_EQ(r.sent, (std::vector<std::string>{"Aaa.", " Bbb."}));
    EXPECT_EQ(*out, "<Aaa.> < Bbb.>");
}

}  // namespace
}  // namespace wendlow::translate
