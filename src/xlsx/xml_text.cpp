/*
 * Converts between QString and the XML text of workbook parts. On the way in, parse_part loads a
 * part, and string_item_text gathers the text of an item and passes it to decode_ooxml_text. On
 * the way out, append_xml_text tries the quick append_plain and turns to append_escaped when a
 * character needs more, while ooxml_text goes straight to append_escaped for text a DOM will hold
 * until serialize writes it. Both directions share ooxml_escape_at, so the writer protects exactly
 * the sequences the reader would decode.
 */
#include "xlsx/xml_text.h"

#include <algorithm>
#include <climits>

#include "xlsx/workbook_error.h"

namespace chenglan::xlsx {
namespace {

int hex_value(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Whether text[i..] is "_xHHHH_"; yields the code.
bool ooxml_escape_at(const QString& text, int i, int* code) {
    // The length test comes first, since it keeps text[i + 1] to text[i + 6] inside the string.
    if (i + 7 > text.size() || text[i] != QLatin1Char('_') || text[i + 1] != QLatin1Char('x') ||
        text[i + 6] != QLatin1Char('_')) {
        return false;
    }
    // Four digits give at most 0xFFFF, one UTF-16 unit. For "_x000D_" the value runs 0, 0, 0, 13.
    int value = 0;
    for (int k = 2; k < 6; ++k) {
        const int h = hex_value(text[i + k]);
        if (h < 0) return false;
        value = value * 16 + h;
    }
    *code = value;
    return true;
}

bool xml_char_allowed(uint c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, uint c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Writes only the low 16 bits, which is enough: characters past U+FFFF are all allowed in XML and
// do not get here. U+0001 becomes "_x0001_".
void append_escape_code(std::string& out, uint c) {
    static const char digits[] = "0123456789ABCDEF";
    out += "_x";
    out += digits[(c >> 12) & 0xF];
    out += digits[(c >> 8) & 0xF];
    out += digits[(c >> 4) & 0xF];
    out += digits[c & 0xF];
    out += '_';
}

void collect_runs(const pugi::xml_node& item, std::string& out) {
    for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const char* name = local_name(child.name());
        if (std::strcmp(name, "t") == 0) {
            out += child.child_value();
        } else if (std::strcmp(name, "r") == 0) {
            for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
                if (element_is(t, "t")) out += t.child_value();
            }
        }
        // rPh (phonetic guide) and phoneticPr are not part of the text.
    }
}

}  // namespace

pugi::xml_node child_element(const pugi::xml_node& parent, const char* local) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (element_is(child, local)) return child;
    }
    return {};
}

pugi::xml_attribute attribute(const pugi::xml_node& node, const char* local, bool want_prefixed) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const char* name = a.name();
        const char* bare = local_name(name);
        if (std::strcmp(bare, local) != 0) continue;
        // local_name returns the same pointer when there is no colon, so comparing the pointers
        // tells whether a prefix was there: "r:id" has one, "id" has none.
        if (want_prefixed == (bare != name)) return a;
    }
    return {};
}

QString decode_ooxml_text(const char* utf8) {
    return decode_ooxml_text(std::string_view(utf8));
}

QString decode_ooxml_text(std::string_view utf8) {
    const int size = int(std::min<size_t>(utf8.size(), size_t(INT_MAX)));
    // Decoding leaves ASCII as it is, so the bytes tell whether an escape can be there.
    if (utf8.find("_x") == std::string_view::npos) return QString::fromUtf8(utf8.data(), size);
    QString text = QString::fromUtf8(utf8.data(), size);
    if (!text.contains(QLatin1String("_x"))) return text;
    QString out;
    out.reserve(text.size());
    // One pass, and decoded characters are not looked at again: "_x005F_x000D_" gives "_" and then
    // the plain "x000D_", so the literal text "_x000D_" comes back.
    for (int i = 0; i < text.size();) {
        int code = 0;
        if (ooxml_escape_at(text, i, &code)) {
            out += QChar(ushort(code));
            i += 7;
        } else {
            out += text[i++];
        }
    }
    return out;
}

QString string_item_text(const pugi::xml_node& item) {
    // The common case, one <t>, needs no concatenation buffer.
    pugi::xml_node first = item.first_child();
    while (first && first.type() != pugi::node_element) first = first.next_sibling();
    if (first && std::strcmp(local_name(first.name()), "t") == 0) {
        pugi::xml_node next = first.next_sibling();
        while (next && next.type() != pugi::node_element) next = next.next_sibling();
        if (!next) return decode_ooxml_text(first.child_value());
    }
    // The runs are joined before decoding, so an escape split between two runs is still
    // recognised.
    std::string joined;
    collect_runs(item, joined);
    return decode_ooxml_text(joined.c_str());
}

namespace {

// Text and Attribute produce finished XML. Dom leaves markup alone but still gets the OOXML
// escapes, which pugixml does not add.
enum class Target { Text, Attribute, Dom };

void append_escaped(std::string& out, const QString& text, Target target) {
    const bool attribute = target == Target::Attribute;
    const bool markup = target != Target::Dom;  // the DOM escapes markup itself when saving
    const int n = text.size();
    const QChar* data = text.constData();
    for (int i = 0; i < n; ++i) {
        uint c = data[i].unicode();
        // A pair becomes one code point and uses up two units. A surrogate without its partner
        // stays as it is and is caught by xml_char_allowed below.
        if (QChar::isHighSurrogate(c) && i + 1 < n &&
            QChar::isLowSurrogate(data[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(ushort(c), data[i + 1].unicode());
            ++i;
        }
        // In this switch `continue` means the character has been dealt with, and `break` passes it
        // on to the shared code below.
        switch (c) {
            case '&':
                if (!markup) break;
                out += "&amp;";
                continue;
            case '<':
                if (!markup) break;
                out += "&lt;";
                continue;
            case '>':
                if (!markup) break;
                out += "&gt;";
                continue;
            case '"':
                if (!attribute) break;
                out += "&quot;";
                continue;
            case '\n':
                // XML parsers turn a raw LF or tab in an attribute value into a space, so both
                // need a character reference there.
                if (!attribute) break;
                out += "&#10;";
                continue;
            case '\t':
                if (!attribute) break;
                out += "&#9;";
                continue;
            case '\r':
                // A bare CR would come back as LF.
                out += attribute ? "&#13;" : "_x000D_";
                continue;
            case '_': {
                int code = 0;
                // Only the underscore is replaced and the rest follows as ordinary text: "_x0041_"
                // is written as "_x005F_x0041_". An "_x" that starts no complete escape stays as
                // it is.
                if (ooxml_escape_at(text, i, &code)) {
                    out += "_x005F_";
                    continue;
                }
                break;
            }
            default:
                break;
        }
        if (!xml_char_allowed(c)) {
            // Lone surrogates have no character to keep; other characters keep their code.
            if (c >= 0xD800 && c <= 0xDFFF) {
                append_utf8(out, 0xFFFD);
            } else {
                append_escape_code(out, c);
            }
            continue;
        }
        append_utf8(out, c);
    }
}

// Appends text in which no character needs an escape, straight as UTF-8; false (and nothing
// appended) at the first one that does. Nearly every text of a workbook is such text.
bool append_plain(std::string& out, const QString& text, bool attribute) {
    const size_t start = out.size();
    const int n = text.size();
    const ushort* data = reinterpret_cast<const ushort*>(text.constData());
    // Three bytes is the most one accepted UTF-16 unit needs, so the loop can write through a bare
    // pointer without checks; the last resize drops the unused part. "a" and U+6587 get 6 bytes
    // and keep 4.
    out.resize(start + size_t(n) * 3);
    char* p = &out[start];
    for (int i = 0; i < n; ++i) {
        const ushort c = data[i];
        if (c < 0x80) {
            // An "_x" is refused without checking for a whole escape; append_escaped makes the
            // exact decision. CR is refused in both modes, tab and LF only in attributes.
            const bool plain = c >= 0x20
                                   ? c != '&' && c != '<' && c != '>' && (c != '"' || !attribute) &&
                                         (c != '_' || i + 1 == n || data[i + 1] != 'x')
                                   : !attribute && (c == '\n' || c == '\t');
            if (!plain) {
                out.resize(start);
                return false;
            }
            *p++ = char(c);
        } else if (c < 0x800) {
            *p++ = char(0xC0 | (c >> 6));
            *p++ = char(0x80 | (c & 0x3F));
        } else if (c < 0xD800 || (c >= 0xE000 && c <= 0xFFFD)) {
            *p++ = char(0xE0 | (c >> 12));
            *p++ = char(0x80 | ((c >> 6) & 0x3F));
            *p++ = char(0x80 | (c & 0x3F));
        } else {
            // Surrogates (characters beyond the first plane) and non-characters.
            out.resize(start);
            return false;
        }
    }
    out.resize(size_t(p - out.data()));
    return true;
}

}  // namespace

void append_xml_text(std::string& out, const QString& text, bool attribute) {
    if (append_plain(out, text, attribute)) return;
    // append_plain cuts `out` back to its old length when it refuses, so this second attempt
    // cannot duplicate text.
    append_escaped(out, text, attribute ? Target::Attribute : Target::Text);
}

// For pugixml nodes only. Text from xml_text would have its ampersands escaped a second time when
// the document is saved.
std::string ooxml_text(const QString& text) {
    std::string out;
    out.reserve(size_t(text.size()) * 3);
    append_escaped(out, text, Target::Dom);
    return out;
}

std::string xml_text(const QString& text, bool attribute) {
    std::string out;
    out.reserve(size_t(text.size()) * 3);
    append_xml_text(out, text, attribute);
    return out;
}

bool needs_space_preserve(const QString& text) {
    // front() and back() need a non-empty string. Inner blanks count only when doubled: "a b"
    // gives false, "a  b" true.
    if (text.isEmpty()) return false;
    return text.front().isSpace() || text.back().isSpace() || text.contains(QLatin1Char('\n')) ||
           text.contains(QLatin1Char('\t')) || text.contains(QLatin1String("  "));
}

// The parser rewrites `buffer` as it goes, so the buffer must outlive `doc` and must not be
// resized while the document is in use.
void parse_part(pugi::xml_document& doc, std::vector<char>& buffer, unsigned options,
                const QString& path, const std::string& part) {
    const pugi::xml_parse_result result =
        doc.load_buffer_inplace(buffer.data(), buffer.size(), options, pugi::encoding_auto);
    if (result) return;
    // The line helps someone who opens the part in an editor.
    const size_t offset = std::min(size_t(result.offset), buffer.size());
    int line = 1;
    for (size_t i = 0; i < offset; ++i) {
        if (buffer[i] == '\n') ++line;
    }
    throw_invalid_workbook(path, QStringLiteral("%1 的 XML 格式错误，第 %2 行：%3")
                                     .arg(QString::fromStdString(part), QString::number(line),
                                          QString::fromUtf8(result.description())));
}

std::string serialize(const pugi::xml_document& doc, size_t size_hint) {
    struct Writer : pugi::xml_writer {
        std::string out;
        void write(const void* data, size_t size) override {
            out.append(static_cast<const char*>(data), size);
        }
    } writer;
    writer.out.reserve(size_hint);
    // Raw output adds no indentation or line breaks, and pugixml adds no XML declaration of its
    // own; one is written only if the document has it as a node.
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // A member of a local is not moved implicitly; without std::move the whole text would be
    // copied.
    return std::move(writer.out);
}

}  // namespace chenglan::xlsx
