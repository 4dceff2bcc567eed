// The settings record, its defaults, the rule that finds config.toml, and the
// exact text that load and save read and write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace wendlow::config {

inline constexpr const char* DEFAULT_AI_BASE_URL = "https://api.deepseek.com/v1";
inline constexpr const char* DEFAULT_AI_MODEL = "deepseek-chat";
inline constexpr const char* DEFAULT_LIBRE_URL = "https://translate.fedilab.app";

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

    // Writes the whole record to config.toml, replacing the file atomically.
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

// One text value in the first TOML string form its content allows.
std::string toml_string(std::string_view value);

// A 32-bit float as TOML: shortest round-trip decimal, never an exponent.
std::string toml_float(float value);

// A path for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace wendlow::config
