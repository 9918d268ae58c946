/*
 * Pins down the edge behaviour of the JSON, error and text helpers: lenient number reading, output
 * order and encoding, parse failures surfacing as Error, and the nesting limit. The tests share no
 * state and touch no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "support/error.h"
#include "support/json_io.h"
#include "support/text.h"

using namespace chenglan;

// JSON numbers lose their fraction towards zero (-7.9 gives -7), while text must hold a whole
// number once blanks are trimmed, so "1.5" in quotes is refused.
TEST(JsonIo, WholeNumberViewOfStoredValues) {
    struct Case {
        const char* json;
        bool ok;
        qint64 value;
    } cases[] = {
        {"7", true, 7},   {"7.9", true, 7},     {"-7.9", true, -7}, {"\"12\"", true, 12},
        {"\" 3 \"", true, 3}, {"\"abc\"", false, 0}, {"\"1.5\"", false, 0}, {"true", false, 0},
        {"null", false, 0}, {"[]", false, 0},
    };
    for (const auto& c : cases) {
        qint64 out = 0;
        EXPECT_EQ(json::as_whole_number(Json::parse(c.json), &out), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.json;
        }
    }
}

TEST(JsonIo, KeepsKeyOrderAndWritesUtf8AsIs) {
    const Json doc = json::parse(QByteArray(R"({"z":1,"a":"中文😀","m":[1,2]})"));
    const QByteArray out = json::dump_pretty(doc);
    // The keys are out of alphabetical order on purpose: a sorting map would write "a" before "z".
    EXPECT_LT(out.indexOf("\"z\""), out.indexOf("\"a\""));
    EXPECT_LT(out.indexOf("\"a\""), out.indexOf("\"m\""));
    EXPECT_TRUE(out.contains("中文😀"));
    EXPECT_TRUE(out.contains("\n  \"z\": 1"));
}

TEST(JsonIo, ParseErrorCarriesTheParserText) {
    try {
        json::parse(QByteArray("{\"a\": "));
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);
    }
    // A number beyond a double is the parser's out_of_range, not a parse_error.
    EXPECT_THROW(json::parse(QByteArray("{\"a\": 1e999}")), Error);
}

TEST(JsonIo, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    // Writes all openings, then all closings: nested(2, "[", "]") gives "[[]]".
    const auto nested = [](int depth, const char* open, const char* close) {
        QByteArray s;
        for (int i = 0; i < depth; ++i) s += open;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(json::parse(nested(100, "[", "]")).is_array());
    // Brackets inside strings, escaped quotes included, are text.
    const QByteArray text = "[\"" + QByteArray(500, '[') + "\\\"" + QByteArray(500, '{') + "\"]";
    EXPECT_EQ(json::parse(text).size(), 1u);
    // 101 is the first depth refused. The last two inputs are not valid JSON either, yet the
    // nesting message is expected, so depth has to be judged ahead of syntax.
    for (const QByteArray& deep : {nested(101, "[", "]"), nested(100000, "[", "]"),
                                   nested(100000, "{\"k\":", "}"), nested(100000, "[", "")}) {
        try {
            json::parse(deep);
            ADD_FAILURE() << "accepted " << deep.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), QStringLiteral("JSON 嵌套超过 100 层，已拒绝读取。"));
        }
    }
}

TEST(ErrorText, ANulInsideTheMessageDoesNotEndIt) {
    // The NUL is dropped and the text after it kept.
    const QString server = QStringLiteral("服务") + QChar(0) + QStringLiteral("维护中");
    EXPECT_EQ(Error(server).message(), QStringLiteral("服务维护中"));
}

TEST(Text, CodePointsCountEmojiOnce) {
    // The emoji takes two UTF-16 units, so QString::size() would say 4 here.
    EXPECT_EQ(text::code_point_count(QStringLiteral("中文😀")), 3);
    EXPECT_EQ(text::strip_trailing_slashes(QStringLiteral("http://a//")), QStringLiteral("http://a"));
}
