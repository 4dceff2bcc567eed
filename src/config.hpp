// The settings record, its defaults, the rule that finds config.toml, and the
// exact text that load and save read and write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace wendlow::config {

inline constexpr const char* DEFAULT_AI_BASE_URL = "https://api.deepseek.com/v1";
inline constexpr const char* DEFAULT_AI_MODEL = "deepseek-chat";
inline constexpr const char* DEFAULT_LIBRE_URL = "https://translate.fedilab.app";

// The largest config.toml that is read or written: 32 KiB. A bigger file
// fails the load with the reading error, and no more than one byte past this
// is ever read; a record whose text is bigger is not saved. The
// bound also bounds the time toml++ takes: it searches lists of the tables
// made so far for each key part, so its worst files take time that grows
// with the square of their size (bench/config_load_bench.cpp).
inline constexpr size_t CONFIG_SIZE_LIMIT = 32 * 1024;

// The deepest nesting of keys and arrays that the TOML reader is given
// (toml++ parses recursively; the JSON readers stop at the same depth).
inline constexpr size_t TOML_DEPTH_LIMIT = 128;

struct Config {
    std::string provider = "mymemory";
    std::string source_lang = "auto";
    std::string target_lang = "zh-CN";
    std::string ocr_langs = "eng";
    std::string ai_base_url = DEFAULT_AI_BASE_URL;
    std::string ai_model = DEFAULT_AI_MODEL;
    std::string ai_key;
    std::string libre_url = DEFAULT_LIBRE_URL;
    std::string libre_key;
    std::string proxy_url;
    float font_size = 16.0f;

    // The record with every default.
    static Config defaults() { return Config{}; }

    // Reads config.toml, or writes the defaults to a new file when it is absent.
    static Result<Config> load();

    // Writes the whole record to config.toml, replacing the file atomically
    // (through symbolic links, which stay; a link loop fails with ELOOP).
    // A text that load would refuse is not written: the file is left as it
    // was and the error is the one load would give, without its context
    // ("larger than the limit of 32 KiB (32768 bytes)").
    Status save() const;

    // The eleven-line TOML text of the record.
    std::string serialize() const;

    bool operator==(const Config&) const = default;
};

// The program's configuration folder: $XDG_CONFIG_HOME/wendlow when that is an
// absolute path, else $HOME/.config/wendlow. Fails with "no home dir".
Result<std::filesystem::path> config_dir();

// config_dir() joined with config.toml.
Result<std::filesystem::path> config_path();

// Reads a TOML document into a record; absent keys keep their defaults, keys
// outside the eleven are ignored. The error text is the five-line
// "TOML parse error at line …" form when the error has a position.
Result<Config> parse_config(std::string_view text);

// The nesting depth of a TOML document as the TOML reader builds it, counted
// by a scanner that knows TOML's strings and comments (brackets, braces and
// dots inside them do not count). A level is each part of a key, the parts of
// a table header counting for every key below it, and each array; an array of
// tables is two levels, the array and its last table, so a header adds one
// level for its new table and two for each part that names an array of
// tables an earlier header made. An inline table adds no level of its own,
// its keys do. So `a.b.c = 1`, `[a.b.c]` and `a = [[1]]` are 3 levels deep,
// `a = {b = 1}` and `[[a]]` 2, `[[a]]` then `[[a.b]]` 4. Scanning stops at
// the first place deeper than `stop_above` and returns that depth; `offset`,
// when given, receives the byte offset of the token that went past it. The
// scanner is lenient: what is not TOML is left for the TOML reader to refuse.
size_t toml_depth(std::string_view text, size_t stop_above = TOML_DEPTH_LIMIT, size_t* offset = nullptr);

// One text value in the first TOML string form its content allows.
std::string toml_string(std::string_view value);

// A 32-bit float as TOML: shortest round-trip decimal, never an exponent.
std::string toml_float(float value);

// A path for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace wendlow::config
