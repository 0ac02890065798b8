/*
 * Turns a JSON value into one line of text in Python's literal notation. brace_notation walks the
 * value recursively and picks a form by type: strings and object keys go through quoted,
 * floating-point numbers through fractional. quoted decodes the text into code points and escapes
 * those that unprintable reports, so a control character in a reply is shown and not sent raw. The
 * functions keep no state between calls.
 */
#include "transfer/service_reply.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "base/utf8.hpp"
#include "base/visible_text.hpp"

namespace vmr {
namespace {

struct Range {
    char32_t first, last;
};

// Characters shown as escapes rather than as themselves: controls, separators other than the
// blank, invisible format characters, surrogates, private use and noncharacters, and the planes
// with nothing assigned. Other unassigned code points are shown as they are.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool unprintable(char32_t c) {
    // The mask drops the plane number and the lowest bit: U+1FFFE and U+1FFFF both become 0xFFFE,
    // as does U+FFFF.
    if ((c & 0xFFFE) == 0xFFFE) return true;  // the two noncharacters at the end of every plane
    for (const Range& r : kUnprintable)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

std::string quoted(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // For example, it's comes out as "it's"; a text holding both kinds of quote keeps the single
    // ones outside and gets \' inside.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t c : decode_utf8(text)) {
        if (c == '\\' || c == static_cast<char32_t>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (unprintable(c)) {
            out += c < 0x100 ? escaped_byte(c) : escaped_code_point(c);
        } else {
            append_utf8(out, c);
        }
    }
    out += quote;
    return out;
}

// Shortest text that reads back as the same double: plain digits for exponents from -4 to 15,
// otherwise scientific with a signed exponent of at least two digits (1e+16, 1.5e-07).
std::string fractional(double value) {
    // These two have no digits or exponent, so the split at 'e' below could not work on them.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // longest such text is far below 64 characters, so the error code needs no look.
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific);
    const std::string sci(buffer, result.ptr);
    const size_t e = sci.find('e');
    const std::string mantissa = sci.substr(0, e);
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    // Leaves the significant digits alone: "-1.25" gives "125", and the sign is put back below.
    for (char c : mantissa)
        if (c >= '0' && c <= '9') digits += c;

    std::string out = mantissa[0] == '-' ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        // Digits before the decimal point: 123.4 has digits "1234" and exponent 2, so three of
        // them. The value is of no use for a negative exponent, and that branch does not read it.
        const auto whole = static_cast<size_t>(exponent + 1);
        if (exponent < 0) {
            // 0.0001 has digits "1" and exponent -4, so three zeros go between the point and the
            // digit.
            out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else if (whole >= digits.size()) {
            // 1500 has digits "15" and exponent 3: whole is 4, two zeros are added and the result
            // is 1500.0. The ".0" keeps it apart from an integer.
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
}

}  // namespace

std::string brace_notation(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        // Kept apart from the signed case because values above the int64_t maximum would not
        // survive a read as int64_t.
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float:
            return fractional(value.get<double>());
        case Json::value_t::string:
            return quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + brace_notation(value[i]);
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                out += (first ? "" : ", ") + quoted(key) + ": " + brace_notation(member);
                first = false;
            }
            return out + "}";
        }
        default:  // null, and the kinds a parsed text never holds
            return "None";
    }
}

}  // namespace vmr
