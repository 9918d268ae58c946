/*
 * Checks parse_locator from both sides and then the JSON form of its result. Accepted texts go
 * through a table and are compared as whole Locator values, so a wrong tag, attribute, own_text,
 * match or value fails the row. Refused texts must throw Error with a fixed message that repeats
 * the input. The last test sends one parsed locator through to_json.
 */
#include <gtest/gtest.h>

#include "net/devtools/locator.h"
#include "support/error.h"

using chenglan::Error;
using chenglan::devtools::Locator;
using chenglan::devtools::parse_locator;

namespace {

using M = Locator::Match;

// Builds the expected value for a table row. Empty literals stand for parts the text did not
// mention, and QString treats empty and null as equal.
Locator make(const char* tag, const char* attribute, bool own_text, M match, const char* value) {
    Locator l;
    l.tag = QString::fromUtf8(tag);
    l.attribute = QString::fromUtf8(attribute);
    l.own_text = own_text;
    l.match = match;
    l.value = QString::fromUtf8(value);
    return l;
}

TEST(Locator, ParsesEveryForm) {
    struct Case {
        const char* text;
        Locator expected;
    };
    // A "tag:" text may carry an attribute after "@@": "tag:input@@type=file" gives tag "input",
    // attribute "type", Equals and value "file". With a tag alone, match stays Equals and value
    // stays empty.
    const Case cases[] = {
        {"@class=item is-selected", make("", "class", false, M::Equals, "item is-selected")},
        {"@class^circle-button-content",
         make("", "class", false, M::BeginsWith, "circle-button-content")},
        {"@placeholder=填写标题会有更多赞哦",
         make("", "placeholder", false, M::Equals, "填写标题会有更多赞哦")},
        {"@data-x:mid", make("", "data-x", false, M::Contains, "mid")},
        // The first operator ends the name; the value keeps every later one.
        {"@href=http://a/b?c=d", make("", "href", false, M::Equals, "http://a/b?c=d")},
        {"@style:color:red", make("", "style", false, M::Contains, "color:red")},
        {"@title=", make("", "title", false, M::Equals, "")},
        {"tag:input", make("input", "", false, M::Equals, "")},
        {"tag:textarea", make("textarea", "", false, M::Equals, "")},
        {"tag:input@@type=file", make("input", "type", false, M::Equals, "file")},
        {"tag:input@@placeholder:搜索", make("input", "placeholder", false, M::Contains, "搜索")},
        {"tag:div@@class^item", make("div", "class", false, M::BeginsWith, "item")},
        {"text=发布", make("", "", true, M::Equals, "发布")},
        {"text=创建并加入", make("", "", true, M::Equals, "创建并加入")},
        {"text= 空格 ", make("", "", true, M::Equals, " 空格 ")},
        {"text^北京", make("", "", true, M::BeginsWith, "北京")},
        {"text:京市", make("", "", true, M::Contains, "京市")},
        {"text=", make("", "", true, M::Equals, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_locator(QString::fromUtf8(c.text)), c.expected);
    }
}

TEST(Locator, RefusesWhatIsOutsideTheNotation) {
    for (const char* text :
         {"", "发布", "@", "@=x", "@class", "@a b=c", "tag:", "tag:1a", "tag:in put", "tag:input@@",
          "tag:input@@type", "tag:input@@=x", "text", "textual=x", "css:.a", "xpath://a"}) {
        SCOPED_TRACE(text);
        try {
            parse_locator(QString::fromUtf8(text));
            // ADD_FAILURE lets the loop go on to the remaining texts, where FAIL would leave the
            // test.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("无法识别的元素定位：") + QString::fromUtf8(text));
        }
    }
}

TEST(Locator, TravelsToThePageAsJson) {
    const chenglan::Json j = parse_locator(QStringLiteral("tag:input@@placeholder:标题")).to_json();
    // Comparing the dumped text fixes the key order too, and shows that match travels as its
    // operator character.
    EXPECT_EQ(
        j.dump(),
        R"({"tag":"input","attribute":"placeholder","ownText":false,"match":":","value":"标题"})");
}

}  // namespace
