// Listing, paging, snapshots and cache paths of the cloud video client against the HTTPS fake.

#include <QDir>
#include <QFileInfo>

#include "cloud_test_fixture.h"
#include "net/http_client.h"
#include "product/origins.h"

using namespace chenglan;
using namespace chenglan::testing;
using sim::CloudReply;
using sim::FakeCloudService;

namespace {

// Reads the ids as text in list order, so a result can be compared with plain strings.
std::vector<QString> task_ids(const std::vector<Json>& tasks) {
    std::vector<QString> ids;
    for (const Json& t : tasks) ids.push_back(json::to_qstring(t["task_id"]));
    return ids;
}

// Full request paths as the fake service records them, for counting and reading requests. Its
// script() takes only the last part, such as "queryVideoEditList".
const QString kTasks = QStringLiteral("/prod-api/apis/queryVideoEditList");
const QString kVideos = QStringLiteral("/prod-api/apis/queryVideoDetails");

}  // namespace

// A plain TEST without the cloud fixture, so it sets and clears the environment variable itself.
// The address is settled when a client is built, which is why each check builds a new one.
TEST(CloudBaseAddress, DefaultOverrideAndValidation) {
    qunsetenv("CHENGLAN_CLOUD_BASE_URL");
    const QString fallback = CloudVideoClient().base_url();
    // Only the scheme and the end of the built-in address are fixed here; the host may change
    // without breaking the test.
    EXPECT_TRUE(fallback.startsWith(QStringLiteral("https://"))) << fallback.toStdString();
    EXPECT_TRUE(fallback.endsWith(QStringLiteral("/prod-api/apis"))) << fallback.toStdString();

    qputenv("CHENGLAN_CLOUD_BASE_URL", "https://cloud.test:8443/prod-api/apis");
    EXPECT_EQ(CloudVideoClient().base_url(),
              QStringLiteral("https://cloud.test:8443/prod-api/apis"));
    // The variable belongs to the whole process, so leaving it set would carry the test address
    // into later code.
    qunsetenv("CHENGLAN_CLOUD_BASE_URL");

    // Surrounding spaces go first and then the closing slash, so both spellings give one address.
    EXPECT_EQ(CloudVideoClient(QStringLiteral("  https://h.test/prod-api/apis/ ")).base_url(),
              QStringLiteral("https://h.test/prod-api/apis"));
    // The cases are a wrong scheme (twice), a missing scheme, and an empty host with and without a
    // path. The constructor itself throws, so a bad address fails before any request is made.
    for (const char* bad : {"http://h.test/prod-api/apis", "https://", "h.test/prod-api/apis",
                            "ftp://h.test", "https:///path"}) {
        EXPECT_EQ(error_of([&] { CloudVideoClient client{QString::fromUtf8(bad)}; }),
                  QStringLiteral("云端剪辑服务地址无效。"))
            << bad;
    }
    const QString base = QStringLiteral("https://h.test/x");
    // The default is 30 s and the floor 10 s. Both 3 and 0 become 10, so 0 does not mean waiting
    // without limit, while 45 is kept.
    EXPECT_EQ(CloudVideoClient(base).timeout_s(), 30);
    EXPECT_EQ(CloudVideoClient(base, nullptr, 3).timeout_s(), 10);
    EXPECT_EQ(CloudVideoClient(base, nullptr, 0).timeout_s(), 10);
    EXPECT_EQ(CloudVideoClient(base, nullptr, 45).timeout_s(), 45);
}

TEST_F(CloudServiceTest, TaskPagingStopsAtTotalShortPageEmptyPageOrNothingNew) {
    struct Case {
        const char* name;
        int rows;
        int page_size;
        // What the service reports as its total: the real count, nothing, or 0. The last two give
        // the client no count to stop at.
        FakeCloudService::Total total;
        // When set, the service answers every page number with its first page.
        bool repeat;
        int expected_calls;
        int expected_tasks;
        // The page size as sent in the query, after the client has limited it to 10 to 200.
        QString expected_page_size;
    };
    using T = FakeCloudService::Total;
    // 250 rows come as 100, 100 and 50, so three calls. Repeated pages bring no new id on the
    // second call, so it ends with 100 tasks. 200 rows end after two calls if the total is known,
    // and otherwise need a third, empty page. A requested size of 5 becomes 10 and gives 10, 10
    // and a short 5; 500 becomes 200 and gives 200, 200 and 50.
    const std::vector<Case> cases = {
        {"250 over pages of 100", 250, 100, T::Actual, false, 3, 250, "100"},
        {"a service repeating its page", 250, 100, T::Actual, true, 2, 100, "100"},
        {"total reached on a full page", 200, 100, T::Actual, false, 2, 200, "100"},
        {"no total: the empty page ends it", 200, 100, T::Absent, false, 3, 200, "100"},
        {"total 0 means unknown", 200, 100, T::Zero, false, 3, 200, "100"},
        {"page size below 10 is 10", 25, 5, T::Absent, false, 3, 25, "10"},
        {"page size above 200 is 200", 450, 500, T::Actual, false, 3, 450, "200"},
        {"no tasks", 0, 100, T::Actual, false, 1, 0, "100"},
    };
    // Declared before the client, which is given its address, so it is destroyed after the client.
    HttpClient session;  // one connection for every call, as the wizard's thread would
    CloudVideoClient client(QString(), &session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_requests();
        service->set_tasks(QStringLiteral("u-1"), FakeCloudService::make_tasks(c.rows));
        service->set_total(c.total);
        // Set on every round, like the total, because one service runs through all the cases and a
        // value left from the case before would change the count.
        service->set_repeat_first_page(c.repeat);
        const std::vector<Json> tasks = client.list_tasks(QStringLiteral("u-1"), c.page_size);
        ASSERT_EQ(int(tasks.size()), c.expected_tasks);
        // front() and back() must not be called on an empty list, which the last case returns.
        if (!tasks.empty()) {
            EXPECT_EQ(tasks.front()["task_id"], "1");
            // The made-up tasks are numbered from 1, so the last id equals the count when the
            // order is kept and no row is lost or doubled.
            EXPECT_EQ(tasks.back()["task_id"], std::to_string(c.expected_tasks));
        }
        const auto calls = service->requests(kTasks);
        ASSERT_EQ(int(calls.size()), c.expected_calls);
        for (size_t i = 0; i < calls.size(); ++i) {
            // Page numbers start at 1, while the index of the recorded call starts at 0.
            EXPECT_EQ(calls[i].query.value(QStringLiteral("pageNum")), QString::number(i + 1));
            EXPECT_EQ(calls[i].query.value(QStringLiteral("pageSize")), c.expected_page_size);
            EXPECT_EQ(calls[i].query.value(QStringLiteral("userId")), QStringLiteral("u-1"));
            EXPECT_EQ(calls[i].query.value(QStringLiteral("templete")), QStringLiteral("0"));
        }
    }
    const auto first = service->requests(kTasks).front();
    EXPECT_EQ(first.headers.value(QStringLiteral("accept")), QStringLiteral("application/json"));
    EXPECT_EQ(first.headers.value(QStringLiteral("user-agent")),
              QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                             "Chrome/120.0 Safari/537.36"));
}

TEST_F(CloudServiceTest, TaskRecordsAreNormalisedAndBadEntriesSkipped) {
    service->set_tasks(QStringLiteral("用户 &1"),
                       {Json{{"id", 42},
                             {"taskName", " 春季混剪 "},
                             {"publishNum", "5"},
                             {"completeNum", -2},
                             {"taskType", " 混剪 "}},
                        Json{{"id", " 7 "}, {"taskName", ""}, {"publishNum", 3.7}},
                        Json{{"id", ""}, {"taskName", "无编号"}}, Json{{"taskName", "缺编号"}},
                        Json("not an object"), Json{{"id", "42"}, {"taskName", "重复"}},
                        Json{{"id", 9}, {"completeNum", "abc"}, {"taskType", 2}}});
    CloudVideoClient client;
    // The padded id has to be trimmed before it is sent; the query check below expects it without
    // the outer spaces but with the inner one.
    const std::vector<Json> tasks = client.list_tasks(QStringLiteral(" 用户 &1 "));
    // Three of seven entries remain. An empty id, a missing id, a non-object and the text "42"
    // repeating the number 42 are dropped. Counts become whole numbers of at least 0: "5" gives 5,
    // 3.7 gives 3, and -2 and "abc" give 0. An empty or missing name is built from the id, and
    // type 2 becomes text.
    const Json expected = Json::parse(R"([
        {"task_id":"42","task_name":"春季混剪","publish_num":5,"complete_num":0,"task_type":"混剪"},
        {"task_id":"7","task_name":"云端任务7","publish_num":3,"complete_num":0,"task_type":""},
        {"task_id":"9","task_name":"云端任务9","publish_num":0,"complete_num":0,"task_type":"2"}
    ])");
    EXPECT_EQ(Json(tasks), expected);
    // The user id travels as one encoded parameter.
    EXPECT_EQ(service->requests(kTasks).front().query.value(QStringLiteral("userId")),
              QStringLiteral("用户 &1"));

    EXPECT_EQ(error_of([&] { client.list_tasks(QStringLiteral("  ")); }),
              QStringLiteral("云端用户 ID 不能为空。"));
    EXPECT_EQ(error_of([&] { client.list_videos(QString()); }),
              QStringLiteral("云端任务 ID 不能为空。"));
    // The single request is the listing above; an id that is empty or only spaces is refused
    // before anything is sent.
    EXPECT_EQ(service->request_count(QStringLiteral("/")), 1);
}

TEST_F(CloudServiceTest, VideoListKeepsHttpsAddressesOnceInOrder) {
    service->set_videos(QStringLiteral("t1"),
                        {Json("https://cdn.test/a.mp4"), Json(" https://cdn.test/b.mp4 "),
                         Json("http://cdn.test/plain.mp4"), Json("https://cdn.test/a.mp4"), Json(5),
                         Json(""), Json("https://"), Json{{"url", "https://cdn.test/obj.mp4"}},
                         Json("HTTPS://cdn.test/c.mp4")});
    CloudVideoClient client;
    EXPECT_EQ(client.list_videos(QStringLiteral("t1")),
              (QStringList{"https://cdn.test/a.mp4", "https://cdn.test/b.mp4",
                           "HTTPS://cdn.test/c.mp4"}));

    // Paged like the tasks: 25 addresses in pages of 10.
    std::vector<Json> many;
    for (int i = 0; i < 25; ++i)
        many.push_back(json::str(QStringLiteral("https://cdn.test/%1.mp4").arg(i)));
    service->set_videos(QStringLiteral("t2"), many);
    service->clear_requests();
    const QStringList videos = client.list_videos(QStringLiteral("t2"), 10);
    EXPECT_EQ(videos.size(), 25);
    EXPECT_EQ(videos.last(), QStringLiteral("https://cdn.test/24.mp4"));
    const auto calls = service->requests(kVideos);
    // Pages of 10, 10 and 5 make three calls. The assertion guards the reads of calls[2] below.
    ASSERT_EQ(calls.size(), 3u);
    // The task id travels as "id" here, unlike the "userId" of the task list.
    EXPECT_EQ(calls[2].query.value(QStringLiteral("id")), QStringLiteral("t2"));
    EXPECT_EQ(calls[2].query.value(QStringLiteral("pageNum")), QStringLiteral("3"));
}

TEST_F(CloudServiceTest, EveryFailureOfOneRequestHasItsMessage) {
    struct Case {
        CloudReply reply;
        QString expected;  // a prefix when it ends with "："
    };
    const QString format = QStringLiteral("云端剪辑服务返回的数据格式异常。");
    // The order of checks shows in the cases. A bad HTTP status wins even over valid JSON, as with
    // 404 and "{}". Then the body must be an object, then "code" must mean success, and last
    // "rows" must be a list. For a failed code "msg" comes before "message", an empty "msg" is
    // passed over, and a fixed text is used when neither is there. The code true is a failure, not
    // a number.
    const std::vector<Case> cases = {
        {CloudReply::text(500, "boom"), QStringLiteral("云端剪辑服务请求失败：")},
        {CloudReply::text(404, "{}"), QStringLiteral("云端剪辑服务请求失败：")},
        {CloudReply::text(200, "<html>维护中</html>"), format},
        {CloudReply::text(200, "[1, 2]"), format},
        {CloudReply::text(200, "\"ok\""), format},
        {CloudReply::text(200, ""), format},
        {CloudReply::json({{"code", 500}, {"msg", "用户不存在"}, {"message", "其他"}}),
         QStringLiteral("用户不存在")},
        {CloudReply::json({{"code", "1"}, {"message", "签名错误"}}), QStringLiteral("签名错误")},
        {CloudReply::json({{"code", -1}, {"msg", ""}, {"message", "备用说明"}}),
         QStringLiteral("备用说明")},
        {CloudReply::json({{"code", 401}}), QStringLiteral("云端剪辑服务返回失败。")},
        {CloudReply::json({{"code", true}, {"rows", Json::array()}}),
         QStringLiteral("云端剪辑服务返回失败。")},
        {CloudReply::json({{"code", 200}, {"rows", {{"id", 1}}}}),
         QStringLiteral("云端任务列表格式异常。")},
        {CloudReply::json({{"code", 200}, {"rows", "1,2"}}),
         QStringLiteral("云端任务列表格式异常。")},
    };
    CloudVideoClient client;
    for (const Case& c : cases) {
        // Scripts one reply for the one request that follows, so each case starts without
        // leftovers.
        service->script(QStringLiteral("queryVideoEditList"), {c.reply});
        const QString message = error_of([&] { client.list_tasks(QStringLiteral("u")); });
        const std::string body = c.reply.body.toStdString();
        if (c.expected.endsWith(QStringLiteral("："))) {
            EXPECT_TRUE(message.startsWith(c.expected)) << body << " -> " << message.toStdString();
            // The rest of the message is left open, but it must name the HTTP status.
            EXPECT_TRUE(message.contains(QString::number(c.reply.status))) << message.toStdString();
        } else {
            EXPECT_EQ(message, c.expected) << body;
        }
    }
    // Double braces around the pair make "rows" an object, not a list. The code 0 is a success, so
    // the shape of "rows" is what fails, with a text of its own for videos.
    service->script(QStringLiteral("queryVideoDetails"),
                    {CloudReply::json({{"code", 0}, {"rows", {{"a", 1}}}})});
    EXPECT_EQ(error_of([&] { client.list_videos(QStringLiteral("t")); }),
              QStringLiteral("云端视频详情格式异常。"));

    // Success codes as the service writes them, and "rows" absent or null as an empty page.
    service->set_tasks(QStringLiteral("u"), FakeCloudService::make_tasks(1));
    // The last value is null, which counts as success like a missing code. Numbers, text and 200.0
    // are all accepted.
    for (const Json& code : {Json(0), Json("0"), Json(200), Json("200"), Json(200.0), Json()}) {
        service->script(QStringLiteral("queryVideoEditList"),
                        {CloudReply::json({{"code", code}, {"rows", {{{"id", 5}}}}})});
        // The service's own task for "u" has id 1, so the 5 proves that the scripted reply was
        // read. One row is a short page, so no second request follows.
        EXPECT_EQ(task_ids(client.list_tasks(QStringLiteral("u"))), std::vector<QString>{"5"})
            << code.dump();
    }
    service->script(QStringLiteral("queryVideoEditList"), {CloudReply::json({{"msg", "ok"}})});
    EXPECT_TRUE(client.list_tasks(QStringLiteral("u")).empty());
    service->script(QStringLiteral("queryVideoEditList"), {CloudReply::json({{"rows", nullptr}})});
    EXPECT_TRUE(client.list_tasks(QStringLiteral("u")).empty());
}

TEST_F(CloudServiceTest, UnreachableServiceAndUntrustedCertificateCannotConnect) {
    const QString refused = QStringLiteral("无法连接云端剪辑服务，请检查网络后重试。");
    // A port that was just free: nothing listens there.
    int closed_port = 0;
    {
        // Lives only for this block: it takes a port, and its end at the closing brace gives the
        // port back before the client tries it.
        sim::FakeCloudService gone(tls);
        closed_port = gone.port();
    }
    CloudVideoClient to_nowhere(
        QStringLiteral("https://127.0.0.1:%1/prod-api/apis").arg(closed_port));
    EXPECT_EQ(error_of([&] { to_nowhere.list_tasks(QStringLiteral("u")); }), refused);

    // Without the test CA the certificate is not trusted, and nothing is sent.
    qunsetenv("CHENGLAN_CA_BUNDLE");
    // Built after the variable is cleared, so it cannot have picked up the test CA.
    CloudVideoClient untrusted;
    EXPECT_EQ(error_of([&] { untrusted.list_tasks(QStringLiteral("u")); }), refused);
    // The handshake fails before any HTTP request, so the service records none. The user sees the
    // same text as for a refused connection.
    EXPECT_EQ(service->request_count(QStringLiteral("/")), 0);
}

TEST_F(CloudServiceTest, SilentServiceTimesOut) {
    // The lambda is called on the spot, because the delay has to be set on a reply that json() has
    // already built.
    service->script(QStringLiteral("queryVideoEditList"), {[] {
                        CloudReply r = CloudReply::json({{"code", 200}});
                        // 15 s lies between the 10 s floor and the 30 s default. A client that
                        // ignored the limit given below would wait long enough to receive this
                        // valid answer, and the test would fail.
                        r.delay_ms = 15000;
                        return r;
                    }()});
    CloudVideoClient client(QString(), nullptr, 1);  // clamped to the 10 s floor
    EXPECT_EQ(error_of([&] { client.list_tasks(QStringLiteral("u")); }),
              QStringLiteral("云端剪辑服务请求超时，请稍后重试。"));
}

TEST(CloudCachePath, NameFromPositionDigestAndExtension) {
    // Cleaned because the expected paths are joined as text. The folder has a non-ASCII name and
    // is not created, as planning a path needs no files.
    const QString app = QDir::cleanPath(QDir::temp().filePath(QStringLiteral("程序")));
    struct Case {
        QString task_id;
        // Counts from 0, while the file name shows the position plus one with at least four
        // digits: 0 gives 0001, and 9999 gives 10000 uncut.
        int index;
        QString url;
        QString expected;  // below app
    };
    // The 16 hex digits depend on the address alone: "a.mp4" has the same ones under every task
    // id. The extension is read from the path, not the query, so "c.WebM?sig=1.mkv" gives .webm.
    // An extension like .ts, none at all, or a bare ".mkv" gives .mp4. In ids, slashes,
    // backslashes and colons become "_", the id ".." becomes "__", and an empty id becomes
    // "unknown".
    const std::vector<Case> cases = {
        {"A1", 0, "https://cdn.example.com/v/a.mp4", "云端素材缓存/A1/0001-46ae9ec5c91ca350.mp4"},
        {"A1", 1, "https://cdn.example.com/v/Clip.MOV",
         "云端素材缓存/A1/0002-4b1c18e616a240f7.mov"},
        {"A1", 2, "https://cdn.example.com/v/b.ts", "云端素材缓存/A1/0003-2c4ee2698f911666.mp4"},
        {"A1", 3, "https://cdn.example.com/v/c.WebM?sig=1.mkv",
         "云端素材缓存/A1/0004-c282b155f03a9ded.webm"},
        {"A1", 4, "https://cdn.example.com/v/noext", "云端素材缓存/A1/0005-b17db6934644e548.mp4"},
        {"A1", 5, "https://cdn.example.com/v/d.M4V", "云端素材缓存/A1/0006-74cad8b1332aab06.m4v"},
        {"A1", 6, "https://cdn.example.com/v/.mkv", "云端素材缓存/A1/0007-79c92c34d5df285c.mp4"},
        {"A1", 9999, "https://cdn.example.com/视频/片.mkv",
         "云端素材缓存/A1/10000-f4b3bacb9ec6d20f.mkv"},
        {"", 0, "https://cdn.example.com/v/a.mp4",
         "云端素材缓存/unknown/0001-46ae9ec5c91ca350.mp4"},
        // Ids from the service never leave the cache folder.
        {"../../系统", 0, "https://cdn.example.com/v/a.mp4",
         "云端素材缓存/.._.._系统/0001-46ae9ec5c91ca350.mp4"},
        {"..", 0, "https://cdn.example.com/v/a.mp4", "云端素材缓存/__/0001-46ae9ec5c91ca350.mp4"},
        {"a\\b:c", 0, "https://cdn.example.com/v/a.mp4",
         "云端素材缓存/a_b_c/0001-46ae9ec5c91ca350.mp4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CloudVideoClient::cache_path(app, c.task_id, c.index, c.url),
                  app + QLatin1Char('/') + c.expected)
            << c.url.toStdString();
    }
    // A relative program folder is made absolute.
    const QString relative = CloudVideoClient::cache_path(
        QStringLiteral("rel"), QStringLiteral("A"), 0, QStringLiteral("https://h/a.mp4"));
    EXPECT_TRUE(QFileInfo(relative).isAbsolute());
    // The base is the working directory, so the same relative folder gives another path after the
    // process changes directory.
    EXPECT_TRUE(
        relative.startsWith(QDir::current().filePath(QStringLiteral("rel/云端素材缓存/A/"))));
}

TEST_F(CloudServiceTest, SnapshotFreezesAddressesAndPlannedPathsWithoutDownloading) {
    std::vector<Json> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(json::str(QStringLiteral("https://cdn.test/a%1.MOV").arg(i)));
    service->set_videos(QStringLiteral("A"), five);
    service->set_videos(QStringLiteral("B"),
                        {Json("https://cdn.test/b0.mp4"), Json("https://cdn.test/b1")});
    service->set_videos(QStringLiteral("C"), {Json("https://cdn.test/c0.mp4")});
    CloudVideoClient client;
    // use_count limits how many videos are taken from the start of a list: 2 of the five in A,
    // both in B because 0 sets no limit, and the only one in C although 9 are asked for. That
    // makes 2 + 2 + 1 = 5 items.
    const std::vector<Json> items =
        client.snapshot(app_dir(), {Json{{"task_id", "A"}, {"task_name", "春季"}, {"use_count", 2}},
                                    Json{{"task_id", "B"}, {"task_name", "夏季"}, {"use_count", 0}},
                                    Json{{"task_id", "C"}, {"task_name", ""}, {"use_count", 9}}});
    ASSERT_EQ(items.size(), 5u);
    const QString cache = QDir(app_dir()).filePath(QStringLiteral("云端素材缓存"));
    const Json& first = items[0];
    EXPECT_EQ(first["task_id"], "A");
    EXPECT_EQ(first["task_name"], "春季");
    EXPECT_EQ(first["detail_index"], 0);
    EXPECT_EQ(first["remote_url"], "https://cdn.test/a0.MOV");
    EXPECT_EQ(json::to_qstring(first["cache_path"]),
              CloudVideoClient::cache_path(app_dir(), QStringLiteral("A"), 0,
                                           QStringLiteral("https://cdn.test/a0.MOV")));
    // Built from the task name, the position plus one and the extension in lower case. The
    // detail_index above stays zero-based.
    EXPECT_EQ(first["display_name"], "春季-0001.mov");

    std::vector<std::string> names, files;
    std::vector<int> indices;
    for (const Json& item : items) {
        names.push_back(item["display_name"].get<std::string>());
        indices.push_back(item["detail_index"].get<int>());
        const QString path = json::to_qstring(item["cache_path"]);
        EXPECT_TRUE(path.startsWith(cache + QLatin1Char('/') + json::to_qstring(item["task_id"]) +
                                    QLatin1Char('/')))
            << path.toStdString();
        // Keeps only the four-digit position and the dash, so this check does not depend on the
        // digests.
        files.push_back(QFileInfo(path).fileName().left(5).toStdString());
    }
    // Task C has an empty name and gets one made from its id. The address "b1" has no extension
    // and is shown as .mp4.
    EXPECT_EQ(names, (std::vector<std::string>{"春季-0001.mov", "春季-0002.mov", "夏季-0001.mp4",
                                               "夏季-0002.mp4", "云端任务C-0001.mp4"}));
    // Positions start again at 0 for each task; the task folder in the path keeps equal numbers
    // apart.
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 0, 1, 0}));
    EXPECT_EQ(files, (std::vector<std::string>{"0001-", "0002-", "0001-", "0002-", "0001-"}));
    // One listing per task, nothing fetched, nothing created.
    EXPECT_EQ(service->request_count(kVideos), 3);
    EXPECT_EQ(service->request_count(QStringLiteral("/media/")), 0);
    // A snapshot only plans paths, so even the cache folder must still be missing afterwards.
    EXPECT_FALSE(QFileInfo::exists(cache));
}
