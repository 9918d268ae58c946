#include "creator_site.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "publish_page.h"

namespace chenglan::sim {

namespace {

// The baseline that construction and reset() start from. The whole object is also written into the
// publish page, so a key added here reaches that page too.
Json plain_config() {
    return Json{
        {"missing", Json::array()},
        {"late", {{"upload", 300}}},
        {"login_expired", false},
        {"session_cookie", ""},
        // Several creators on one site: each {"nickname", "xhs_id", "followers", "session"
        // ("name=value")}; when any is set, only their sessions are logged in.
        {"accounts", Json::array()},
        {"logged_in_as", ""},  // xhs_id every creator's session is served as ("" : its own)
        {"hide_submissions", false},
        {"topic_delay_ms", 150},
        {"search_delay_ms", 200},
        {"publish_label", "发布"},
        {"collections", {"日常合集", "旅行合集"}},
        {"locations", {"杭州西湖风景区", "西湖银泰城", "上海外滩"}},
        {"group_chats", {"粉丝交流群", "粉丝交流群二群"}},
        {"profile", {{"nickname", "晨岚测试号"}, {"xhs_id", "cl_10086"}, {"followers", "1.2万"}}},
        // Script-rendered pages, as a single-page application shows them: a "加载中" shell
        // whose content arrives by script after the given ms (-1: never).
        {"script",
         {{"enabled", false},
          {"home_ms", 300},
          {"works_ms", 300},
          {"publish_ms", 300},
          {"options_ms", 300}}},
        {"submit_delay_ms", 0},   // click on "发布" → request (-1: the request is never sent)
        {"upload_ms", 0},         // how long an upload takes, with its progress shown
        {"listing_delay_ms", 0},  // a submission shows on the works page only after this
    };
}

// CHENGLAN_SIM_MODE=script starts every simulator as a single-page application with delays
// like the real site's, so that whole suites can run against both kinds of site.
Json default_config() {
    Json config = plain_config();
    // A merge patch goes into nested objects key by key: "script" gets its new delays, while knobs
    // the patch does not name, such as "missing", keep their plain values.
    if (script_rendered_by_default()) config.merge_patch(script_rendered_defaults());
    return config;
}

std::string html_escape(const QString& text) {
    return text.toHtmlEscaped().toStdString();
}

// JSON inside a <script> element must not close it.
std::string script_json(const Json& value) {
    std::string out = value.dump();
    // The search resumes 3 characters on because the replacement is that long. "</script>" becomes
    // "<\/script>", and since JSON reads "\/" as "/", the parsed value is unchanged.
    for (size_t at = out.find("</"); at != std::string::npos; at = out.find("</", at + 3)) {
        out.replace(at, 2, "<\\/");
    }
    return out;
}

// Title and body go in as they are, so callers must pass text that is already escaped, as div()
// and html_escape() produce it.
std::string page(const char* title, const std::string& body) {
    return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>") + title +
           "</title></head><body>" + body + "</body></html>";
}

// Only the text is escaped. The class name is inserted raw and should stay a literal.
std::string div(const QString& text, const char* cls = nullptr) {
    std::string open = cls ? std::string("<div class=\"") + cls + "\">" : std::string("<div>");
    return open + html_escape(text) + "</div>";
}

bool carries_cookie(const httplib::Request& req, const QString& cookie) {
    const QString header = QString::fromStdString(req.get_header_value("Cookie"));
    for (const QString& part : header.split(QLatin1Char(';'))) {
        // The whole "name=value" pair is compared, so "sid=1" does not match a cookie "sid=12".
        if (part.trimmed() == cookie) return true;
    }
    return false;
}

// The configured creator whose session the request carries; null when none does. With
// `logged_in_as` set, every creator's session speaks for that creator instead, as when another
// account logs in in the same browser.
Json session_account(const httplib::Request& req, const Json& config) {
    // value() returns a temporary, which this reference keeps alive until the function ends.
    // Results are returned by value and so outlive it.
    const Json& accounts = config.value("accounts", Json::array());
    const QString as = json::get_string(config, "logged_in_as");
    for (const Json& account : accounts) {
        const QString session = json::get_string(account, "session");
        // A creator without a session has to be skipped: a request with no Cookie header splits
        // into one empty part, which would equal the empty session and log everyone in as that
        // creator.
        if (session.isEmpty() || !carries_cookie(req, session)) continue;
        if (as.isEmpty()) return account;
        // If no creator has the wanted xhs_id, the search ends with null, and the request then
        // counts as not logged in.
        for (const Json& other : accounts) {
            if (json::get_string(other, "xhs_id") == as) return other;
        }
    }
    return Json();
}

// With creators configured, only their sessions are logged in; else with `session_cookie`
// ("name=value") set, only requests carrying that cookie.
bool logged_in(const httplib::Request& req, const Json& config) {
    // Expiry is tested first, so it overrides even a request that carries a valid session.
    if (json::get_bool(config, "login_expired", false)) return false;
    if (!config.value("accounts", Json::array()).empty()) {
        return !session_account(req, config).is_null();
    }
    const QString session_cookie = json::get_string(config, "session_cookie");
    // Without creators and without a configured cookie, every request counts as logged in.
    return session_cookie.isEmpty() || carries_cookie(req, session_cookie);
}

// The creator a request speaks for: its session's, else the single configured profile.
Json profile_of(const httplib::Request& req, const Json& config) {
    const Json account = session_account(req, config);
    return account.is_null() ? config.value("profile", Json::object()) : account;
}

}  // namespace

// This is a patch and not a complete configuration. It can be passed to configure() to switch a
// running simulator over, and knobs it does not name stay as they are.
Json script_rendered_defaults() {
    return Json{
        {"script", {{"enabled", true},
                    {"home_ms", 800},
                    {"works_ms", 1000},
                    {"publish_ms", 700},
                    {"options_ms", 400}}},
        {"submit_delay_ms", 300},
        {"upload_ms", 1200},
        {"listing_delay_ms", 2500},
        {"topic_delay_ms", 300},
        {"search_delay_ms", 400},
    };
}

bool script_rendered_by_default() {
    // Read again at each call, so reset() follows the variable's current value. Unset or any other
    // text means the plain site.
    return qgetenv("CHENGLAN_SIM_MODE") == "script";
}

namespace {

bool script_mode(const Json& config) {
    return json::get_bool(config.value("script", Json::object()), "enabled", false);
}

int script_ms(const Json& config, const char* page) {
    // The 300 applies only when the key is absent. A configured -1 passes through and keeps the
    // page in its loading state.
    return json::get_int(config.value("script", Json::object()), page, 300);
}

// The shell a script-rendered page is served as: "加载中" until its script has fetched the
// content; an expired login sends it to the login page, as the real site's router does.
std::string script_shell(const char* title, const char* page_name, int ms) {
    // A negative delay returns before the timer is set, so "加载中" stays for good. The content
    // request goes to an /api/ path because those answer an expired login with status 401, which
    // the script turns into a move to the login page; it then passes null on, so that nothing is
    // drawn.
    const std::string script =
        std::string("<script>(function () {\n  const ms = ") + std::to_string(ms) +
        ";\n  if (ms < 0) return;\n  setTimeout(function () {\n"
        "    fetch('/api/sim/page?name=" + page_name + "').then(function (r) {\n"
        "      if (r.status === 401) { location.replace('/login?redirectReason=401'); return null; }\n"
        "      return r.json();\n"
        "    }).then(function (d) { if (d) document.getElementById('app').innerHTML = d.html; });\n"
        "  }, ms);\n})();</script>";
    return page(title, "<div id=\"app\"><div class=\"loading\">" +
                           html_escape(QStringLiteral("加载中")) + "</div></div>" + script);
}

QString visible_time(const SimWork& work) {
    // A given text replaces only what is displayed; the sort order still comes from `time`.
    // Otherwise 2025-03-01 09:05 is shown as "发布于 2025年03月01日 09:05".
    if (!work.time_text.isEmpty()) return work.time_text;
    return QStringLiteral("发布于 ") + work.time.toString(QStringLiteral("yyyy年MM月dd日 HH:mm"));
}

}  // namespace

// The mutex guards config, submissions, requests and works, which server threads and the test's
// thread both touch. It is mutable so that const readers can lock it. The port is set before the
// server thread starts and does not change after that, so it is read without the lock.
struct CreatorSite::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    Json config = default_config();
    Json submissions = Json::array();
    Json requests = Json::array();
    std::vector<SimWork> works;  // in the order added

    // A handler works on this copy, so one request sees one consistent configuration even if a
    // test changes it midway. Do not call this while holding the mutex, because std::mutex cannot
    // be locked twice by one thread.
    Json config_copy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return config;
    }

    // The works page of the creator `account` (xhs_id; empty: the single profile).
    std::string works_fragment(const QString& account) const {
        // Matching works are copied under the lock, and the sorting and HTML building happen after
        // it is released, so a slow page does not hold up submissions.
        std::vector<SimWork> shown;
        const QDateTime now = QDateTime::currentDateTime();
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const SimWork& w : works) {
                // A work without an account appears on every list. A work tied to a creator is
                // hidden from other creators and from the single profile.
                if (!w.account.isEmpty() && w.account != account) continue;
                if (!w.listed_from.isValid() || w.listed_from <= now) shown.push_back(w);
            }
        }
        // Pinned works first, then the rest newest first.
        std::stable_sort(shown.begin(), shown.end(), [](const SimWork& a, const SimWork& b) {
            if (a.pinned != b.pinned) return a.pinned;
            // Two pinned works compare as equal, which keeps the ordering valid for the sort.
            // Because the sort is stable, they stay in the order they were added.
            if (a.pinned) return false;
            return a.time > b.time;
        });
        std::string body = div(QStringLiteral("作品管理"), "page-title");
        body += "<div class=\"tabs\">" + div(QStringLiteral("全部作品")) +
                div(QStringLiteral("已发布")) + div(QStringLiteral("审核中")) +
                div(QStringLiteral("未通过")) + "</div>";
        // Counts only the works shown, so one still waiting for its listing time is missing from
        // the number as well.
        body += div(QStringLiteral("共 %1 个作品").arg(shown.size()), "works-count");
        for (const SimWork& w : shown) {
            body += "<div class=\"note\">";
            if (w.pinned) body += div(QStringLiteral("置顶"), "pin-badge");
            body += div(w.title, "title") + div(visible_time(w), "time") + div(w.status, "status");
            body += div(QStringLiteral("观看 0")) + div(QStringLiteral("评论 0")) +
                    div(QStringLiteral("点赞 0")) + div(QStringLiteral("收藏 0"));
            body += div(QStringLiteral("编辑作品")) + div(QStringLiteral("设置权限")) +
                    div(QStringLiteral("删除作品"));
            body += "</div>";
        }
        return body;
    }

    std::string home_fragment(const Json& profile) const {
        std::string body = "<div class=\"nav\">" + div(QStringLiteral("首页")) +
                           div(QStringLiteral("发布笔记")) + div(QStringLiteral("内容管理")) +
                           div(QStringLiteral("数据中心")) + "</div>";
        body += "<div class=\"account\"><div class=\"name\">" +
                html_escape(json::get_string(profile, "nickname")) + "</div><div class=\"id\">" +
                html_escape(QStringLiteral("小红书号：") + json::get_string(profile, "xhs_id")) +
                "</div><div class=\"stats\"><span>" + html_escape(QStringLiteral("关注 12")) +
                "</span> <span>" +
                html_escape(QStringLiteral("粉丝 ") + json::get_string(profile, "followers")) +
                "</span></div></div>";
        return body;
    }
};

CreatorSite::CreatorSite(int port) : state_(std::make_unique<State>()) {
    // The handlers capture this raw pointer. State lives on the heap and is released only after
    // the server has stopped, so it stays valid for each request.
    State* s = state_.get();
    httplib::Server& server = s->server;
    // A browser keeps several idle connections open; give them threads of their own.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // An idle connection gives its thread back after one second.
    server.set_keep_alive_timeout(1);

    // An expired login sends every page except the login page and the controls to "/login".
    server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
        // Control calls return before the log and the login check, so they work with an expired
        // login and do not show up in requests(). Unhandled means that the normal route still
        // runs.
        if (req.path.rfind("/__sim/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
        const Json config = s->config_copy();
        const Json account = session_account(req, config);
        {
            // The configuration and the account are read before this lock, since config_copy()
            // takes the same mutex. With `logged_in_as` set, the log names the creator being
            // served and not the owner of the cookie.
            std::lock_guard<std::mutex> lock(s->mutex);
            s->requests.push_back(
                Json{{"path", req.path},
                     {"account", account.is_null() ? Json("") : account.value("xhs_id", Json(""))},
                     {"via", req.get_header_value("Via")}});
        }
        // The login page has to pass unchecked, or the redirect below would lead back to itself
        // without end.
        if (req.path.rfind("/login", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
        const bool api = req.path.rfind("/api/", 0) == 0;
        // A script-rendered site serves its page shells to anyone; their data requests decide.
        if (!api && req.path != "/" && script_mode(config)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (logged_in(req, config)) return httplib::Server::HandlerResponse::Unhandled;
        if (api) {
            // Data requests get a 401 and no redirect: fetch would follow a redirect and hand the
            // script the login page's HTML where it expects JSON.
            res.status = 401;
            res.set_content("{\"code\":-100,\"msg\":\"登录已过期\"}", "application/json");
        } else {
            res.set_redirect("/login?redirectReason=401");
        }
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page("小红书 - 你的生活指南",
                             div(QStringLiteral("小红书")) + div(QStringLiteral("发现")) +
                                 "<button>" + html_escape(QStringLiteral("登录")) + "</button>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            page("登录", div(QStringLiteral("登录小红书")) + div(QStringLiteral("扫码登录")) +
                             div(QStringLiteral("验证码登录")) + div(QStringLiteral("密码登录")) +
                             div(QStringLiteral("登录后免费畅享高清视频"))),
            "text/html; charset=utf-8");
    });
    server.Get("/new/home", [s](const httplib::Request& req, httplib::Response& res) {
        const Json config = s->config_copy();
        // In script mode the shell is sent without looking at the session; the profile is picked
        // later, when its script asks for the content.
        res.set_content(script_mode(config)
                            ? script_shell("创作服务平台", "home", script_ms(config, "home_ms"))
                            : page("创作服务平台", s->home_fragment(profile_of(req, config))),
                        "text/html; charset=utf-8");
    });
    server.Get("/new/note-manager", [s](const httplib::Request& req, httplib::Response& res) {
        const Json config = s->config_copy();
        const QString account = json::get_string(session_account(req, config), "xhs_id");
        // The list is built for the session's creator. In script mode that happens at the later
        // data request, so works listed in the meantime are included.
        res.set_content(script_mode(config)
                            ? script_shell("作品管理", "works", script_ms(config, "works_ms"))
                            : page("作品管理", s->works_fragment(account)),
                        "text/html; charset=utf-8");
    });
    server.Get("/api/sim/page", [s](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.get_param_value("name");
        const Json config = s->config_copy();
        Json reply = Json::object();
        // Any name other than "works" gives the home content. No login check is needed here, since
        // the pre-routing handler has already turned away expired requests.
        reply["html"] =
            name == "works"
                ? s->works_fragment(json::get_string(session_account(req, config), "xhs_id"))
                : s->home_fragment(profile_of(req, config));
        res.set_content(reply.dump(), "application/json");
    });
    // The answer lies in the status: a request that reaches this route is logged in, and others
    // have already received a 401.
    server.Get("/api/sim/session", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get("/publish/publish", [s](const httplib::Request& req, httplib::Response& res) {
        Json cfg = s->config_copy();
        // Anything but "image" is treated as video. The target is set on this request's copy, so
        // it does not leak into the shared configuration.
        cfg["target"] = req.get_param_value("target") == "image" ? "image" : "video";
        std::string html = kPublishPage;
        const std::string key = "__SIM_CONFIG__";
        // The page text must contain the marker, because replace() throws when find() returns
        // npos. Only the first occurrence is filled in.
        html.replace(html.find(key), key.size(), script_json(cfg));
        res.set_content(html, "text/html; charset=utf-8");
    });

    // Expects a multipart form with one "record" part holding JSON and any number of "files"
    // parts. A record that cannot be parsed gets a 400 and leaves no trace in the submissions.
    server.Post("/__sim/submit", [s](const httplib::Request& req, httplib::Response& res) {
        Json record;
        try {
            record = json::parse(QByteArray::fromStdString(req.get_file_value("record").content));
        } catch (const std::exception&) {
            res.status = 400;
            return;
        }
        Json files = Json::array();
        // Entries with the same key keep their insertion order in a multimap, so the files are
        // listed as the form sent them.
        const auto parts = req.files.equal_range("files");
        for (auto it = parts.first; it != parts.second; ++it) {
            const QByteArray content = QByteArray::fromStdString(it->second.content);
            Json file = Json::object();
            file["name"] = it->second.filename;
            file["size"] = content.size();
            // The hash lets a test compare the uploaded bytes with the original file without the
            // simulator keeping the content.
            file["sha256"] =
                QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex().toStdString();
            files.push_back(file);
        }
        // Replaces any "files" value the client put into the record, so names, sizes and hashes
        // come from what was received.
        record["files"] = files;
        const QDateTime now = QDateTime::currentDateTime();
        record["received_at"] = json::str(now.toString(Qt::ISODate));
        // Must come before the lock below, because config_copy() locks the same mutex.
        const QString account = json::get_string(session_account(req, s->config_copy()), "xhs_id");
        record["account"] = json::str(account);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->submissions.push_back(record);
            // The record is stored before this test, so hiding affects only the works page and
            // wait_for_submissions() still sees it.
            if (!json::get_bool(s->config, "hide_submissions", false)) {
                SimWork work;
                work.title = json::get_string(record, "title").trimmed();
                // The shown title falls back to the first 20 characters of the description, and
                // then to a fixed text, so that each listed work has something to be found by.
                if (work.title.isEmpty())
                    work.title = json::get_string(record, "description").left(20);
                if (work.title.isEmpty()) work.title = QStringLiteral("无标题作品");
                work.time = now;
                work.status = QStringLiteral("审核中");
                work.account = account;
                const int delay = json::get_int(s->config, "listing_delay_ms", 0);
                // With a delay of 2500, a work received at 12:00:00 is left off the list until
                // 12:00:02.5. Without a delay the field stays invalid, which means listed at once.
                if (delay > 0) work.listed_from = now.addMSecs(delay);
                s->works.push_back(work);
            }
        }
        // Called after the lock is released, so a woken waiter does not run straight into a held
        // mutex. All waiters are woken because each may want a different count.
        s->arrived.notify_all();
        res.set_content("{\"ok\":true}", "application/json");
    });
    // The end of a login on the site, as a scan confirmed on the phone ends it: the creator's
    // session cookie, then the creator home.
    server.Get("/__sim/login", [s](const httplib::Request& req, httplib::Response& res) {
        const QString wanted = QString::fromStdString(req.get_param_value("account"));
        // value() returns its own copy, which the loop keeps alive after the temporary
        // configuration is gone.
        for (const Json& account : s->config_copy().value("accounts", Json::array())) {
            if (json::get_string(account, "xhs_id") != wanted) continue;
            // Max-Age is 365 * 86400 = 31536000 seconds, so the cookie outlives a browser restart
            // if the profile is kept.
            res.set_header("Set-Cookie", json::get_string(account, "session").toStdString() +
                                             "; Path=/; Max-Age=31536000");
            res.set_redirect("/new/home");
            return;
        }
        res.status = 404;
        res.set_content("unknown account", "text/plain; charset=utf-8");
    });
    server.Get("/__sim/config", [s](const httplib::Request&, httplib::Response& res) {
        res.set_content(s->config_copy().dump(), "application/json");
    });
    // The body is a patch, and the reply is the full configuration after merging. Invalid JSON
    // gets a 400 with the parser's message and changes nothing.
    server.Post("/__sim/config", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            configure(json::parse(QByteArray::fromStdString(req.body)));
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain; charset=utf-8");
            return;
        }
        res.set_content(config().dump(), "application/json");
    });
    server.Post("/__sim/reset", [this](const httplib::Request&, httplib::Response& res) {
        reset();
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get("/__sim/submissions", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(submissions().dump(), "application/json");
    });
    // A missing or unreadable time becomes the current one. Account and listing time are not taken
    // from the body, so a work added here appears at once and on every list.
    server.Post("/__sim/works", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            const Json w = json::parse(QByteArray::fromStdString(req.body));
            SimWork work;
            work.title = json::get_string(w, "title");
            work.time = QDateTime::fromString(json::get_string(w, "time"), Qt::ISODate);
            if (!work.time.isValid()) work.time = QDateTime::currentDateTime();
            work.time_text = json::get_string(w, "time_text");
            work.pinned = json::get_bool(w, "pinned", false);
            work.status = json::get_string(w, "status", QStringLiteral("已发布"));
            add_work(work);
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain; charset=utf-8");
            return;
        }
        res.set_content("{\"ok\":true}", "application/json");
    });

    // Binding happens here and not on the server thread, so the chosen port is known when the
    // constructor returns. A failed bind leaves -1.
    s->port = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                       : server.bind_to_any_port("127.0.0.1");
    // No thread is started after a failed bind; running() then reports false and stop() has
    // nothing to join.
    if (s->port <= 0) return;
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // Waits at most 500 * 2 ms = 1 second for the listening thread, so that running() is normally
    // true as soon as the constructor returns.
    for (int i = 0; i < 500 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

CreatorSite::~CreatorSite() {
    stop();
}

void CreatorSite::stop() {
    // Stopping comes first, because the thread only leaves its listening loop then and join()
    // would otherwise wait forever. A second call, such as the destructor's after an explicit
    // stop(), finds no thread to join. Do not call this from a request handler, since the join
    // would wait for that same request.
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

bool CreatorSite::running() const {
    // The port keeps its value after stop(), so the server's own state has to be asked as well.
    return state_->port > 0 && state_->server.is_running();
}
int CreatorSite::port() const {
    return state_->port;
}
QString CreatorSite::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}
QString CreatorSite::url(const QString& path) const {
    return origin() + path;
}

Json CreatorSite::config() const {
    return state_->config_copy();
}

void CreatorSite::configure(const Json& patch) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Objects merge key by key, arrays are replaced whole and null removes a key. For example
    // {"late": {"title": 500}} keeps the upload entry at 300.
    state_->config.merge_patch(patch);
}

void CreatorSite::reset() {
    // One lock covers all four resets, so no request sees new settings with old works. The request
    // log is cleared too, while the server keeps running on the same port.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->config = default_config();
    state_->submissions = Json::array();
    state_->requests = Json::array();
    state_->works.clear();
}

void CreatorSite::set_missing(const QStringList& elements) {
    Json list = Json::array();
    for (const QString& e : elements) list.push_back(json::str(e));
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces the previous list and does not add to it, so an empty list brings all elements
    // back.
    state_->config["missing"] = list;
}

void CreatorSite::set_late(const QString& element, int ms) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Sets one entry and leaves the other elements' delays alone, the default upload delay
    // included.
    state_->config["late"][element.toStdString()] = ms;
}

void CreatorSite::set_login_expired(bool expired) {
    // Goes through configure(), which takes the lock itself, so this must not be called with the
    // mutex held.
    configure({{"login_expired", expired}});
}
void CreatorSite::set_submissions_hidden(bool hidden) {
    configure({{"hide_submissions", hidden}});
}

void CreatorSite::set_script_rendered(bool enabled, int ms) {
    Json script = {{"enabled", enabled}};
    // The default of -2 fails this test, so the patch carries only "enabled" and each page keeps
    // its delay. A value of -1 passes and is stored. Submit, upload and listing delays are not
    // touched here.
    if (ms >= -1) {
        for (const char* page : {"home_ms", "works_ms", "publish_ms", "options_ms"}) {
            script[page] = ms;
        }
    }
    configure({{"script", script}});
}

void CreatorSite::add_work(const SimWork& work) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->works.push_back(work);
}

Json CreatorSite::submissions() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The copy is made while the lock is held, so the caller can read it while new submissions
    // arrive.
    return state_->submissions;
}

Json CreatorSite::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

Json CreatorSite::wait_for_submissions(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The condition is tested before waiting, so submissions that are already there return at
    // once. `count` is the total since the start or the last reset(): after two earlier ones, wait
    // for 3 to catch the next. The lock is released during the wait, which lets the submit handler
    // add its record.
    state_->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return int(state_->submissions.size()) >= count; });
    return state_->submissions;
}

}  // namespace chenglan::sim
