/*
 * Drives the copywriting generator against local fake chat servers and checks both the requests it
 * sends and what it makes of the replies. A test gives a server its script or responder before the
 * call, points a config at that server's address, and afterwards reads back the recorded requests.
 * The single-provider tests fix batching, limits, accepted answer shapes and error texts. The
 * distributed ones build on those rules and add the split by index, the merge back into material
 * order and the redo of a failed shard. Many error texts are compared word for word, so rewording
 * one in the generator means changing it here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "copywriting/ai_copywriting.h"
#include "copywriting/ai_copywriting_distributed.h"
#include "fake_chat_server.h"

using namespace chenglan;
using chenglan::sim::ChatReply;
using chenglan::sim::FakeChatServer;
using chenglan::sim::RecordedRequest;

namespace {

// Stands in for a real key in the configs below and is searched for in error messages by the leak
// test, so it must be a string that could not turn up there by chance.
const char* const KEY = "sk-test-SECRET-0042";

QString u(const char* s) {
    return QString::fromUtf8(s);
}

// The base URL comes from a running server, so the server has to outlive the calls made with this
// config.
AiModelConfig config_for(const FakeChatServer& server, const char* provider = "deepseek",
                         const char* key = KEY, const char* model = "m-fast") {
    return {u(provider), u(key), server.base_url(), u(model)};
}

// Catches Error alone; another exception type escapes and fails the test. When nothing is thrown
// the marker text comes back, which cannot equal an expected message, so a missing error shows as
// a mismatch.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// The text goes in as one JSON string and is not parsed here, so the generator has to find the
// JSON inside it, as it would with a model's answer.
ChatReply items_text(const std::string& content_text) {
    return ChatReply::content(Json(content_text));
}

// Builds the answer as text with no video names; captions count from 1, so n_items(2) holds 第1条
// and 第2条.
std::string n_items(int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) {
        items.push_back({{"caption", "第" + std::to_string(i + 1) + "条"}, {"topics", {"a", "b"}}});
    }
    return Json{{"items", items}}.dump();
}

// Numbers are padded to two digits, 素材00.mp4 to 素材24.mp4 for n = 25, so the names are distinct and
// an item's index can be read from its name.
QStringList file_names(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QStringLiteral("素材%1.mp4").arg(i, 2, 10, QLatin1Char('0'));
    return out;
}

}  // namespace

TEST(AiGenerate, SendsTheChatRequest) {
    FakeChatServer server;
    server.set_responder(&FakeChatServer::answer_items);
    AiGenerationParams p;
    p.theme = u("咖啡");
    p.length = 60;
    p.topic_count = 2;
    // The blank entry must be dropped and the folder stripped, which leaves 一.mp4 and 二.mp4. Two
    // names are left, so two items are requested although no count is set.
    p.video_names = QStringList({u("dir/一.mp4"), u("  "), u("二.mp4")});
    // Padding and capitals in the provider and the newline after the key must be gone by the time
    // the Bearer header and the source label are built.
    AiModelConfig config = config_for(server, " DeepSeek ", "  sk-test-SECRET-0042 \n");
    const auto items = generate_ai_copywriting(config, p);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.path, u("/v1/chat/completions"));
    EXPECT_EQ(r.headers.value(u("authorization")), u("Bearer sk-test-SECRET-0042"));
    EXPECT_TRUE(r.headers.value(u("content-type")).startsWith(u("application/json")));
    const Json expected_start = Json::parse(R"({"model":"m-fast","messages":[
        {"role":"system","content":"只输出可解析的 JSON，文案真实自然，避免夸大和违规承诺。"}]})");
    EXPECT_EQ(r.json["model"], "m-fast");
    ASSERT_EQ(r.json["messages"].size(), 2u);
    EXPECT_EQ(r.json["messages"][0], expected_start["messages"][0]);
    EXPECT_EQ(r.json["messages"][1]["role"], "user");
    // Rebuilds the prompt from the same parameters with the cleaned names, a batch of 2 and
    // numbering from 1. This ties the request to _ai_prompt without repeating its wording, so it
    // does not check the wording itself.
    EXPECT_EQ(r.prompt(), _ai_prompt(
                              [&] {
                                  AiGenerationParams q = p;
                                  return q;
                              }(),
                              2, 1, {u("一.mp4"), u("二.mp4")}));
    EXPECT_EQ(r.json["temperature"], 0.8);
    EXPECT_EQ(r.json["max_tokens"], 1200);
    // Comparing the whole list rules out extra fields and also fixes their order. That works
    // because Json keeps the order of the parsed body instead of sorting the keys.
    std::vector<std::string> keys;
    for (auto it = r.json.begin(); it != r.json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens"}));

    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].video, u("一.mp4"));
    EXPECT_EQ(items[1].video, u("二.mp4"));
    EXPECT_EQ(items[0].topic, u("#话题一 #话题二"));
    EXPECT_EQ(items[0].source, u("AI-DeepSeek API/m-fast"));
}

TEST(AiGenerate, BatchesOfTenWithTokenLimitAndProgress) {
    // One row is one job: the inputs as the caller gives them, then the expected size and token
    // limit per batch, and the prompt line that shows the inputs after clamping.
    struct Case {
        int count, length, topic_count;
        std::vector<int> batches;
        std::vector<int> max_tokens;
        const char* limits_line;
    };
    // Length is held to 20..500, topics to 1..10, and a count of 0 becomes 1. The token limits fit
    // batch size * (length + 80) with a floor of 1200: 10 * 180 = 1800 and 3 * 480 = 1440, while 5
    // * 180 = 900 is raised to 1200. The clamped length counts, so 900 gives 10 * 580 = 5800.
    const Case cases[] = {
        {25,
         100,
         3,
         {10, 10, 5},
         {1800, 1800, 1200},
         "每条文案不超过 100 个汉字；每条提供 3 个话题。"},
        {12, 500, 0, {10, 2}, {5800, 1200}, "每条文案不超过 500 个汉字；每条提供 1 个话题。"},
        {10, 900, 11, {10}, {5800}, "每条文案不超过 500 个汉字；每条提供 10 个话题。"},
        {3, 400, 3, {3}, {1440}, "每条文案不超过 400 个汉字；每条提供 3 个话题。"},
        {1, 5, 3, {1}, {1200}, "每条文案不超过 20 个汉字；每条提供 3 个话题。"},
        {0, 100, 3, {1}, {1200}, "每条文案不超过 100 个汉字；每条提供 3 个话题。"},
    };
    for (const Case& c : cases) {
        FakeChatServer server;
        server.set_responder(&FakeChatServer::answer_items);
        AiGenerationParams p;
        p.count = c.count;
        p.length = c.length;
        p.topic_count = c.topic_count;
        std::vector<std::pair<int, int>> progress;
        const auto items = generate_ai_copywriting(config_for(server), p, [&](int done, int total) {
            progress.emplace_back(done, total);
        });
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.batches.size()) << c.count;
        // Numbering runs on across batches: for 25 items the prompts start at 1, 11 and 21, and
        // progress after them reads 10, 20 and 25 of 25.
        int start = 1;
        int expected_total = std::max(1, c.count);
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].requested_count(), c.batches[i]);
            EXPECT_EQ(requests[i].json["max_tokens"], c.max_tokens[i]);
            const QStringList lines = requests[i].prompt().split(QLatin1Char('\n'));
            // Prompt lines are picked by position, so a line added to the prompt above either of
            // these shifts the index and breaks the check.
            EXPECT_EQ(lines[4], u(c.limits_line));
            EXPECT_EQ(lines[8], QStringLiteral("本批编号从 %1 开始。").arg(start));
            start += c.batches[i];
            EXPECT_EQ(progress[i], std::make_pair(start - 1, expected_total));
        }
        EXPECT_EQ(items.size(), expected_total);
    }
}

// 600 is cut to 500 before batching, hence 500 / 10 = 50 requests and no error for the caller.
TEST(AiGenerate, CountIsCappedAt500) {
    FakeChatServer server;
    server.set_responder(&FakeChatServer::answer_items);
    AiGenerationParams p;
    p.count = 600;
    EXPECT_EQ(generate_ai_copywriting(config_for(server), p).size(), 500);
    EXPECT_EQ(server.requests().size(), 50u);
}

// The same two items arrive in a code fence, between prose, as a bare array without the "items"
// wrapper, and as a list of text parts. All four must read alike.
TEST(AiGenerate, ReadsAnswerShapes) {
    const std::string two = n_items(2);
    // The cut after 7 characters falls inside the key, leaving {"items in the first part. Neither
    // part parses alone, so the parts must be joined before parsing. The cut is within ASCII, so
    // no multi-byte character is split.
    Json parts = Json::array({Json{{"type", "text"}, {"text", two.substr(0, 7)}},
                              Json{{"type", "text"}, {"text", two.substr(7)}}});
    const ChatReply replies[] = {
        items_text("```json\n" + two + "\n```"),
        items_text("当然！下面是结果：\n" + two + "\n以上。"),
        items_text(Json::parse(two)["items"].dump()),
        ChatReply::content(parts),
    };
    for (const ChatReply& reply : replies) {
        FakeChatServer server;
        server.script({reply});
        AiGenerationParams p;
        p.count = 2;
        const auto items = generate_ai_copywriting(config_for(server), p);
        ASSERT_EQ(items.size(), 2) << reply.body.constData();
        EXPECT_EQ(items[0].caption, u("第1条"));
        EXPECT_EQ(items[1].topic, u("#a #b"));
    }
}

TEST(AiGenerate, FailuresCarryTheOperatorsMessage) {
    ChatReply not_json;
    not_json.status = 502;
    not_json.body = "<html>Bad gateway</html>";
    not_json.content_type = "text/html";
    // A null content differs from unreadable text: the reply itself is well formed, so it gets its
    // own message.
    ChatReply no_content = ChatReply::content(Json());
    // The status is left at its default, so the error has to be noticed in the body; its message
    // is then passed on without the provider prefix that HTTP failures carry.
    ChatReply error_200;
    error_200.body = R"({"error":{"message":"model busy"}})";
    // Far beyond the limit of 100 levels, and deep enough that a plainly recursive reader could
    // exhaust the stack. It is sent once as the reply body and once as the content string, because
    // the two are parsed separately and have separate messages.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ChatReply nested_reply;
    nested_reply.body = QByteArray::fromStdString(deep);
    ChatReply oversized = items_text(n_items(1));
    // Well-formed JSON a little over 5 MB, so it passes the 4 MB limit on size without being
    // malformed.
    oversized.body = "{\"pad\":\"" + QByteArray(5 * 1024 * 1024, 'x') + "\"}";
    struct Case {
        const char* name;
        std::vector<ChatReply> replies;
        int count;
        const char* expected;
    };
    // Replies are handed out in order, one per batch. The short-batch message counts the failing
    // batch and not the job: with 12 items the first batch is full, the second brings 1 of 2, and
    // the text says 1 and 2. An "items" value that is not a list counts as zero items, while prose
    // without JSON is reported as invalid.
    const Case cases[] = {
        {"short batch",
         {items_text(n_items(9))},
         10,
         "AI 本次只返回 9 条有效文案，预期 10 条，请重试。"},
        {"short second batch",
         {items_text(n_items(10)), items_text(n_items(1))},
         12,
         "AI 本次只返回 1 条有效文案，预期 2 条，请重试。"},
        {"401 with message",
         {ChatReply::error(401, u("Authentication Fails"))},
         1,
         "DeepSeek API 调用失败（HTTP 401）：Authentication Fails"},
        {"401 without message",
         {ChatReply::error(401, QString())},
         1,
         "DeepSeek API 调用失败（HTTP 401）：请检查 API Key、模型名称、余额和接口地址。"},
        {"not json", {not_json}, 1, "DeepSeek API 返回了无法识别的响应（HTTP 502）。"},
        {"no content", {no_content}, 1, "AI 接口没有返回文案内容。"},
        {"error with 200", {error_200}, 1, "model busy"},
        {"prose only", {items_text("无法生成")}, 1, "AI 返回内容不是有效 JSON，请更换模型或重试。"},
        {"items not a list",
         {items_text(R"({"items":{"caption":"x"}})")},
         1,
         "AI 本次只返回 0 条有效文案，预期 1 条，请重试。"},
        {"nested reply", {nested_reply}, 1, "DeepSeek API 返回的数据嵌套超过 100 层，已拒绝读取。"},
        {"nested content", {items_text(deep)}, 1, "AI 返回的文案嵌套超过 100 层，已拒绝读取。"},
        {"oversized reply", {oversized}, 1, "DeepSeek API 的回复超过 4 MB 上限，已停止接收。"},
    };
    for (const Case& c : cases) {
        FakeChatServer server;
        server.script(c.replies);
        AiGenerationParams p;
        p.count = c.count;
        EXPECT_EQ(error_of([&] { generate_ai_copywriting(config_for(server), p); }), u(c.expected))
            << c.name;
    }
}

TEST(AiGenerate, SlowAndRefusedServersCannotBeReached) {
    {
        FakeChatServer server;
        ChatReply slow = items_text(n_items(1));
        // Ten times the 300 ms timeout set below, so the timeout fires well before the reply even
        // on a slow machine.
        slow.delay_ms = 3000;
        server.script({slow});
        AiGenerationParams p;
        p._timeout_ms = 300;
        const QString message =
            error_of([&] { generate_ai_copywriting(config_for(server, "qwen"), p); });
        EXPECT_TRUE(message.startsWith(u("无法连接 阿里云百炼·通义千问：")))
            << message.toStdString();
        EXPECT_TRUE(message.contains(u("超时"))) << message.toStdString();
    }
    // The port is read while the server is alive and used after the block has destroyed it, so the
    // connection meets a port that this test no longer listens on.
    int port = 0;
    {
        FakeChatServer gone;
        port = gone.port();
    }
    AiModelConfig config{u("doubao"), u(KEY),
                         QStringLiteral("http://127.0.0.1:%1/api/v3").arg(port), u("m")};
    const QString message =
        error_of([&] { generate_ai_copywriting(config, AiGenerationParams()); });
    EXPECT_TRUE(message.startsWith(u("无法连接 豆包 API（火山方舟）："))) << message.toStdString();
}

TEST(AiGenerate, RejectsIncompleteSettings) {
    struct Case {
        AiModelConfig config;
        const char* expected;
    };
    const Case cases[] = {
        {{u("openai"), u(KEY), u("http://127.0.0.1:9/v1"), u("m")}, "请选择受支持的 AI 平台。"},
        {{u("deepseek"), u("  "), u("http://127.0.0.1:9/v1"), u("m")},
         "尚未配置 API Key，请先到系统设置保存 AI 接口。"},
        {{u("deepseek"), u(KEY), u("http://127.0.0.1:9/v1"), u(" ")},
         "尚未选择 AI 模型，请先到系统设置完成配置。"},
        {{u("deepseek"), u(KEY), u("http://ai.example.com/v1"), u("m")},
         "正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { generate_ai_copywriting(c.config, AiGenerationParams()); }),
                  u(c.expected));
    }
}

// Servers that echo what they were sent must not carry the key into our messages.
TEST(AiGenerate, KeyNeverLeavesInAMessage) {
    // Makes a responder for one status, captured by value because the responder outlives this
    // call. With 200 the echoed text becomes the answer's content, and the body is cut at 50 bytes
    // so it holds no complete JSON; the failure then comes from reading the content and not from
    // the HTTP status.
    auto echo = [](int status) {
        return [status](const RecordedRequest& r) {
            const QString dump =
                QStringLiteral("headers: Authorization=%1 body=%2")
                    .arg(r.headers.value(u("authorization")), QString::fromUtf8(r.body.left(50)));
            if (status == 200) return items_text("your key " + dump.toStdString() + " is odd");
            return ChatReply::error(status, dump);
        };
    };
    for (int status : {401, 500, 200}) {
        FakeChatServer server;
        server.set_responder(echo(status));
        const QString message =
            error_of([&] { generate_ai_copywriting(config_for(server), AiGenerationParams()); });
        EXPECT_FALSE(message.contains(u(KEY))) << message.toStdString();
        // Without this, a call that wrongly succeeded would pass the check above, since the marker
        // text contains no key either.
        EXPECT_NE(message, u("<no error>"));
    }
    FakeChatServer server;
    server.set_responder(echo(401));
    // Both providers share one server but use different keys. Their errors are joined into one
    // message, so each key has to be removed from its own provider's part.
    QList<AiModelConfig> configs{config_for(server, "deepseek"),
                                 config_for(server, "qwen", "sk-other-KEY-77")};
    AiGenerationParams p;
    p.count = 4;
    const QString message = error_of([&] { generate_ai_copywriting_distributed(configs, p); });
    EXPECT_TRUE(message.startsWith(u("所选 AI 模型均生成失败："))) << message.toStdString();
    EXPECT_FALSE(message.contains(u(KEY)));
    EXPECT_FALSE(message.contains(u("sk-other-KEY-77")));
}

namespace {

// Owns the three servers so that they live as long as the configs pointing at them. The order in
// configs() decides the shards: with three usable configs, a takes indexes 0, 3, 6 and so on, b
// those from 1, c those from 2.
struct ThreeProviders {
    FakeChatServer a, b, c;
    QList<AiModelConfig> configs() const {
        return {config_for(a, "deepseek", "sk-a"), config_for(b, "qwen", "sk-b"),
                config_for(c, "doubao", "sk-c")};
    }
};

// Joins the files in the order the requests were recorded, so a redone shard shows up after the
// provider's own files.
QStringList all_files(const FakeChatServer& s) {
    QStringList out;
    for (const auto& r : s.requests()) out += r.requested_files();
    return out;
}

QStringList videos(const QList<CopywritingItem>& items) {
    QStringList out;
    for (const auto& i : items) out << i.video;
    return out;
}

}  // namespace

TEST(AiDistributed, ShardsByIndexModuloAndKeepsMaterialOrder) {
    ThreeProviders p3;
    for (FakeChatServer* s : {&p3.a, &p3.b, &p3.c}) s->set_responder(&FakeChatServer::answer_items);
    AiGenerationParams p;
    p.video_names = file_names(25);
    // Shards may report from different threads, so the callback locks before it appends. The reads
    // further down take no lock and rely on no callback arriving once the call has returned.
    std::mutex mutex;
    std::vector<std::pair<int, int>> progress;
    const auto items = generate_ai_copywriting_distributed(p3.configs(), p, [&](int d, int t) {
        std::lock_guard<std::mutex> lock(mutex);
        progress.emplace_back(d, t);
    });

    const QStringList files = file_names(25);
    // Expected files of one shard: from 0 the indexes 0, 3, ... 24 make 9 files, from 1 the
    // indexes 1, 4, ... 22 make 8.
    auto every = [&](int from) {
        QStringList out;
        for (int i = from; i < 25; i += 3) out << files[i];
        return out;
    };
    EXPECT_EQ(all_files(p3.a), every(0));
    EXPECT_EQ(all_files(p3.b), every(1));
    EXPECT_EQ(all_files(p3.c), every(2));
    EXPECT_EQ(every(0).size(), 9);
    EXPECT_EQ(every(1).size(), 8);
    for (FakeChatServer* s : {&p3.a, &p3.b, &p3.c}) {
        for (const auto& r : s->requests()) EXPECT_LE(r.requested_count(), 10);
    }
    // The shard of 9 fits in one batch of 10. Batching is done per shard, not over the 25 files
    // before the split.
    EXPECT_EQ(p3.a.requests().size(), 1u);
    // The shards interleave, so the results must be put back by original index and not simply
    // appended shard by shard.
    EXPECT_EQ(videos(items), files);
    EXPECT_EQ(items[0].source, u("AI-DeepSeek API/m-fast"));
    EXPECT_EQ(items[1].source, u("AI-阿里云百炼·通义千问/m-fast"));
    EXPECT_EQ(items[2].source, u("AI-豆包 API（火山方舟）/m-fast"));
    ASSERT_FALSE(progress.empty());
    // The last report must be complete. For the earlier ones just the total and the upper bound
    // are checked, as the order in which shards finish is not fixed.
    EXPECT_EQ(progress.back(), std::make_pair(25, 25));
    for (const auto& [d, t] : progress) {
        EXPECT_EQ(t, 25);
        EXPECT_LE(d, 25);
    }
}

TEST(AiDistributed, FailedShardIsRedoneByAProviderThatSucceeded) {
    ThreeProviders p3;
    p3.a.set_responder(&FakeChatServer::answer_items);
    p3.c.set_responder(&FakeChatServer::answer_items);
    // The second provider answers one item short for its batch.
    p3.b.set_responder([](const RecordedRequest& r) {
        Json items = Json::array();
        const QStringList files = r.requested_files();
        // Stops one file early: the shard has 8 files, 7 come back, and the short batch makes the
        // whole shard fail.
        for (int i = 0; i + 1 < files.size(); ++i) {
            items.push_back({{"video", files[i].toStdString()}, {"caption", "x"}});
        }
        return items_text(Json{{"items", items}}.dump());
    });
    AiGenerationParams p;
    p.video_names = file_names(25);
    const auto items = generate_ai_copywriting_distributed(p3.configs(), p);

    ASSERT_EQ(items.size(), 25);
    EXPECT_EQ(videos(items), file_names(25));
    // The failing provider is asked once; its shard goes to another provider and is not retried
    // here.
    EXPECT_EQ(p3.b.requests().size(), 1u);
    // The redo went to one of the successful providers, after its own shard.
    const QStringList every1 = [&] {
        QStringList out;
        for (int i = 1; i < 25; i += 3) out << file_names(25)[i];
        return out;
    }();
    const QStringList a_files = all_files(p3.a), c_files = all_files(p3.c);
    // Skips the provider's own files, 9 for a and 8 for c, so what remains must be exactly the
    // failed shard in order. Either provider may have taken it, so both are accepted.
    EXPECT_TRUE(a_files.mid(9) == every1 || c_files.mid(8) == every1);
    EXPECT_TRUE(items[1].source.startsWith(u("AI-DeepSeek")) ||
                items[1].source.startsWith(u("AI-豆包")));
    // The whole shard is redone by one provider, including the 7 items that had come back, and the
    // source names the provider that did the work.
    for (int i = 1; i < 25; i += 3) EXPECT_EQ(items[i].source, items[1].source);
}

TEST(AiDistributed, AllFailingAndRedoFailing) {
    {
        FakeChatServer a, b;
        a.set_responder([](const RecordedRequest&) { return ChatReply::error(401, u("bad key")); });
        b.set_responder([](const RecordedRequest&) { return ChatReply::error(429, QString()); });
        AiGenerationParams p;
        p.count = 6;
        const QString message = error_of([&] {
            generate_ai_copywriting_distributed({config_for(a, "deepseek"), config_for(b, "qwen")},
                                                p);
        });
        const QString ea = u("DeepSeek API 调用失败（HTTP 401）：bad key");
        const QString eb = u(
            "阿里云百炼·通义千问 调用失败（HTTP 429）：请检查 API Key、模型名称、余额和接口地址。");
        const QString prefix = u("所选 AI 模型均生成失败：");
        // Shards fail in no fixed order, so the two messages may be joined either way round.
        EXPECT_TRUE(message == prefix + ea + u("；") + eb || message == prefix + eb + u("；") + ea)
            << message.toStdString();
    }
    {
        FakeChatServer a, b;
        // Lets the first request through and fails the later ones. The redo comes after the
        // provider's own shard, so that shard of 2 files succeeds and the redo gets the 500.
        // Atomic, so the count holds whichever thread runs the responder.
        std::atomic<int> calls{0};
        a.set_responder([&](const RecordedRequest& r) {
            if (calls++ == 0) return FakeChatServer::answer_items(r);
            return ChatReply::error(500, u("overloaded"));
        });
        b.set_responder([](const RecordedRequest&) { return ChatReply::error(401, u("bad key")); });
        AiGenerationParams p;
        p.video_names = file_names(4);
        // Here the order is fixed: the original failure first, then the result of the redo.
        EXPECT_EQ(error_of([&] {
                      generate_ai_copywriting_distributed(
                          {config_for(a, "deepseek"), config_for(b, "qwen")}, p);
                  }),
                  u("模型生成失败且自动转交仍失败：阿里云百炼·通义千问 调用失败（HTTP 401）：bad "
                    "key；转交结果：DeepSeek API 调用失败（HTTP 500）：overloaded"));
    }
}

TEST(AiDistributed, ConfigurationChecksAndSmallCounts) {
    FakeChatServer a;
    a.set_responder(&FakeChatServer::answer_items);
    // A blank key and an empty model both make a config unusable. With none left the call stops
    // before sending, which the count of 1 for this server further down confirms.
    EXPECT_EQ(error_of([&] {
                  generate_ai_copywriting_distributed(
                      {config_for(a, "deepseek", " "), config_for(a, "qwen", KEY, "")},
                      AiGenerationParams());
              }),
              u("请至少勾选一个已经保存 API Key 的 AI 模型。"));
    // Fewer items than providers: empty shards are not run.
    FakeChatServer b, c;
    b.set_responder(&FakeChatServer::answer_items);
    c.set_responder(&FakeChatServer::answer_items);
    AiGenerationParams p;
    // Indexes 0 and 1 go to the first two providers, and the third has nothing to ask for.
    p.count = 2;
    const auto items = generate_ai_copywriting_distributed(
        {config_for(a, "deepseek"), config_for(b, "qwen"), config_for(c, "doubao")}, p);
    EXPECT_EQ(items.size(), 2);
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(c.requests().size(), 0u);
}
