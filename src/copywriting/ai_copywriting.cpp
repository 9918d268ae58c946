/*
 * Generates captions by asking a chat-completions service for them in batches and turning each
 * reply into clean items. A run clamps its parameters once, then for each batch builds a prompt,
 * posts it, takes the content text out of the reply, reads the JSON inside that text, cleans the
 * entries and ties them to video files. Each stage throws an Error with a message for the
 * operator, and the first failure ends the run without a partial result. Errors raised while
 * requesting or reading a batch pass through one helper that masks the API key.
 */
#include "copywriting/ai_copywriting.h"

#include <QRegularExpression>
#include <QUrl>
#include <QVector>
#include <algorithm>
#include <climits>

#include "net/http_client.h"
#include "product/ai_providers.h"
#include "support/text.h"
#include "support/url_rules.h"

namespace chenglan {

namespace {

const char* const SYSTEM_MESSAGE = "只输出可解析的 JSON，文案真实自然，避免夸大和违规承诺。";
// Also bounds the token request: ten captions of 500 characters ask for 10 * (500 + 80) = 5800
// tokens, below the cap of 8192.
const int MAX_BATCH = 10;
// Ten captions of at most 500 characters and their topics are a few tens of kilobytes; anything
// near this is not an answer.
const qint64 MAX_REPLY_BYTES = 4 * 1024 * 1024;
// One batch may take this many times the idle time-out in all, so that a service sending a byte
// now and then cannot hold the generation forever.
const int TOTAL_TIMEOUT_FACTOR = 3;

// Backslashes become slashes first, so "D:\clips\a.mp4" gives "a.mp4" on every platform. Without a
// separator lastIndexOf returns -1 and the whole name is kept; a path of slashes alone gives an
// empty string.
QString file_name_part(const QString& path) {
    QString p = path.trimmed();
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// Accepts whatever type the model chose: a number 12 becomes "12", null becomes empty, and a list
// or object becomes its JSON text. Invalid UTF-8 is replaced during the dump, which would
// otherwise throw.
QString value_text(const Json& v) {
    if (v.is_string()) return json::to_qstring(v);
    if (v.is_null()) return QString();
    return text::from_utf8(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Returns null for a non-object as well as for an absent key, so lookups can be chained on
// unchecked input. A key holding JSON null still yields a pointer. The pointer refers into `obj`
// and must not outlive it.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Empty when the answer carries no error message, which callers take as the cue for their own
// wording. Tabs and line feeds survive the filter.
QString error_message_of(const Json& answer) {
    const Json* error = member(answer, "error");
    const Json* message = error ? member(*error, "message") : nullptr;
    if (!message || message->is_null()) return QString();
    // Control characters would cut or garble the message shown to the operator.
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x08\\x0b-\\x1f\\x7f]"));
    return value_text(*message).remove(control).trimmed();
}

// Two kinds of failure: nesting that is too deep throws before the parser runs, while a syntax
// error returns a discarded value that the caller has to test for.
Json parse_or_discard(const QString& s) {
    const std::string bytes = text::utf8(s);
    if (json::nests_deeper_than(bytes.data(), bytes.data() + bytes.size())) {
        throw Error(QStringLiteral("AI 返回的文案嵌套超过 %1 层，已拒绝读取。").arg(json::kMaxDepth));
    }
    return Json::parse(bytes, nullptr, false);
}

// The order of the keys is their priority. A blank value does not end the search, so an empty
// "caption" still lets "文案" supply the text.
QString first_non_empty(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (const Json* v = member(obj, key)) {
            const QString t = value_text(*v).trimmed();
            if (!t.isEmpty()) return t;
        }
    }
    return QString();
}

QString strip_trailing(QString s, const QString& chars) {
    while (!s.isEmpty() && (chars.contains(s.back()) || s.back().isSpace())) s.chop(1);
    return s;
}

// Counts code points, not UTF-16 units, so an emoji counts once and is never cut in half. With
// length 100, a caption of 120 points keeps 99, loses trailing punctuation and gains a full stop,
// ending at 100 or less. That bound needs a length of at least 2; the generation passes 20 or
// more.
QString cut_caption(const QString& caption, int length) {
    const QVector<uint> points = caption.toUcs4();
    if (points.size() <= length) return caption;
    const int keep = std::max(1, length - 1);
    QString cut = QString::fromUcs4(points.constData(), keep);
    return strip_trailing(cut, QStringLiteral("，。")) + QStringLiteral("。");
}

// Each name is dumped as a JSON string, so quotes and backslashes in a file name stay escaped
// inside the prompt.
QString json_name_list(const QStringList& names) {
    QStringList parts;
    for (const QString& n : names) {
        parts << text::from_utf8(json::str(n).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Failures of the batch loop leave through here, because a service or transport message may quote
// the key it was given.
[[noreturn]] void fail(const QString& message, const QString& secret) {
    throw Error(_ai_scrub_secret(message, secret));
}

}  // namespace

AiModelConfig AiModelConfig::from_json(const Json& config) {
    AiModelConfig c;
    c.provider = json::get_string(config, "provider");
    c.api_key = json::get_string(config, "api_key");
    c.api_base = json::get_string(config, "api_base");
    c.model = json::get_string(config, "model");
    return c;
}

// Trailing slashes go first, so a base ending in "/v1/" becomes "/v1/chat/completions" without a
// double slash, and a full endpoint address is recognised and returned unchanged. The scheme is
// checked here, before a request carrying the key is built.
QString ai_chat_url(const QString& api_base) {
    const QString base = text::strip_trailing_slashes(api_base.trimmed());
    if (base.isEmpty()) throw Error(QStringLiteral("AI 接口地址不能为空。"));
    if (!url_rules::is_https_or_local_http(base)) {
        throw Error(QStringLiteral("正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。"));
    }
    if (base.endsWith(QLatin1String("/chat/completions"))) return base;
    return base + QStringLiteral("/chat/completions");
}

// The result can be shorter than the input: blank names and names made only of slashes are
// dropped. Duplicates stay, since each entry stands for one item to write.
QStringList _ai_file_names(const QStringList& names) {
    QStringList out;
    for (const QString& n : names) {
        if (n.trimmed().isEmpty()) continue;
        const QString part = file_name_part(n);
        if (!part.isEmpty()) out << part;
    }
    return out;
}

QStringList _ai_split_words(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[,，、\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

// `batch_count` and `start_number` describe this batch only, while the other wishes come from the
// whole run. Blank fields get a neutral default, so no line of the prompt ends in nothing.
QString _ai_prompt(const AiGenerationParams& p, int batch_count, int start_number,
                   const QStringList& batch_files) {
    auto or_default = [](const QString& s, const QString& fallback) {
        const QString t = s.trimmed();
        return t.isEmpty() ? fallback : t;
    };
    const QString none = QStringLiteral("无");
    QStringList lines;
    lines << QStringLiteral(
                 "你是小红书内容运营文案助手。请为以下内容生成 %1 条彼此不同的中文笔记文案。")
                 .arg(batch_count);
    lines << QStringLiteral("主题/产品：") + or_default(p.theme, QStringLiteral("今日分享"));
    lines << QStringLiteral("目标人群：") + or_default(p.audience, QStringLiteral("普通用户"));
    lines << QStringLiteral("语气：") + or_default(p.tone, QStringLiteral("自然真诚"));
    lines << QStringLiteral("每条文案不超过 %1 个汉字；每条提供 %2 个话题。")
                 .arg(QString::number(p.length), QString::number(p.topic_count));
    lines << QStringLiteral("必须包含：") + or_default(p.required_words, none);
    lines << QStringLiteral("禁止使用：") + or_default(p.forbidden_words, none);
    lines << QStringLiteral("补充要求：") + or_default(p.custom_prompt, none);
    lines << QStringLiteral("本批编号从 %1 开始。").arg(start_number);
    if (!batch_files.isEmpty()) {
        lines << QStringLiteral(
            "请严格按下面的视频文件名逐条生成，每个文件名只出现一次，返回的 video "
            "必须与原文件名完全一致：");
        lines << json_name_list(batch_files);
    }
    lines << QStringLiteral("不要解释，不要使用 Markdown，只返回严格 JSON：");
    Json entry = Json::object();
    // The sample asks for "video" only when there are files to name; _ai_match_files uses the
    // returned value to pair items with them.
    if (!batch_files.isEmpty()) entry["video"] = "原始视频文件名";
    entry["caption"] = "文案";
    entry["topics"] = Json::array({"话题1", "话题2"});
    const Json schema = {{"items", Json::array({entry})}};
    lines << text::from_utf8(schema.dump());
    return lines.join(QLatin1Char('\n'));
}

// Content may be a plain value or a list of parts. Parts are trimmed one by one and joined without
// a separator; an object part without "text" adds nothing. When content is absent or null, the
// service's own error message is preferred over the general one, which also covers errors sent
// with a success status.
QString _ai_answer_content(const Json& answer) {
    const Json* choices = member(answer, "choices");
    const Json* content = nullptr;
    if (choices && choices->is_array() && !choices->empty()) {
        const Json* message = member(choices->front(), "message");
        if (message) content = member(*message, "content");
    }
    if (!content || content->is_null()) {
        const QString message = error_message_of(answer);
        throw Error(message.isEmpty() ? QStringLiteral("AI 接口没有返回文案内容。") : message);
    }
    if (!content->is_array()) return value_text(*content).trimmed();
    QString joined;
    for (const Json& part : *content) {
        if (part.is_object()) {
            const Json* t = member(part, "text");
            joined += t ? value_text(*t).trimmed() : QString();
        } else {
            joined += value_text(part).trimmed();
        }
    }
    return joined.trimmed();
}

// Copes with models that wrap the JSON despite the prompt: a Markdown fence is removed first, then
// the text is parsed as it stands. The result is always an object, which the caller's value()
// lookup requires.
Json _ai_read_content_json(const QString& content) {
    QString body = content.trimmed();
    if (body.startsWith(QLatin1String("```"))) {
        static const QRegularExpression opening(QStringLiteral("^```(?:json)?\\s*"),
                                                QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression closing(QStringLiteral("\\s*```$"));
        body.remove(opening);
        body.remove(closing);
    }
    Json doc = parse_or_discard(body);
    if (doc.is_discarded()) {
        // Second attempt for JSON surrounded by prose: from "好的：{…} 完成" only the part from the
        // first to the last brace is parsed.
        const int first = body.indexOf(QLatin1Char('{'));
        const int last = body.lastIndexOf(QLatin1Char('}'));
        if (first < 0 || last <= first) {
            throw Error(QStringLiteral("AI 返回内容不是有效 JSON，请更换模型或重试。"));
        }
        doc = parse_or_discard(body.mid(first, last - first + 1));
        if (doc.is_discarded()) throw Error(QStringLiteral("AI 返回的文案格式无法识别，请重试。"));
    }
    if (doc.is_array()) return Json{{"items", doc}};
    if (!doc.is_object()) throw Error(QStringLiteral("AI 返回数据格式错误。"));
    return doc;
}

// The order of steps matters: forbidden words go first, required words are added next, and the
// length limit comes last so that it covers the additions. Entries that are not objects, or have
// neither caption nor topics, are dropped, so the result may be shorter than the input; the
// generation compares its size with the batch.
QList<CopywritingItem> _ai_clean_items(const Json& items, const AiCleanRules& rules) {
    QList<CopywritingItem> out;
    if (!items.is_array()) return out;
    for (const Json& raw : items) {
        if (!raw.is_object()) continue;
        QString caption = first_non_empty(raw, {"caption", "文案"});

        // The alternative names are tried only when a key is absent. A "topics" key holding null
        // ends the search and gives no topics.
        const Json* topic_value = member(raw, "topics");
        if (!topic_value) topic_value = member(raw, "topic");
        if (!topic_value) topic_value = member(raw, "话题");
        QStringList topics;
        if (topic_value && topic_value->is_array()) {
            for (const Json& t : *topic_value) topics << value_text(t).trimmed();
        } else if (topic_value) {
            topics = _ai_split_words(value_text(*topic_value));
        }
        // All the leading marks at once: one by one would move the text once per mark.
        for (QString& t : topics) {
            int marks = 0;
            while (marks < t.size() && t[marks] == QLatin1Char('#')) ++marks;
            t.remove(0, marks);
        }

        // Plain, case-sensitive removal, also inside longer words. It can leave a topic empty; the
        // loop that builds the topic string skips those.
        for (const QString& word : rules.forbidden_words) {
            caption.remove(word);
            for (QString& t : topics) t.remove(word);
        }

        // Judged before the required words: appending them must not turn an empty answer into
        // an item that counts.
        const bool has_caption = !caption.trimmed().isEmpty();
        QStringList missing;
        for (const QString& word : rules.required_words) {
            if (!caption.contains(word) && !missing.contains(word)) missing << word;
        }
        // A final full stop is stripped and put back so it is not doubled: "好用。" lacking "防水" and
        // "轻便" becomes "好用。防水 轻便".
        if (!missing.isEmpty()) {
            const QString head = strip_trailing(caption, QStringLiteral("。")).trimmed();
            caption = (head.isEmpty() ? QString() : head + QStringLiteral("。")) +
                      missing.join(QLatin1Char(' '));
        }
        caption = cut_caption(caption.trimmed(), rules.length);

        // Topics are separated by spaces in the result, so a space inside one would split it: "旅行
        // 日记" becomes "#旅行日记". Empty topics do not count towards the limit.
        QStringList kept;
        static const QRegularExpression spaces(QStringLiteral("\\s+"));
        for (QString t : topics) {
            t.remove(spaces);
            if (t.isEmpty()) continue;
            kept << QLatin1Char('#') + t;
            if (kept.size() >= rules.topic_count) break;
        }
        const QString topic = kept.join(QLatin1Char(' '));
        if (!has_caption && topic.isEmpty()) continue;

        CopywritingItem item;
        item.caption = caption;
        item.topic = topic;
        item.account = first_non_empty(raw, {"account", "指定账号"});
        item.video = first_non_empty(raw, {"video", "视频", "文件名", "指定视频"});
        item.source = rules.source;
        out << item;
    }
    return out;
}

// Pairs by name in a first pass and by position in a second. For files a.mp4 and b.mp4 and
// returned names "x" and "A.MP4", the second item takes a.mp4 in the file's own spelling and the
// first gets b.mp4. Without files, the video the model returned is left as it is.
void _ai_match_files(QList<CopywritingItem>& items, const QStringList& batch_files) {
    if (batch_files.isEmpty()) return;
    QStringList unused = batch_files;
    QVector<bool> matched(items.size(), false);
    // Names the model got right are claimed first, so a stray item before them cannot take one.
    for (int i = 0; i < items.size(); ++i) {
        const QString returned = file_name_part(items[i].video).toCaseFolded();
        if (returned.isEmpty()) continue;
        for (const QString& name : batch_files) {
            if (name.toCaseFolded() != returned) continue;
            items[i].video = name;
            unused.removeOne(name);
            matched[i] = true;
            break;
        }
    }
    for (int i = 0; i < items.size(); ++i) {
        if (matched[i]) continue;
        items[i].video = unused.isEmpty() ? batch_files.front() : unused.takeFirst();
    }
}

QList<CopywritingItem> _ai_items_of_reply(int status, const QByteArray& reply, const QString& label,
                                          const AiCleanRules& rules) {
    if (json::nests_deeper_than(reply.constData(), reply.constData() + reply.size())) {
        throw Error(QStringLiteral("%1 返回的数据嵌套超过 %2 层，已拒绝读取。")
                        .arg(label, QString::number(json::kMaxDepth)));
    }
    const Json answer = Json::parse(reply.constBegin(), reply.constEnd(), nullptr, false);
    if (answer.is_discarded()) {
        throw Error(QStringLiteral("%1 返回了无法识别的响应（HTTP %2）。")
                        .arg(label, QString::number(status)));
    }
    // Tested after parsing so that the service's own explanation can be quoted. An error page that
    // is not JSON has already been reported above with its status.
    if (status >= 400) {
        QString message = error_message_of(answer);
        if (message.isEmpty()) message = QStringLiteral("请检查 API Key、模型名称、余额和接口地址。");
        throw Error(label + QStringLiteral(" 调用失败（HTTP ") + QString::number(status) +
                    QStringLiteral("）：") + message);
    }
    // A missing "items" becomes null, which cleans to an empty list; the caller then reports too
    // few captions.
    return _ai_clean_items(
        _ai_read_content_json(_ai_answer_content(answer)).value("items", Json()), rules);
}

QString _ai_scrub_secret(QString text, const QString& secret) {
    const QString key = secret.trimmed();
    // The blank check is needed because replacing an empty string would insert the mask between
    // all characters.
    if (!key.isEmpty()) text.replace(key, QStringLiteral("******"));
    return text;
}

// Batches run one after another on the calling thread, and so does `progress`. A count of 25 gives
// batches of 10, 10 and 5, numbered from 1, 11 and 21.
QList<CopywritingItem> generate_ai_copywriting(const AiModelConfig& config,
                                               const AiGenerationParams& params,
                                               const AiProgressCallback& progress) {
    const AiProviderPreset* preset = find_ai_provider_preset(config.provider.trimmed().toLower());
    if (!preset) throw Error(QStringLiteral("请选择受支持的 AI 平台。"));
    const QString api_key = config.api_key.trimmed();
    const QString model = config.model.trimmed();
    if (api_key.isEmpty()) {
        throw Error(QStringLiteral("尚未配置 API Key，请先到系统设置保存 AI 接口。"));
    }
    if (model.isEmpty()) throw Error(QStringLiteral("尚未选择 AI 模型，请先到系统设置完成配置。"));

    QStringList files = params.video_names ? _ai_file_names(*params.video_names) : QStringList();
    AiGenerationParams p = params;
    // A file list overrides the requested count: 12 files with a count of 3 give 12 items. Both
    // are then held to 500, so every item has its file.
    if (!files.isEmpty()) p.count = files.size();
    p.count = std::clamp(p.count, 1, 500);
    files = files.mid(0, p.count);
    p.length = std::clamp(p.length, 20, 500);
    p.topic_count = std::clamp(p.topic_count, 1, 10);

    AiCleanRules rules;
    rules.length = p.length;
    rules.topic_count = p.topic_count;
    rules.required_words = _ai_split_words(p.required_words);
    rules.forbidden_words = _ai_split_words(p.forbidden_words);
    rules.source = QStringLiteral("AI-") + preset->label + QLatin1Char('/') + model;

    const QString base = config.api_base.trimmed().isEmpty() ? preset->api_base : config.api_base;
    const QString url = ai_chat_url(base);
    HttpOptions options;
    options.headers.push_back(
        {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + api_key});
    const int timeout_ms =
        p._timeout_ms ? std::max(1, *p._timeout_ms) : std::max(15, p.timeout) * 1000;
    options.connect_timeout_ms = timeout_ms;
    options.read_timeout_ms = timeout_ms;
    // Multiplied in 64 bits and capped, since the product may exceed an int. The default of 120
    // seconds allows 360 seconds for a whole batch.
    options.total_timeout_ms = int(std::min<qint64>(INT_MAX, qint64(timeout_ms) * TOTAL_TIMEOUT_FACTOR));
    options.max_body_bytes = MAX_REPLY_BYTES;

    const QString& label = preset->label;
    HttpClient client;
    QList<CopywritingItem> collected;
    while (collected.size() < p.count) {
        const int batch_size = std::min(MAX_BATCH, p.count - int(collected.size()));
        const int start_number = collected.size() + 1;
        const QStringList batch_files =
            files.isEmpty() ? QStringList() : files.mid(collected.size(), batch_size);

        Json body;
        body["model"] = json::str(model);
        body["messages"] = Json::array(
            {Json{{"role", "system"}, {"content", SYSTEM_MESSAGE}},
             Json{{"role", "user"},
                  {"content", json::str(_ai_prompt(p, batch_size, start_number, batch_files))}}});
        body["temperature"] = 0.8;
        // The 80 extra per item leave room for topics and JSON syntax. One caption of 100
        // characters computes to 180 and is raised to 1200.
        body["max_tokens"] = std::clamp(batch_size * (p.length + 80), 1200, 8192);

        HttpResponse response;
        try {
            response = client.post_json(url, body, options);
        } catch (const HttpTooLarge&) {
            fail(QStringLiteral("%1 的回复超过 %2 MB 上限，已停止接收。")
                     .arg(label, QString::number(MAX_REPLY_BYTES / (1024 * 1024))),
                 api_key);
        } catch (const Error& e) {
            fail(QStringLiteral("无法连接 ") + label + QStringLiteral("：") + e.message(), api_key);
        }
        QList<CopywritingItem> items;
        try {
            items = _ai_items_of_reply(response.status, response.body, label, rules);
        } catch (const Error& e) {
            fail(e.message(), api_key);
        }
        // A short batch ends the run, because later items take their files by position in
        // `collected` and a gap would shift them.
        if (items.size() < batch_size) {
            fail(QStringLiteral("AI 本次只返回 %1 条有效文案，预期 %2 条，请重试。")
                     .arg(QString::number(items.size()), QString::number(batch_size)),
                 api_key);
        }
        // Surplus items are cut before matching, so they cannot claim a file name that a kept item
        // needs.
        items = items.mid(0, batch_size);
        _ai_match_files(items, batch_files);
        collected += items;
        if (progress) progress(collected.size(), p.count);
    }
    return collected.mid(0, p.count);
}

}  // namespace chenglan
