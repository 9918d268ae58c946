// Drivers whose input is one text: pasted proxy text, the bridge's heads and its upstreams'
// replies, AI answers, the update feed, the cloud service's replies and the worker protocol.
#include <QDir>
#include <QUrl>

#include "copywriting/ai_copywriting.h"
#include "fuzz.h"
#include "services/cloud/cloud_video_client.h"
#include "services/proxies/bridge_wire.h"
#include "services/proxies/proxy_ops.h"
#include "services/publishing/account_worker.h"
#include "update_client/incremental_update_client.h"

namespace chenglan::fuzz {

namespace {

std::vector<std::string> lines_of(std::initializer_list<const char*> texts) {
    return std::vector<std::string>(texts.begin(), texts.end());
}

// ---- pasted proxy text -------------------------------------------------------------------

const Register proxy_text{{
    "proxy_text",
    [] {
        return lines_of({"socks5://user:pass@10.0.0.2:1080", "http://127.0.0.1:8080",
                         "1.2.3.4|8000|u|p", "proxy.example.com:3128", "https://a:b@[::1]:443",
                         "  socks5h://名字:密码@例子.测试:1080  ", "socks5://u%40x:p%3A@h:1"});
    },
    [](Mutator& m, const std::vector<std::string>& seeds) {
        static const std::vector<std::string> tokens = {
            "://", "@", ":", "|", "[", "]", "%", "%00", "socks5://", "http://", "65536", "0",
            "\t", "\n", "中", "\xff"};
        return m.bytes(seeds[m.below(seeds.size())], tokens, seeds[m.below(seeds.size())]);
    },
    [](const std::string& input) {
        const ParsedProxyText p = parse_proxy_text(QString::fromUtf8(input.data(), int(input.size())));
        if (p.port < 1 || p.port > 65535 || p.host.isEmpty()) fault("accepted without a place");
        ProxyEndpoint endpoint;
        endpoint.protocol = p.protocol;
        endpoint.host = p.host;
        endpoint.port = p.port;
        endpoint.username = p.username;
        proxy_display(endpoint);
        proxy_protocol_error(endpoint);
        return accepted();
    },
}};

// ---- the bridge: request heads and upstream replies ---------------------------------------

const Register bridge{{
    "bridge",
    [] {
        return std::vector<std::string>({"HCONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
                         "HGET http://example.com/a?b#c HTTP/1.1\r\nHost: example.com\r\n"
                         "Proxy-Authorization: Basic eA==\r\n\r\nbody",
                         "HGET /x HTTP/1.1\r\nhost: [::1]:8080\r\n\r\n",
                         "HGET https://[::1]:8443/ HTTP/1.0\r\n\r\n",
                         "CHTTP/1.1 200 Connection established\r\n\r\n",
                         "CHTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
                         std::string("S\x05\x02\x01\x00\x05\x00\x00\x01\x01", 10),
                         std::string("S\x05\x00\x01\x00\x05\x00\x00\x03\x00", 10)});
    },
    [](Mutator& m, const std::vector<std::string>& seeds) {
        static const std::vector<std::string> tokens = {
            "\r\n", "\r\n\r\n", ":", "://", "[", "]", " ", "Host:", "CONNECT ", "HTTP/1.1 200",
            "\x05", "\xff", "\x03", "\x04", "65535", "65536", ":0"};
        const std::string& seed = seeds[m.below(seeds.size())];
        std::string out = m.bytes(seed.substr(1), tokens, seeds[m.below(seeds.size())].substr(1));
        return seed.substr(0, 1) + out;
    },
    [](const std::string& input) {
        if (input.empty()) return accepted();
        const std::string body = input.substr(1);
        switch (input[0]) {
            case 'H': {
                bridge_wire::RequestHead head;
                if (!bridge_wire::parse_request_head(body, &head))
                    return refused(QStringLiteral("请求头无法转发"));
                if (head.where.host.empty() || head.where.port < 1 || head.where.port > 65535)
                    fault("a head accepted without a place to go");
                bridge_wire::origin_form(head.target);
                bridge_wire::forward_head(body, "Basic eA==");
                return accepted();
            }
            case 'C':
                return bridge_wire::connect_reply_accepted(body)
                           ? accepted()
                           : refused(QStringLiteral("上游拒绝 CONNECT"));
            default: {
                std::string b = body;
                // Method reply, auth reply, connect reply head, and whether a password was offered.
                b.resize(std::max<std::size_t>(b.size(), 9), '\0');
                const auto* u = reinterpret_cast<const unsigned char*>(b.data());
                const auto method = bridge_wire::socks_method(u, u[8] & 1);
                if (method == bridge_wire::SocksMethod::Password && !(u[8] & 1))
                    fault("a method that was not offered");
                if (method == bridge_wire::SocksMethod::Refused)
                    return refused(QStringLiteral("SOCKS5 方法被拒绝"));
                if (!bridge_wire::socks_auth_accepted(u + 2))
                    return refused(QStringLiteral("SOCKS5 认证被拒绝"));
                const int rest = bridge_wire::socks_connect_rest(u + 4);
                if (rest == bridge_wire::kSocksRefused)
                    return refused(QStringLiteral("SOCKS5 连接被拒绝"));
                if (rest != bridge_wire::kSocksNameFollows && rest != 6 && rest != 18)
                    fault("an address length of another kind");
                return accepted();
            }
        }
    },
}};

// ---- AI answers -----------------------------------------------------------------------------

std::string chat_reply(const Json& content) {
    return Json{{"id", "x"},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", {{"role", "assistant"},
                                                           {"content", content}}}}})}}
        .dump();
}

const Register ai_answer{{
    "ai_answer",
    [] {
        const Json items = {{"items",
                             Json::array({Json{{"caption", "第一条文案"},
                                               {"topics", Json::array({"旅行", "#美食"})},
                                               {"video", "素材01.mp4"}},
                                          Json{{"文案", "第二条"}, {"话题", "a，b、c"}}})}};
        return std::vector<std::string>{
            "200\n" + chat_reply(items.dump()),
            "200\n" + chat_reply("```json\n" + items.dump() + "\n```"),
            "200\n" + chat_reply("好的：" + items["items"].dump() + " 以上"),
            "200\n" + chat_reply(Json::array({Json{{"type", "text"}, {"text", items.dump()}}})),
            "401\n" + Json{{"error", {{"message", "Authentication Fails"}}}}.dump(),
        };
    },
    [](Mutator& m, const std::vector<std::string>& seeds) {
        // The content is a JSON text inside the reply: mutate that text as well.
        const std::string& seed = seeds[m.below(seeds.size())];
        const std::size_t nl = seed.find('\n');
        std::string status = seed.substr(0, nl);
        if (m.chance(10)) status = std::to_string(m.below(600));
        Json reply = Json::parse(seed.substr(nl + 1), nullptr, false);
        Json* content = nullptr;
        if (reply.contains("choices")) content = &reply["choices"][0]["message"]["content"];
        if (content && content->is_string() && m.below(2)) {
            const std::string inner = content->get<std::string>();
            *content = m.below(2) ? mutate_json_text(m, {inner}) : m.bytes(inner, json_tokens(), seed);
            return status + "\n" + reply.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        return status + "\n" + mutate_json_text(m, {seed.substr(nl + 1)});
    },
    [](const std::string& input) {
        const std::size_t nl = input.find('\n');
        const int status = nl == std::string::npos ? 200 : std::atoi(input.substr(0, nl).c_str());
        const QByteArray body = QByteArray::fromStdString(
            nl == std::string::npos ? input : input.substr(nl + 1));
        AiCleanRules rules;
        rules.required_words = QStringList{QStringLiteral("必带")};
        rules.forbidden_words = QStringList{QStringLiteral("禁")};
        QList<CopywritingItem> items =
            _ai_items_of_reply(status, body, QStringLiteral("DeepSeek API"), rules);
        for (const CopywritingItem& item : items) {
            if (item.caption.toUcs4().size() > rules.length) fault("a caption beyond its length");
        }
        _ai_match_files(items, {QStringLiteral("素材01.mp4"), QStringLiteral("素材02.mp4")});
        return items.isEmpty() ? refused(QStringLiteral("没有有效文案")) : accepted();
    },
}};

// ---- the update feed ----------------------------------------------------------------------

const IncrementalUpdateClient& update_client() {
    static const IncrementalUpdateClient* client = [] {
        const QString path = scratch_dir() + QStringLiteral("/update/config.json");
        Json config = IncrementalUpdateClient::default_config();
        config["allowed_hosts"] = Json::array({"updates.example.com"});
        config["product"] = "chenglan-matrix";
        QDir().mkpath(scratch_dir() + QStringLiteral("/update"));
        write_bytes(path, config.dump());
        return new IncrementalUpdateClient(path, QStringLiteral("1.2.0"), 120);
    }();
    return *client;
}

const Register update_feed{{
    "update_feed",
    [] {
        const std::string digest(64, 'a');
        const Json entry = {{"targetVersionCode", 130}, {"targetVersion", "1.3.0"},
                            {"url", "https://updates.example.com/p/120-130.zip"},
                            {"sha256", digest}, {"size", 123456}, {"notes", "修复"}};
        Json feed = {{"format", "chenglan-update-feed-v1"}, {"product", "chenglan-matrix"},
                     {"latest", {{"version", "1.3.0"}, {"versionCode", 130}, {"notes", "新版"}}},
                     {"deltas", {{"120", entry}}}};
        Json universal = feed;
        universal.erase("deltas");
        universal["universal"] = entry;
        Json step = feed;
        step["latest"]["versionCode"] = 140;
        return std::vector<std::string>{feed.dump(), universal.dump(), step.dump()};
    },
    [](Mutator& m, const std::vector<std::string>& seeds) { return mutate_json_text(m, seeds); },
    [](const std::string& input) {
        const std::optional<UpdateRelease> release =
            update_client().read_feed(QByteArray::fromStdString(input));
        if (!release) return refused(QStringLiteral("已是最新版本"));
        const QUrl url(release->url);
        if (release->version_code <= 120 || url.scheme() != QLatin1String("https") ||
            url.host() != QLatin1String("updates.example.com"))
            fault("a release that is no step forward or from elsewhere");
        return accepted();
    },
}};

// ---- the cloud service's replies ------------------------------------------------------------

const Register cloud_reply{{
    "cloud_reply",
    [] {
        return lines_of(
            {R"({"code":200,"msg":"ok","total":2,"rows":[{"id":17,"taskName":"春季","publishNum":3,"completeNum":"2","taskType":"1"},{"id":"18","taskName":"","publishNum":-1}]})",
             R"({"code":0,"total":3,"rows":["https://cdn.example.com/a/1.mp4","https://cdn.example.com/a/2.MOV?x=1","http://plain.example.com/3.mp4"]})",
             R"({"code":500,"msg":"服务维护中"})", R"({"rows":null})"});
    },
    [](Mutator& m, const std::vector<std::string>& seeds) { return mutate_json_text(m, seeds); },
    [](const std::string& input) {
        const Json payload = CloudVideoClient::read_reply(QByteArray::fromStdString(input));
        const auto rows = payload.find("rows");
        if (rows == payload.end() || !rows->is_array()) return refused(QStringLiteral("没有列表"));
        const QString app_dir = scratch_dir() + QStringLiteral("/app");
        int index = 0;
        for (const Json& entry : *rows) {
            // The path check looks at the file system; the first rows show what it makes of them.
            const bool check = index < 8;
            if (const std::optional<Json> task = CloudVideoClient::task_of(entry)) {
                const QString path = CloudVideoClient::cache_path(
                    app_dir, json::get_string(*task, "task_id"), index, QStringLiteral("https://a/b.mp4"));
                if (check) CloudVideoClient::checked_cache_path(app_dir, path);
            }
            const QString video = CloudVideoClient::video_of(entry);
            if (!video.isEmpty()) {
                const QString path = CloudVideoClient::cache_path(app_dir, QStringLiteral("T"), index, video);
                if (check) CloudVideoClient::checked_cache_path(app_dir, path);
            }
            ++index;
        }
        return accepted();
    },
}};

// ---- the worker protocol ------------------------------------------------------------------

const Register worker_protocol{{
    "worker_protocol",
    [] {
        WorkerArguments args;
        args.app_dir = QStringLiteral("/srv/app");
        args.account = Account::from_json(Json{{"name", "账号1"}, {"group", "A"},
                                               {"profile_dir", "/srv/app/profiles/1"}});
        args.task_path = QStringLiteral("/srv/app/tasks/账号1.xlsx");
        args.completed = {1, 3};
        args.total = 5;
        args.max_items = 2;
        args.task_rows = {
            TaskRow::from_json(Json{{"视频路径", "/v/1.mp4"}, {"文案", "x"}, {"_row_index", 2}})};
        args.task_settings =
            Json{{"cloud_items", Json::array({Json{{"row_index", 2}, {"cache_path", "/x"}}})}};
        return std::vector<std::string>{
            "A" + args.to_json().dump(),
            "E" + Json{{"type", "progress"}, {"completed", Json::array({1, 2})}, {"total", 5}}.dump(),
            "E" + Json{{"type", "finished"},
                       {"result", Json::array({Json{{"row", 2}, {"status", "published"}}})}}
                      .dump(),
            "E" + Json{{"type", "failed"}, {"error", "Error: 浏览器已关闭"}}.dump()};
    },
    [](Mutator& m, const std::vector<std::string>& seeds) {
        const std::string& seed = seeds[m.below(seeds.size())];
        return seed.substr(0, 1) + mutate_json_text(m, {seed.substr(1)});
    },
    [](const std::string& input) {
        if (input.empty()) return accepted();
        const Json line = json::parse(QByteArray::fromStdString(input.substr(1)));
        if (input[0] == 'A') {
            const WorkerArguments args = WorkerArguments::from_json(line);
            // What the worker hands on must survive its own writing and reading again.
            WorkerArguments::from_json(json::parse(json::dump_compact(args.to_json())));
            return accepted();
        }
        // The window's reading of an event line: its kind, a terminal event's result and error.
        if (!line.is_object()) return refused(QStringLiteral("不是事件"));
        json::get_string(line, "type");
        const Json results = line.value("result", Json::array());
        json::get_string(line, "error");
        json::dump_compact(results);
        return accepted();
    },
}};

}  // namespace

}  // namespace chenglan::fuzz
