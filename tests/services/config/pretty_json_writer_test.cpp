/*
 * Compares PrettyJsonWriter byte for byte with json::dump_pretty, whose output serves as the
 * expected text nearly everywhere. Fixed cases cover each kind of value, a sweep moves special
 * characters through plain text, and random documents mix everything. Each test uses one writer
 * for all its documents, so text left over from an earlier call would show up as a difference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "services/config/pretty_json_writer.h"

namespace chenglan {
namespace {

// The store's writer must give exactly the bytes of the general serializer, whatever the text.
void expect_same_as_library(PrettyJsonWriter& writer, const Json& doc, const std::string& what) {
    EXPECT_EQ(writer.write(doc), json::dump_pretty(doc)) << what;
}

Json text(const std::string& bytes) {
    // Takes raw bytes as they are, so broken UTF-8 gets as far as the writer. Text with a zero
    // byte needs a std::string with its length given, as a plain literal would end there.
    return Json(bytes);
}

TEST(PrettyJsonWriter, MatchesTheLibraryOnEveryKindOfValue) {
    PrettyJsonWriter writer;
    // How infinity or a broken sequence should look is not spelled out here; the writer just has
    // to treat it as the library does. Valid sequences at the limits of UTF-8 stand beside those
    // just outside them, to catch a check that is off by one.
    const struct {
        const char* what;
        Json doc;
    } cases[] = {
        {"empty object", Json::object()},
        {"empty array", Json::array()},
        {"scalars",
         Json::parse(R"({"a": null, "b": true, "c": false, "d": [], "e": {}, "f": [[], [{}]]})")},
        {"integers", Json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::uint64_t>::max()})},
        {"floats", Json::array({0.0, -0.0, 1.5, 1e300, 1.5e-7, 1741305600.25, 7.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()})},
        {"escapes", Json::array({"\"", "\\", "\b\f\n\r\t", "/", "\x7f",
                                 text(std::string("a\0b", 3)), "\x01\x1f", "中文😀", "键\"值\\"})},
        {"keys are escaped too", Json::parse(R"({"a\"b": 1, "中\n文": {"\u0001": []}})")},
        {"nesting",
         Json::parse(R"({"accounts": [{"name": "甲", "port": 12555, "x": [1, [2, [3]]]}]})")},
        {"invalid UTF-8",
         Json::array({text("ok"), text("bad\xff"), text("\xc3"), text("\xe4\xb8")})},
        {"overlong and surrogate",
         Json::array({text("\xc0\xaf"), text("\xe0\x80\xaf"), text("\xed\xa0\x80"),
                      text("\xf4\x90\x80\x80"), text("\xf0\x8f\xbf\xbf")})},
        {"edges of UTF-8", Json::array({text("\xc2\x80"), text("\xdf\xbf"), text("\xe0\xa0\x80"),
                                        text("\xef\xbf\xbf"), text("\xf0\x90\x80\x80"),
                                        text("\xf4\x8f\xbf\xbf"), text("\xed\x9f\xbf")})},
    };
    for (const auto& c : cases) expect_same_as_library(writer, c.doc, c.what);
}

TEST(PrettyJsonWriter, SpecialBytesAtEveryPlaceOfAWord) {
    PrettyJsonWriter writer;
    for (const std::string special : {"\"", "\\", "\n", "\x1f", "\x7f", "é", "😀", "\xff"}) {
        // From 0 to 17 letters in front put the special character at every offset of an 8-byte
        // word, with two full words passed. The lengths behind it end the text just before, at and
        // after a word boundary.
        for (size_t before = 0; before < 18; ++before) {
            for (size_t after : {0, 1, 7, 8, 9}) {
                const std::string s = std::string(before, 'a') + special + std::string(after, 'z');
                expect_same_as_library(writer, Json::array({s}), "at " + std::to_string(before));
            }
        }
    }
}

TEST(PrettyJsonWriter, RandomDocumentsMatchTheLibrary) {
    // The fixed seed repeats the same documents on every run, so a failing document number can be
    // found again.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // Bytes drawn mostly from plain text, with some of everything that needs care.
    const std::vector<std::string> pieces = {"a",  "Z",    "0",    " ",        "\"",      "\\",
                                             "\n", "\t",   "\x01", "\x7f",     "中",      "😀",
                                             "é",  "\xff", "\xc3", "\xe4\xb8", "abcdefgh"};
    std::function<Json(int)> make = [&](int depth) -> Json {
        // Below depth 3 just the four scalar cases can be drawn, which ends the recursion.
        switch (depth > 3 ? pick(4) : pick(6)) {
            case 0: {
                std::string s;
                // Pieces are joined without regard to character limits, so cut-off sequences meet
                // all kinds of followers.
                for (int i = pick(24); i > 0; --i) s += pieces[size_t(pick(int(pieces.size())))];
                return Json(s);
            }
            case 1:
                // The default range starts at 0, so negative integers are covered by the fixed
                // cases alone.
                return Json(std::uniform_int_distribution<std::int64_t>()(rng));
            case 2:
                return Json(std::uniform_real_distribution<double>(-1e9, 1e9)(rng));
            case 3:
                return pick(2) ? Json(nullptr) : Json(bool(pick(2)));
            case 4: {
                Json a = Json::array();
                for (int i = pick(5); i > 0; --i) a.push_back(make(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                // Keys are drawn from 100 names and may repeat; a repeat replaces the earlier
                // value.
                for (int i = pick(5); i > 0; --i)
                    o["k" + std::to_string(pick(100))] = make(depth + 1);
                return o;
            }
        }
    };
    PrettyJsonWriter writer;
    for (int i = 0; i < 2000; ++i)
        expect_same_as_library(writer, make(0), "document " + std::to_string(i));
}

TEST(PrettyJsonWriter, AReusedBufferGivesOnlyTheNewText) {
    PrettyJsonWriter writer;
    Json big = Json::array();
    for (int i = 0; i < 10000; ++i) big.push_back("row " + std::to_string(i));
    // The result is not needed; the call just fills the buffer with far more text than the next
    // document has.
    writer.write(big);
    // Written out by hand, this also fixes the format itself: two blanks of indent and no line
    // break at the end.
    EXPECT_EQ(writer.write(Json::parse(R"({"a": 1})")), QByteArray("{\n  \"a\": 1\n}"));
}

}  // namespace
}  // namespace chenglan
