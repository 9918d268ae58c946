/*
 * Checks the text handling around an AI copywriting request: building the address and the prompt,
 * finding the content in the answer, parsing its JSON, cleaning the items, tying them to video
 * files and removing the key from messages. The steps are tested one by one on literal input, in
 * roughly the order a request would use them. Failures arrive as a thrown Error whose message is
 * compared as exactly as a normal result, so the wording of the messages is part of what is fixed
 * here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "copywriting/ai_copywriting.h"

using namespace chenglan;

namespace {

QString u(const char* s) {
    return QString::fromUtf8(s);
}

// Returns a marker text when nothing is thrown, so an unexpected success shows up as a wrong
// message. Exceptions other than Error pass through and fail the test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

Json items_of(const char* json_text) {
    return Json::parse(json_text);
}

}  // namespace

TEST(AiChatUrl, BuildsTheCompletionsAddress) {
    struct Case {
        const char* base;
        const char* expected;  // or the error message
    };
    const Case cases[] = {
        {"https://api.deepseek.com", "https://api.deepseek.com/chat/completions"},
        {"  https://a.example/v1//  ", "https://a.example/v1/chat/completions"},
        {"https://a.example/v1/chat/completions", "https://a.example/v1/chat/completions"},
        {"https://a.example/v1/chat/completions/", "https://a.example/v1/chat/completions"},
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/chat/completions"},
        {"http://localhost/v1", "http://localhost/v1/chat/completions"},
        {"   ", "AI 接口地址不能为空。"},
        {"/", "AI 接口地址不能为空。"},
        // The key would travel in clear text to another machine.
        {"http://api.example.com/v1", "正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。"},
        {"ftp://api.example.com/v1", "正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。"},
    };
    for (const Case& c : cases) {
        QString got;
        try {
            got = ai_chat_url(u(c.base));
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, u(c.expected)) << c.base;
    }
}

TEST(AiWords, SplitAndFileNames) {
    // ASCII and full-width commas, "、", spaces and tabs all separate words, and neighbouring
    // separators such as ",," leave no empty word.
    EXPECT_EQ(_ai_split_words(u(" 好物,,推荐，实用、 平价\t新品 ")),
              QStringList({u("好物"), u("推荐"), u("实用"), u("平价"), u("新品")}));
    EXPECT_TRUE(_ai_split_words(u(" ，、 ")).isEmpty());
    // Both kinds of slash end a folder part, the blank entry is dropped, and the upper or lower
    // case of each name is kept.
    EXPECT_EQ(_ai_file_names({u("C:\\素材\\A.mp4"), u("  "), u("/x/y/b.MP4"), u("c.mp4")}),
              QStringList({u("A.mp4"), u("b.MP4"), u("c.mp4")}));
}

TEST(AiPrompt, ExactLinesWithAndWithoutFiles) {
    AiGenerationParams p;
    p.theme = u("  咖啡店  ");
    p.length = 80;
    p.topic_count = 2;
    p.required_words = u(" 拿铁，美式 ");
    // Asks for 3 items numbered from 11, without files. Audience, tone, forbidden words and extra
    // request are not set, so the expected text shows what stands in for them. The theme and the
    // word list are trimmed.
    const QString without = _ai_prompt(p, 3, 11, {});
    EXPECT_EQ(without,
              u("你是小红书内容运营文案助手。请为以下内容生成 3 条彼此不同的中文笔记文案。\n"
                "主题/产品：咖啡店\n"
                "目标人群：普通用户\n"
                "语气：自然真诚\n"
                "每条文案不超过 80 个汉字；每条提供 2 个话题。\n"
                "必须包含：拿铁，美式\n"
                "禁止使用：无\n"
                "补充要求：无\n"
                "本批编号从 11 开始。\n"
                "不要解释，不要使用 Markdown，只返回严格 JSON：\n"
                "{\"items\":[{\"caption\":\"文案\",\"topics\":[\"话题1\",\"话题2\"]}]}"));

    p.audience = u("学生");
    p.tone = u("轻松幽默");
    p.forbidden_words = u("最");
    // The "%1" must come out unchanged: with chained QString::arg calls, a later argument would be
    // put into text the user typed.
    p.custom_prompt = u("加表情 %1");
    const QString with = _ai_prompt(p, 2, 1, {u("一.mp4"), u("b \"q\".mp4")});
    const QStringList lines = with.split(QLatin1Char('\n'));
    // The prompt without files has 11 lines. Files add two after the batch number, the instruction
    // and the name list, and the last line then shows a "video" field as well.
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines[2], u("目标人群：学生"));
    EXPECT_EQ(lines[3], u("语气：轻松幽默"));
    EXPECT_EQ(lines[6], u("禁止使用：最"));
    EXPECT_EQ(lines[7], u("补充要求：加表情 %1"));
    EXPECT_EQ(lines[9], u("请严格按下面的视频文件名逐条生成，每个文件名只出现一次，返回的 video "
                          "必须与原文件名完全一致："));
    // The names are written as a JSON array, so the quotes inside a file name are escaped while
    // Chinese characters stay readable.
    EXPECT_EQ(lines[10], u("[\"一.mp4\", \"b \\\"q\\\".mp4\"]"));
    EXPECT_EQ(
        lines[12],
        u("{\"items\":[{\"video\":\"原始视频文件名\",\"caption\":\"文案\",\"topics\":[\"话题1\","
          "\"话题2\"]}]}"));
}

TEST(AiAnswer, ContentTextPartsAndMissing) {
    // Takes the content as raw JSON, so one wrapper serves both a plain string and a list of
    // parts.
    auto answer = [](const char* content_json) {
        return Json::parse(std::string(R"({"choices":[{"message":{"content":)") + content_json +
                           "}}]}");
    };
    EXPECT_EQ(_ai_answer_content(answer(R"("  {\"items\":[]}  ")")), u("{\"items\":[]}"));
    // Each part is trimmed before joining, which is why the blank after the colon disappears. A
    // bare string in the list counts like a text part.
    EXPECT_EQ(_ai_answer_content(answer(R"([{"type":"text","text":" {\"items\": "},
                                           {"type":"text","text":"[]} "}, " x "])")),
              u("{\"items\":[]}x"));
    EXPECT_EQ(error_of([] { _ai_answer_content(Json::parse(R"({"choices":[]})")); }),
              u("AI 接口没有返回文案内容。"));
    EXPECT_EQ(error_of([] { _ai_answer_content(Json::parse(R"([1,2])")); }),
              u("AI 接口没有返回文案内容。"));
    // A message supplied by the service takes precedence over the general "no content" text.
    EXPECT_EQ(
        error_of([] { _ai_answer_content(Json::parse(R"({"error":{"message":"额度不足"}})")); }),
        u("额度不足"));
}

TEST(AiAnswer, ReadsTheJsonInTheContent) {
    struct Case {
        const char* content;
        const char* items_or_error;  // the items as compact JSON, or the error message
    };
    // Code fences are removed with or without a language tag in either case, and a bare array is
    // accepted as the items. Talk around an object is skipped. The three messages differ: no
    // usable braces ("} 反了 {" has them in the wrong order), braces around text that does not
    // parse, and valid JSON that is neither object nor array, such as 42.
    const Case cases[] = {
        {"{\"items\":[{\"caption\":\"a\"}]}", R"([{"caption":"a"}])"},
        {"```json\n{\"items\":[{\"caption\":\"a\"}]}\n```", R"([{"caption":"a"}])"},
        {"```JSON {\"items\":[]} ```", "[]"},
        {"```\n[{\"caption\":\"b\"}]\n```", R"([{"caption":"b"}])"},
        {"[{\"caption\":\"b\"}]", R"([{"caption":"b"}])"},
        {"好的，结果如下：{\"items\":[{\"caption\":\"c\"}]} 希望有帮助", R"([{"caption":"c"}])"},
        {"抱歉，我无法完成。", "AI 返回内容不是有效 JSON，请更换模型或重试。"},
        {"", "AI 返回内容不是有效 JSON，请更换模型或重试。"},
        {"} 反了 {", "AI 返回内容不是有效 JSON，请更换模型或重试。"},
        {"结果 {\"items\": [ 坏 ]}", "AI 返回的文案格式无法识别，请重试。"},
        {"42", "AI 返回数据格式错误。"},
        {"\"text\"", "AI 返回数据格式错误。"},
    };
    for (const Case& c : cases) {
        QString got;
        try {
            got = QString::fromUtf8(
                _ai_read_content_json(u(c.content)).value("items", Json()).dump().c_str());
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, u(c.items_or_error)) << c.content;
    }
}

TEST(AiCleanItems, CaptionsTopicsWordsAndAliases) {
    // Required words are checked before the length cut: the third entry ends in 拿铁, loses it to
    // the cut and does not get it back.
    AiCleanRules rules;
    rules.length = 20;
    rules.topic_count = 2;
    rules.required_words = QStringList{u("拿铁")};
    rules.forbidden_words = QStringList{u("最"), u("第一")};
    rules.source = u("AI-DeepSeek API/m1");
    // The entries mix English and Chinese field names, and topics come as a list or as one string.
    // Topics lose extra "#" and blanks, get a single "#" each and stop at topic_count, so "#美食,
    // #探店 旅行  #周末" gives only the first two.
    const Json items = items_of(R"([
        {"caption": "  这家店的咖啡很香拿铁  ", "topics": ["#咖啡", " ##探店 ", "最好喝", "周 末"]},
        {"文案": "全城最好喝。", "topic": "#美食, #探店 旅行  #周末"},
        {"caption": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九拿铁"},
        {"caption": "", "话题": "咖啡", "指定账号": " 店长号 ", "文件名": " a.mp4 "},
        {"caption": "x拿铁", "account": "主号", "指定账号": "副号", "video": "", "视频": "v.mp4"},
        {"caption": "   ", "topics": ["  ", "#"]},
        "not an object",
        {"caption": "第一拿铁", "topics": "最"}
    ])");
    const QList<CopywritingItem> got = _ai_clean_items(items, rules);
    // Eight entries give six items. got[0] to got[4] line up with the first five entries; after
    // that the positions differ.
    ASSERT_EQ(got.size(), 6);
    EXPECT_EQ(got[0].caption, u("这家店的咖啡很香拿铁"));
    EXPECT_EQ(got[0].topic, u("#咖啡 #探店"));
    EXPECT_EQ(got[0].source, u("AI-DeepSeek API/m1"));
    // Forbidden word gone, then the missing required word added after "。".
    EXPECT_EQ(got[1].caption, u("全城好喝。拿铁"));
    EXPECT_EQ(got[1].topic, u("#美食 #探店"));
    // 31 characters, limit 20: the first 19 and "。".
    EXPECT_EQ(got[2].caption, u("一二三四五六七八九十一二三四五六七八九。"));
    EXPECT_EQ(got[2].topic, u(""));
    // An empty caption gets the words alone, without a leading "。".
    EXPECT_EQ(got[3].caption, u("拿铁"));
    EXPECT_EQ(got[3].topic, u("#咖啡"));
    EXPECT_EQ(got[3].account, u("店长号"));
    EXPECT_EQ(got[3].video, u("a.mp4"));
    // "account" wins over "指定账号" when both are filled, but the empty "video" in the same entry
    // gives way to "视频".
    EXPECT_EQ(got[4].account, u("主号"));
    EXPECT_EQ(got[4].video, u("v.mp4"));
    EXPECT_EQ(got[5].caption, u("拿铁"));
    EXPECT_EQ(got[5].topic, u(""));

    // A single object is not taken as a list of one; it yields no items.
    EXPECT_TRUE(_ai_clean_items(items_of(R"({"caption":"a"})"), rules).isEmpty());
}

TEST(AiCleanItems, LengthCutTrimsPunctuationAndCountsCodePoints) {
    struct Case {
        int length;
        const char* caption;
        const char* expected;
    };
    // A caption of exactly 20 stays whole. In the second row the first 19 characters end in "，。",
    // which is trimmed before the new "。", leaving 18. An emoji takes two QString units but counts
    // as one character, so 20 of them fit and 21 become 19 plus "。".
    const Case cases[] = {
        {20, "一二三四五六七八九十一二三四五六七八九十",
         "一二三四五六七八九十一二三四五六七八九十"},
        {20, "一二三四五六七八九十一二三四五六七，。 八九十一",
         "一二三四五六七八九十一二三四五六七。"},
        {20, "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
        {20, "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀。"},
    };
    for (const Case& c : cases) {
        AiCleanRules rules;
        rules.length = c.length;
        Json items = Json::array({Json{{"caption", c.caption}}});
        const auto got = _ai_clean_items(items, rules);
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].caption, u(c.expected)) << c.caption;
    }
}

TEST(AiMatchFiles, RequestedSpellingAndNextUnused) {
    struct Case {
        const char* name;
        QStringList returned;
        QStringList files;
        QStringList expected;
    };
    // Names are compared without folder and case, and the requested spelling is what remains.
    // Known names are settled before unknown ones: "zzz.mp4" comes first but gets b.mp4, because a
    // later item claims a.mp4. A file named twice stays with both items, and once no file is
    // unused the first is given again.
    const Case cases[] = {
        {"exact and case-differing",
         {u("A.MP4"), u("b.mp4"), u("dir/C.Mp4")},
         {u("a.mp4"), u("B.mp4"), u("c.mp4")},
         {u("a.mp4"), u("B.mp4"), u("c.mp4")}},
        {"unknown takes the next unused",
         {u("zzz.mp4"), u("a.mp4"), u("")},
         {u("a.mp4"), u("b.mp4"), u("c.mp4")},
         {u("b.mp4"), u("a.mp4"), u("c.mp4")}},
        {"twice matched stays",
         {u("a.mp4"), u("A.mp4"), u("x")},
         {u("a.mp4"), u("b.mp4"), u("c.mp4")},
         {u("a.mp4"), u("a.mp4"), u("b.mp4")}},
        {"none left gives the first",
         {u("a.mp4"), u("b.mp4"), u("q")},
         {u("a.mp4"), u("b.mp4")},
         {u("a.mp4"), u("b.mp4"), u("a.mp4")}},
        {"windows path", {u("D:\\素材\\视频一.MP4")}, {u("视频一.mp4")}, {u("视频一.mp4")}},
    };
    for (const Case& c : cases) {
        QList<CopywritingItem> items;
        for (const QString& v : c.returned) {
            CopywritingItem i;
            i.caption = u("c");
            i.video = v;
            items << i;
        }
        // Rewrites the video names in place, so the order of the items must not change.
        _ai_match_files(items, c.files);
        QStringList got;
        for (const auto& i : items) got << i.video;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(AiScrub, RemovesTheKeyEverywhere) {
    // The key is passed with blanks around it and still has to be found, so it is trimmed before
    // the search; both occurrences are masked.
    EXPECT_EQ(_ai_scrub_secret(u("Bearer sk-1 and sk-1"), u(" sk-1 ")),
              u("Bearer ****** and ******"));
    // An empty key must leave the text alone, since a plain replace would match an empty string
    // between all characters.
    EXPECT_EQ(_ai_scrub_secret(u("nothing"), u("")), u("nothing"));
}
