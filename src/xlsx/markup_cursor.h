#pragma once

#include <array>
#include <cstring>
#include <string_view>

namespace chenglan::xlsx {

// Reads the plainest XML straight from its text: start and end tags with attributes, text
// without entities or carriage returns, blanks between. Every step says false at anything else,
// so that a reader built on it can hand what it does not know to pugixml, which then reads the
// same text exactly as it would have read it all along. Nothing is ever written into the text.
class MarkupCursor {
  protected:
    void reset(std::string_view text) {
        p_ = text.data();
        end_ = text.data() + text.size();
    }
    const char* position() const { return p_; }
    const char* end() const { return end_; }
    bool at_end() const { return p_ == end_; }

    void skip_blanks() {
        while (p_ < end_ && is(*p_, kBlank)) ++p_;
    }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    // Skips `c` when it comes next.
    bool take(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }

    // The name after '<'.
    bool read_name(std::string_view* name) {
        const char* start = p_;
        if (p_ == end_ || !is(*p_, kNameStart)) return false;
        while (p_ < end_ && is(*p_, kNameChar)) ++p_;
        if (p_ == start || p_ == end_ || !(is(*p_, kBlank) || *p_ == '/' || *p_ == '>'))
            return false;
        *name = std::string_view(start, size_t(p_ - start));
        return true;
    }

    // The attributes up to '>' (then *closed is false) or '/>' (true), each given to
    // `take_attribute(name, value)` as written: entities and line ends are left in, for it to
    // refuse (return false) where they matter.
    template <typename Take>
    bool read_attributes(bool* closed, Take take_attribute) {
        for (;;) {
            const bool blank = p_ < end_ && is(*p_, kBlank);
            skip_blanks();
            if (p_ == end_) return false;
            if (*p_ == '>' || *p_ == '/') {
                *closed = *p_ == '/';
                if (*closed && (++p_ == end_ || *p_ != '>')) return false;
                ++p_;
                return true;
            }
            if (!blank) return false;
            const char* start = p_;
            if (!is(*p_, kNameStart)) return false;
            while (p_ < end_ && is(*p_, kNameChar)) ++p_;
            const std::string_view name(start, size_t(p_ - start));
            if (!take('=') || !(at('"') || at('\''))) return false;
            const char quote = *p_++;
            const auto* close = static_cast<const char*>(std::memchr(p_, quote, size_t(end_ - p_)));
            // pugixml takes a NUL for the end of its text.
            if (!close || std::memchr(p_, 0, size_t(close - p_))) return false;
            if (!take_attribute(name, std::string_view(p_, size_t(close - p_)))) return false;
            p_ = close + 1;
        }
    }
    bool skip_attributes(bool* closed) {
        return read_attributes(closed, [](std::string_view, std::string_view) { return true; });
    }

    // Text up to the next '<', which must start the end tag of `name`. Unless `any_text`, text
    // that pugixml would change (entities, carriage returns) or stop at (NUL) is refused.
    bool read_text_until_end(std::string_view name, std::string_view* text, bool any_text) {
        const char* start = p_;
        while (p_ < end_ && !is(*p_, kTextStop)) ++p_;
        if (any_text) {
            while (p_ < end_ && *p_ != '<' && *p_ != 0) ++p_;
        }
        if (p_ == end_ || *p_ != '<') return false;
        *text = std::string_view(start, size_t(p_ - start));
        return read_end_tag(name);
    }

    bool read_end_tag(std::string_view name) {
        if (end_ - p_ < std::ptrdiff_t(name.size() + 3) || p_[0] != '<' || p_[1] != '/')
            return false;
        p_ += 2;
        if (std::string_view(p_, name.size()) != name) return false;
        p_ += name.size();
        skip_blanks();
        return take('>');
    }

    // Blanks, then the '<' of a child element (skipped); false at the parent's end tag.
    bool next_child() {
        skip_blanks();
        if (end_ - p_ < 2 || p_[0] != '<' || p_[1] == '/') return false;
        ++p_;
        return true;
    }
    // Blanks, then the "</" of the parent's end tag.
    bool at_end_tag() {
        skip_blanks();
        return end_ - p_ >= 2 && p_[0] == '<' && p_[1] == '/';
    }

    // "x:row" is "row": elements are matched by local name, as everywhere in the reader.
    static std::string_view local_of(std::string_view name) {
        const size_t colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

  private:
    enum : unsigned char { kBlank = 1, kNameChar = 2, kTextStop = 4, kNameStart = 8 };
    // Names of ASCII only: a name with other characters is left to pugixml.
    static constexpr std::array<unsigned char, 256> kClasses = [] {
        std::array<unsigned char, 256> classes{};
        for (const char c : {' ', '\t', '\n'}) classes[size_t(c)] |= kBlank;
        for (int c = 0; c < 256; ++c) {
            const bool start =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_';
            if (start) classes[size_t(c)] |= kNameStart | kNameChar;
            if ((c >= '0' && c <= '9') || c == '-' || c == '.') classes[size_t(c)] |= kNameChar;
        }
        for (const char c : {'<', '&', '\r', '\0'}) classes[size_t(c)] |= kTextStop;
        return classes;
    }();
    static bool is(char c, unsigned char what) {
        return (kClasses[static_cast<unsigned char>(c)] & what) != 0;
    }

    const char* p_ = nullptr;
    const char* end_ = nullptr;
};

}  // namespace chenglan::xlsx
