#pragma once
// JSON documents as the Manager and its peers exchange them: ordered keys, exact 64-bit integers,
// and a writer whose output matches Python's json.dumps byte for byte, because the plugins and
// older Manager generations read and compare the same files.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::support {

using Json = nlohmann::ordered_json;

enum class JsonTop { Any, Object, Array };

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every malformed UTF-8 sequence left out, byte by byte (Python's errors="ignore").
std::string drop_invalid_utf8(std::string_view bytes);

// Parses text that may begin with a UTF-8 byte-order mark. Returns nothing (and an explanation in
// *error when given) for invalid UTF-8, a parse error, or a top-level value of the wrong type.
std::optional<Json> parse_json_text(std::string_view bytes, JsonTop expect = JsonTop::Any,
                                    std::string* error = nullptr);

// The canonical text of the JSON document in the bytes (read as parse_json_text does): members
// sorted by key in code-point order, no whitespace, non-ASCII written as itself, integers of any
// size in plain decimal (beyond 64 bits from their source text, as Python reads them), other
// numbers in Python's repr. Nothing when the bytes are not one JSON value.
std::optional<std::string> canonical_json_text(std::string_view bytes);

// Reads and parses a file as parse_json_text does; a missing or unreadable file returns nothing.
std::optional<Json> read_json_file(const std::filesystem::path& path, JsonTop expect = JsonTop::Any,
                                   std::string* error = nullptr);

struct DumpOptions {
    int indent = -1;             // < 0: one line (Python's indent=None)
    bool ensure_ascii = true;    // escape everything outside ASCII as \uXXXX (surrogate pairs above U+FFFF)
    bool sort_keys = false;      // keys ordered by code point, as Python's sort_keys=True
    std::string item_separator;  // empty: Python's default (", " on one line, "," with indent)
    std::string key_separator;   // empty: ": "
};

// json.dumps(value, ...) with the given options. Floats use Python's repr (shortest round trip,
// exponent below 1e-4 and from 1e16 on, "NaN", "Infinity"). In strings each byte that is not part
// of valid UTF-8 is written as U+FFFD, so no content makes a document unwritable.
std::string dumps_python(const Json& value, const DumpOptions& options);

// json.dumps(value, indent=2, ensure_ascii=True): the on-disk form of config.json, state.json and sidecars.
std::string dumps_pretty(const Json& value);

// Python's repr() of a float, e.g. 0.1 -> "0.1", 1.0 -> "1.0", 1e16 -> "1e+16".
std::string python_float_repr(double value);

}  // namespace orvenmark::support
