#include "support/json_io.h"

#include "support/atomic_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace orvenmark::support {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Decodes one UTF-8 sequence starting at bytes[i]; returns its length, or 0 when the sequence is
// malformed (overlong, surrogate, above U+10FFFF, truncated or a stray continuation byte).
std::size_t decode_utf8(std::string_view bytes, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    std::size_t len;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;  // continuation byte, C0/C1 (always overlong) or F5..FF
    }
    if (bytes.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Deeper documents are refused: the writer recurses once per level, and Python's reader gives up
// near this depth as well, so no peer writes such a file.
constexpr int kMaxDepth = 1000;

bool nested_too_deeply(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

const char* type_name(const Json& v) {
    return v.is_object() ? "an object" : v.is_array() ? "an array" : "a scalar";
}

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            // A text from outside (a file name that is not UTF-8) must not make the whole document
            // unwritable: each malformed byte becomes U+FFFD. Python's \udcXX escapes would not
            // read back here, a lone surrogate being refused.
            if (ensure_ascii)
                append_u_escape(out, 0xFFFD);
            else
                out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                // Python escapes controls always and, with ensure_ascii, everything outside
                // printable ASCII (DEL included).
                if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
                    if (cp >= 0x10000) {
                        const char32_t v = cp - 0x10000;
                        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
                    } else {
                        append_u_escape(out, static_cast<unsigned>(cp));
                    }
                } else {
                    out.append(s, i, len);
                }
        }
        i += len;
    }
    out += '"';
}

template <typename Int>
void append_int(std::string& out, Int v) {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

struct Writer {
    const DumpOptions& opt;
    std::string item_sep;
    std::string key_sep;
    std::string out;

    void newline(int level) {
        if (opt.indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(level), ' ');
    }

    void write(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null:
                out += "null";
                break;
            case Json::value_t::boolean:
                out += v.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                append_int(out, v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                append_int(out, v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float: {
                const double d = v.get<double>();
                if (std::isnan(d))
                    out += "NaN";
                else if (std::isinf(d))
                    out += d > 0 ? "Infinity" : "-Infinity";
                else
                    out += python_float_repr(d);
                break;
            }
            case Json::value_t::string:
                append_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
                break;
            case Json::value_t::array:
                write_array(v, level);
                break;
            case Json::value_t::object:
                write_object(v, level);
                break;
            case Json::value_t::binary:
            case Json::value_t::discarded:
                throw std::invalid_argument("value has no JSON text form");
        }
    }

    void write_array(const Json& v, int level) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += item_sep;
            first = false;
            newline(level + 1);
            write(item, level + 1);
        }
        newline(level);
        out += ']';
    }

    void write_object(const Json& v, int level) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        std::vector<Json::const_iterator> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
        if (opt.sort_keys) {
            // Byte order of UTF-8 is code-point order, which is how Python compares str keys
            // (UTF-16 order would put non-BMP keys before U+E000..U+FFFF).
            std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
                return std::string_view(a.key()).compare(b.key()) < 0;
            });
        }
        out += '{';
        bool first = true;
        for (const auto& it : items) {
            if (!first) out += item_sep;
            first = false;
            newline(level + 1);
            append_string(out, it.key(), opt.ensure_ascii);
            out += key_sep;
            write(it.value(), level + 1);
        }
        newline(level);
        out += '}';
    }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) {
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

namespace {

// The JSON text inside the bytes (a leading byte-order mark skipped), or nothing with the reason
// when Python's reader would refuse the bytes before parsing.
std::optional<std::string_view> json_body(std::string_view bytes, std::string* error) {
    const auto fail = [&](const char* why) -> std::optional<std::string_view> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    // The parser would skip a second mark silently; Python's reader refuses it.
    if (bytes.starts_with(kBom)) return fail("unexpected second byte-order mark");
    if (!is_valid_utf8(bytes)) return fail("text is not valid UTF-8");
    if (nested_too_deeply(bytes)) return fail("nested too deeply");
    return bytes;
}

// A parsed value kept as canonical text: scalars already written, containers as their children.
struct CanonicalMember;
struct CanonicalNode {
    enum Kind : unsigned char { Scalar, Array, Object } kind = Scalar;
    std::string text;
    std::vector<CanonicalNode> items;
    // Not a std::pair: a pair needs its value type complete, which a node is not here.
    std::vector<CanonicalMember> members;
};
struct CanonicalMember {
    std::string key;
    CanonicalNode value;
};

// Builds CanonicalNode trees from the parser's events. The parser hands a number that does not fit
// 64 bits over as a double together with its source text, which keeps such integers exact.
class CanonicalBuilder {
public:
    using Sax = nlohmann::json_sax<Json>;

    bool null() { return scalar("null"); }
    bool boolean(bool v) { return scalar(v ? "true" : "false"); }
    bool number_integer(Sax::number_integer_t v) { return integer(v); }
    bool number_unsigned(Sax::number_unsigned_t v) { return integer(v); }
    bool number_float(Sax::number_float_t v, const Sax::string_t& source) {
        // The parser's copy of the text carries the locale's decimal point: judge only whether it
        // is all digits (an integer literal), never read a number from it.
        const bool integer_literal = !source.empty() && std::all_of(source.begin(), source.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '-';
        });
        if (integer_literal) return scalar(source);
        if (std::isnan(v)) return scalar("NaN");
        if (std::isinf(v)) return scalar(v > 0 ? "Infinity" : "-Infinity");
        return scalar(python_float_repr(v));
    }
    bool string(Sax::string_t& v) {
        std::string out;
        append_string(out, v, false);
        return scalar(std::move(out));
    }
    bool binary(Sax::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(CanonicalNode::Object); }
    bool key(Sax::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(CanonicalNode::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    CanonicalNode& root() { return root_; }

private:
    CanonicalNode& add() {
        if (open_.empty()) return root_;
        CanonicalNode& top = *open_.back();
        if (top.kind == CanonicalNode::Array) return top.items.emplace_back();
        return top.members.emplace_back(CanonicalMember{std::move(key_), CanonicalNode{}}).value;
    }
    bool scalar(std::string text) {
        add().text = std::move(text);
        return true;
    }
    template <typename Int>
    bool integer(Int v) {
        std::string out;
        append_int(out, v);
        return scalar(std::move(out));
    }
    // Only the innermost open container grows, so the pointers to the ones around it stay valid.
    bool open(CanonicalNode::Kind kind) {
        CanonicalNode& node = add();
        node.kind = kind;
        open_.push_back(&node);
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    CanonicalNode root_;
    std::vector<CanonicalNode*> open_;
    std::string key_;
};

void write_canonical(const CanonicalNode& node, std::string& out) {
    switch (node.kind) {
        case CanonicalNode::Scalar:
            out += node.text;
            return;
        case CanonicalNode::Array: {
            out += '[';
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (i) out += ',';
                write_canonical(node.items[i], out);
            }
            out += ']';
            return;
        }
        case CanonicalNode::Object: {
            std::vector<const CanonicalMember*> members;
            members.reserve(node.members.size());
            for (const auto& m : node.members) members.push_back(&m);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->key < b->key; });
            out += '{';
            bool first = true;
            for (std::size_t i = 0; i < members.size(); ++i) {
                // A key given twice keeps its last value, as Python's reader does.
                if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
                if (!first) out += ',';
                first = false;
                append_string(out, members[i]->key, false);
                out += ':';
                write_canonical(members[i]->value, out);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

std::optional<std::string> canonical_json_text(std::string_view bytes) {
    auto body = json_body(bytes, nullptr);
    if (!body) return std::nullopt;
    CanonicalBuilder builder;
    if (!Json::sax_parse(body->begin(), body->end(), &builder)) return std::nullopt;
    std::string out;
    write_canonical(builder.root(), out);
    return out;
}

std::optional<Json> parse_json_text(std::string_view bytes, JsonTop expect, std::string* error) {
    const auto fail = [&](std::string why) -> std::optional<Json> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    auto body = json_body(bytes, error);
    if (!body) return std::nullopt;
    bytes = *body;
    Json value;
    try {
        value = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    if (expect == JsonTop::Object && !value.is_object())
        return fail(std::string("expected an object, found ") + type_name(value));
    if (expect == JsonTop::Array && !value.is_array())
        return fail(std::string("expected an array, found ") + type_name(value));
    return value;
}

std::optional<Json> read_json_file(const std::filesystem::path& path, JsonTop expect, std::string* error) {
    const std::optional<std::string> bytes = read_file_bytes(path);
    if (!bytes) {
        if (error) *error = "cannot read " + path.string();
        return std::nullopt;
    }
    return parse_json_text(*bytes, expect, error);
}

std::string dumps_python(const Json& value, const DumpOptions& options) {
    Writer w{options,
             !options.item_separator.empty() ? options.item_separator : (options.indent < 0 ? ", " : ","),
             !options.key_separator.empty() ? options.key_separator : ": ",
             {}};
    w.write(value, 0);
    return std::move(w.out);
}

std::string dumps_pretty(const Json& value) {
    DumpOptions options;
    options.indent = 2;
    return dumps_python(value, options);
}

std::string python_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then laid out as
    // Python's repr does: positional while the decimal exponent is in [-4, 16).
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);

    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    const int n = static_cast<int>(digits.size());

    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int mag = exponent < 0 ? -exponent : exponent;
        if (mag < 10) out += '0';
        append_int(out, mag);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 < n) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
    }
    return out;
}

}  // namespace orvenmark::support
