/*
 * Turns a Json tree into indented text in one recursive pass, appending to a string buffer that
 * outlives the call. PrettyJsonWriter::write sets a Writer over its buffer; value picks a branch
 * by type, and object and array call it again for their contents. Output goes through room, which
 * grows the buffer, while len_ marks where the text ends. A value type or byte sequence that
 * Writer cannot render clears ok_, and write then drops the text and has json::dump_pretty render
 * the whole document.
 */
#include "services/config/pretty_json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace chenglan {

namespace {

// The byte 0x01 repeated eight times, so ONES * b puts b into each byte of a word.
constexpr std::uint64_t ONES = ~std::uint64_t(0) / 255;
constexpr std::uint64_t HIGHS = ONES * 0x80;

// Whether any of the eight bytes needs attention: a control character, '"', '\\' or a byte of a
// multi-byte UTF-8 sequence.
inline bool word_needs_care(std::uint64_t w) {
    // Nonzero when some byte of x is 0: subtracting 1 from 0x00 sets its top bit, and ~x rules out
    // bytes that had that bit already. The XOR below turns a matching byte into 0, as in 0x22 ^
    // 0x22 for a quote.
    const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    // Newline, 0x0A - 0x20, wraps to 0xEA with the top bit set; 'A', 0x41 - 0x20 = 0x21, leaves it
    // clear. A borrow can also mark the byte above a flagged one, which does not change the
    // yes-or-no answer.
    const std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
    return (below_space | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\')) | (w & HIGHS)) !=
           0;
}

// Length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most
// U+10FFFF), or 0.
inline size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto cont = [&](size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
    // character.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (p + 1 >= end) return 0;
        // The second byte carries the limits: after 0xE0 a value under 0xA0 would be overlong, and
        // after 0xED one above 0x9F would encode a surrogate (ED A0 80 is U+D800).
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (p + 1 >= end) return 0;
        // After 0xF0 a second byte under 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

class Writer {
public:
    explicit Writer(std::string& buffer) : buf_(buffer) {}

    bool ok() const { return ok_; }
    size_t length() const { return len_; }

    void value(const Json& v, size_t indent) {
        switch (v.type()) {
            case Json::value_t::object:
                object(v.get_ref<const Json::object_t&>(), indent);
                break;
            case Json::value_t::array:
                array(v.get_ref<const Json::array_t&>(), indent);
                break;
            case Json::value_t::string:
                string(v.get_ref<const std::string&>());
                break;
            case Json::value_t::boolean:
                v.get<bool>() ? put("true", 4) : put("false", 5);
                break;
            case Json::value_t::number_integer:
                integer(*v.get_ptr<const Json::number_integer_t*>());
                break;
            case Json::value_t::number_unsigned:
                integer(*v.get_ptr<const Json::number_unsigned_t*>());
                break;
            case Json::value_t::number_float: {
                // Few in a document; the library's own shortest form keeps the output identical.
                const std::string s = Json(*v.get_ptr<const Json::number_float_t*>()).dump();
                put(s.data(), s.size());
                break;
            }
            case Json::value_t::null:
                put("null", 4);
                break;
            default:
                ok_ = false;
                break;  // binary or discarded: left to the library
        }
    }

private:
    // The opening brace goes where the text stands, since the caller has already indented the
    // line; only the closing brace is indented here. One member a = 1 at indent 0 gives a brace, a
    // line with two spaces and the member, then a brace in column 0.
    void object(const Json::object_t& members, size_t indent) {
        if (members.empty()) return put("{}", 2);
        put("{\n", 2);
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) put(",\n", 2);
            first = false;
            spaces(indent + 2);
            string(key);
            put(": ", 2);
            value(member, indent + 2);
        }
        put('\n');
        spaces(indent);
        put('}');
    }

    void array(const Json::array_t& items, size_t indent) {
        if (items.empty()) return put("[]", 2);
        put("[\n", 2);
        bool first = true;
        for (const Json& item : items) {
            if (!first) put(",\n", 2);
            first = false;
            spaces(indent + 2);
            value(item, indent + 2);
        }
        put('\n');
        spaces(indent);
        put(']');
    }

    template <class T>
    void integer(T n) {
        // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
        // cannot run out of room.
        char* at = room(24);
        len_ += size_t(std::to_chars(at, at + 24, n).ptr - at);
    }

    // Reserves the worst case once, so out stays valid for the whole loop: another call to room
    // could move the buffer.
    void string(const std::string& s) {
        // Worst case every byte becomes \u00XX.
        char* out = room(s.size() * 6 + 2);
        char* const start = out;
        *out++ = '"';
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* const end = p + s.size();
        while (p < end) {
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                // Eight plain bytes are copied at once. Otherwise one character is handled below
                // and the next round tries a full word again from the new position.
                if (!word_needs_care(w)) {
                    std::memcpy(out, p, 8);
                    out += 8;
                    p += 8;
                    continue;
                }
            }
            const unsigned char c = *p;
            if (c >= 0x80) {
                const size_t n = utf8_length(p, end);
                if (n == 0) {
                    // Returning before len_ is advanced leaves the partial string out of the text;
                    // write discards the whole result anyway.
                    ok_ = false;
                    return;
                }
                std::memcpy(out, p, n);
                out += n;
                p += n;
                continue;
            }
            ++p;
            if (c >= 0x20 && c != '"' && c != '\\') {
                *out++ = char(c);
                continue;
            }
            *out++ = '\\';
            switch (c) {
                case '"':
                    *out++ = '"';
                    break;
                case '\\':
                    *out++ = '\\';
                    break;
                case '\b':
                    *out++ = 'b';
                    break;
                case '\t':
                    *out++ = 't';
                    break;
                case '\n':
                    *out++ = 'n';
                    break;
                case '\f':
                    *out++ = 'f';
                    break;
                case '\r':
                    *out++ = 'r';
                    break;
                default: {
                    static const char HEX[] = "0123456789abcdef";
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = HEX[c >> 4];
                    *out++ = HEX[c & 0xF];
                }
            }
        }
        *out++ = '"';
        // Counts only the bytes used: the string ab reserves 14 and advances by 4.
        len_ += size_t(out - start);
    }

    void spaces(size_t n) { std::memset(room(n), ' ', n), len_ += n; }
    void put(char c) { *room(1) = c, ++len_; }
    void put(const char* s, size_t n) { std::memcpy(room(n), s, n), len_ += n; }

    // Space for n more bytes at the end of the text. The buffer's size only grows, so a reused
    // buffer is not cleared again on every save.
    char* room(size_t n) {
        // Doubling keeps regrowth rare, and the extra 64 KiB gives a small buffer a useful start:
        // an empty one asked for 2 bytes becomes 65538. Earlier pointers from room are invalid
        // after a resize.
        if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n + 64 * 1024));
        return buf_.data() + len_;
    }

    std::string& buf_;
    size_t len_ = 0;
    bool ok_ = true;
};

}  // namespace

QByteArray PrettyJsonWriter::write(const Json& doc) {
    Writer w(buffer_);
    w.value(doc, 0);
    if (!w.ok()) {
        // Text that is not UTF-8 gets the library's replacement characters.
        buffer_ = json::dump_pretty(doc).toStdString();
        return QByteArray::fromRawData(buffer_.data(), int(buffer_.size()));
    }
    // Takes the length from the Writer, because buffer_ may be larger and hold leftovers of a
    // longer earlier text behind it.
    return QByteArray::fromRawData(buffer_.data(), int(w.length()));
}

}  // namespace chenglan
