#pragma once

#include <QString>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the reader, the editor and the writer for XML names and text.
namespace chenglan::xlsx {

// Element names are matched without their namespace prefix ("x:row" is "row"), because some
// producers write SpreadsheetML with a prefix.
inline const char* local_name(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}
inline bool name_is(const char* name, const char* local) {
    return std::strcmp(name, local) == 0 || std::strcmp(local_name(name), local) == 0;
}
inline bool element_is(const pugi::xml_node& node, const char* local) {
    return node.type() == pugi::node_element && name_is(node.name(), local);
}
pugi::xml_node child_element(const pugi::xml_node& parent, const char* local);
// An attribute by local name ("r:id" and "rel:id" both match "id" with want_prefixed).
pugi::xml_attribute attribute(const pugi::xml_node& node, const char* local,
                              bool want_prefixed = false);

// Text of a string item (<si>, <is>): the <t> child or the <t> of every run, phonetic runs left
// out, OOXML's _xHHHH_ escapes decoded.
QString string_item_text(const pugi::xml_node& item);
QString decode_ooxml_text(const char* utf8);
QString decode_ooxml_text(std::string_view utf8);

// Appends `text` as XML character data (attribute: also escapes quotes and line ends). Characters
// XML cannot carry become OOXML _xHHHH_ escapes, and a literal "_xHHHH_" is protected.
void append_xml_text(std::string& out, const QString& text, bool attribute = false);
std::string xml_text(const QString& text, bool attribute = false);
// The same OOXML escaping without XML markup escaping, for text handed to a pugixml node.
std::string ooxml_text(const QString& text);
// Whether Excel needs xml:space="preserve" to keep the text's outer blanks.
bool needs_space_preserve(const QString& text);

// Parses a part in place (the document keeps pointing into `buffer`). Malformed XML throws a
// "not a valid xlsx" error naming the file and the part.
void parse_part(pugi::xml_document& doc, std::vector<char>& buffer, unsigned options,
                const QString& path, const std::string& part);

// Serialises a document without reformatting it. `size_hint`: the expected size, reserved up front
// so that a large part is not copied and faulted in again at every growth.
std::string serialize(const pugi::xml_document& doc, size_t size_hint = 0);

}  // namespace chenglan::xlsx
