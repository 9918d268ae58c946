#include <algorithm>
#include <climits>

#include "fuzz.h"

namespace chenglan::fuzz {

std::string Mutator::odd_text() {
    static const char* const kTexts[] = {"",
                                         " ",
                                         "\r\n",
                                         "\t",
                                         "..",
                                         "../../etc/passwd",
                                         "/etc/passwd",
                                         "C:\\Windows\\x",
                                         "%00",
                                         "\xff\xfe",
                                         "\xed\xa0\x80",
                                         "\xc3",
                                         "中文",
                                         "😀",
                                         "https://",
                                         "https://a.test/x.mp4",
                                         "http://127.0.0.1:1/",
                                         "socks5://u:p@h:1",
                                         "0",
                                         "-1",
                                         "4294967296",
                                         "1e999",
                                         "NaN",
                                         "true",
                                         "null",
                                         "#话题",
                                         "a,b,,c",
                                         "\"quoted\""};
    std::string s = kTexts[below(sizeof kTexts / sizeof kTexts[0])];
    if (chance(6)) s = std::string(1 + below(3000), char('a' + below(26)));
    if (chance(8)) s.push_back(char(below(32)));
    return s;
}

Json Mutator::value(int depth) {
    switch (below(depth > 0 ? 9 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return below(2) == 0;
        case 2: {
            static const std::int64_t kInts[] = {0, 1, -1, 2, 255, 65535, 65536, INT_MAX,
                                                 std::int64_t(INT_MAX) + 1, INT64_MIN, INT64_MAX};
            return kInts[below(sizeof kInts / sizeof kInts[0])];
        }
        case 3:
            return std::uint64_t(next());
        case 4: {
            static const double kDoubles[] = {0.5, -0.0, 1e300, -1e300, 9.2e18, 3.9999, 1e-300};
            return kDoubles[below(sizeof kDoubles / sizeof kDoubles[0])];
        }
        case 5:
        case 6:
            return Json(odd_text());
        case 7: {
            Json a = Json::array();
            for (int n = int(below(4)); n > 0; --n) a.push_back(value(depth - 1));
            return a;
        }
        default: {
            Json o = Json::object();
            for (int n = int(below(4)); n > 0; --n) o[odd_text()] = value(depth - 1);
            return o;
        }
    }
}

namespace {

// Every node of the document, parents before children.
void collect(Json& node, std::vector<Json*>& out) {
    out.push_back(&node);
    if (node.is_structured()) {
        for (Json& child : node) collect(child, out);
    }
}

}  // namespace

void Mutator::json(Json& doc) {
    for (int n = 1 + int(below(3)); n > 0; --n) {
        std::vector<Json*> nodes;
        collect(doc, nodes);
        Json& at = *nodes[below(nodes.size())];
        switch (below(7)) {
            case 0:
            case 1:
                at = value(2);
                break;
            case 2:  // a key dropped
                if (at.is_object() && !at.empty()) {
                    auto it = at.begin();
                    std::advance(it, std::ptrdiff_t(below(at.size())));
                    at.erase(it.key());
                }
                break;
            case 3:  // a key renamed or added
                if (at.is_object()) at[odd_text()] = value(1);
                break;
            case 4:  // an element repeated many times
                if (at.is_array() && !at.empty()) {
                    const Json copy = at[below(at.size())];
                    for (int k = int(below(300)); k > 0; --k) at.push_back(copy);
                }
                break;
            case 5: {  // deeper
                Json wrapped = below(2) ? Json::array({at}) : Json{{"x", at}};
                at = std::move(wrapped);
                break;
            }
            default:
                if (at.is_string()) {
                    at = at.get<std::string>() + odd_text();
                } else if (at.is_number()) {
                    at = value(0);
                }
                break;
        }
    }
}

std::string Mutator::bytes(std::string s, const std::vector<std::string>& dictionary,
                           const std::string& other) {
    for (int n = 1 + int(below(4)); n > 0; --n) {
        const std::size_t at = below(s.size() + 1);
        switch (below(9)) {
            case 0:
                if (!s.empty()) s[below(s.size())] ^= char(1u << below(8));
                break;
            case 1:
                if (!s.empty()) s[below(s.size())] = char(next());
                break;
            case 2:
                s.resize(below(s.size() + 1));
                break;
            case 3:
                s.erase(at, 1 + below(64));
                break;
            case 4: {
                std::string run(1 + below(64), char(0));
                for (char& c : run) c = char(next());
                s.insert(at, run);
                break;
            }
            case 5:
            case 6:
                if (!dictionary.empty()) s.insert(at, dictionary[below(dictionary.size())]);
                break;
            case 7: {  // a piece repeated, nesting included
                const std::size_t len = 1 + below(std::min<std::size_t>(16, s.size() - at + 1));
                const std::string piece = s.substr(at, len);
                std::string many;
                for (std::uint64_t k = below(2) ? below(8) : below(20000); k > 0; --k)
                    many += piece;
                s.insert(at, many);
                break;
            }
            default:
                if (!other.empty()) {
                    const std::size_t from = below(other.size());
                    s.insert(at, other.substr(from, 1 + below(200)));
                }
                break;
        }
    }
    return s;
}

const std::vector<std::string>& json_tokens() {
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", "\"", ":", ",", "null", "true", "-", "0", "1e999", "-1",
        "18446744073709551616", "\\u0000", "\\ud800", "\\\"", "\xef\xbb\xbf", "\xff",
        "[[[[[[[[[[[[[[[[", "{\"a\":{\"a\":{\"a\":", "\"\":\"\"", " ", "\n"};
    return tokens;
}

std::string mutate_json_text(Mutator& m, const std::vector<std::string>& seeds,
                             const std::vector<std::string>& dictionary) {
    const std::string& seed = seeds[m.below(seeds.size())];
    if (m.below(2) == 0) {
        Json doc = Json::parse(seed, nullptr, false);
        if (!doc.is_discarded()) {
            m.json(doc);
            return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    return m.bytes(seed, dictionary, seeds[m.below(seeds.size())]);
}

}  // namespace chenglan::fuzz
