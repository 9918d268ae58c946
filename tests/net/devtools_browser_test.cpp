// The DevTools client against a real headless Chromium and pages served from 127.0.0.1.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "chromium.h"
#include "local_server.h"
#include "net/devtools/browser.h"
#include "net/devtools/endpoints.h"
#include "net/devtools/errors.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::devtools;
using chenglan::testing::Chromium;
using chenglan::testing::LocalServer;
using chenglan::testing::TempDir;

namespace {

// Gives the script result as a QString, so callers can compare it with Chinese literals or trim
// it.
QString run_string(const Tab& tab, const QString& js) {
    return json::to_qstring(tab.run_js(js));
}

// A missing key reads as null instead of throwing, so two cookies that both lack a key compare
// equal, while a key present in just one of them shows up as a difference.
Json field(const Json& obj, const char* key) {
    return obj.contains(key) ? obj.at(key) : Json();
}

// Polls a page expression until it yields `expected` (events of a click land a moment later).
::testing::AssertionResult page_reaches(const Tab& tab, const QString& js, const Json& expected,
                                        int timeout_ms = 3000) {
    QElapsedTimer timer;
    timer.start();
    Json last;
    // The expression is evaluated at least once, even with a time-out of 0, and the last value is
    // kept for the failure text. An exception from run_js is not retried; it ends the calling
    // test.
    do {
        last = tab.run_js(js);
        if (last == expected) return ::testing::AssertionSuccess();
        QThread::msleep(20);
    } while (timer.elapsed() < timeout_ms);
    return ::testing::AssertionFailure()
           << js.toStdString() << " gave " << last.dump() << ", wanted " << expected.dump();
}

// One server, one browser and one tab serve the whole suite, because starting a browser for each
// test would be slow. Tests therefore inherit cookies and open tabs from earlier ones, so each
// loads its own page and clears or counts whatever it depends on.
class DevtoolsBrowser : public ::testing::Test {
  protected:
    // A failure here is stored in setup_error_ instead of being asserted. browser_ or tab_ then
    // stays empty, and SetUp fails each test with the stored reason.
    static void SetUpTestSuite() {
        site_ = std::make_unique<LocalServer>([](httplib::Server& s, LocalServer& self) {
            s.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                // Handlers run on the server's own threads while tests add pages from theirs, so
                // the map is read under the same lock that serve() takes.
                std::lock_guard<std::mutex> lock(pages_mutex_);
                auto it = pages_.find(std::stoi(req.matches[1]));
                if (it == pages_.end()) {
                    res.status = 404;
                    return;
                }
                res.set_content(it->second, "text/html; charset=utf-8");
            });
            // A document that arrives late and then keeps loading an image for a while.
            s.Get("/slow", [&self](const httplib::Request& req, httplib::Response& res) {
                // The delay leaves the old document in place for 200 ms after a navigation starts,
                // long enough for a look-up that does not wait to find the wrong page.
                self.nap(200);
                res.set_content("<html><body><p id='slow'>" + req.get_param_value("n") +
                                    "</p><img src='/slow-image'></body></html>",
                                "text/html; charset=utf-8");
            });
            // The image holds back the load event, so document.readyState stays short of
            // "complete" for about 500 ms after the document is there. The body is no real PNG,
            // but a failed image ends the wait just as well.
            s.Get("/slow-image", [&self](const httplib::Request&, httplib::Response& res) {
                self.nap(500);
                res.set_content("x", "image/png");
            });
        });
        chrome_ = std::make_unique<Chromium>();
        // Chromium's constructor reports a failed start through error() and does not throw, so it
        // has to be checked before attaching.
        if (!chrome_->error().isEmpty()) {
            setup_error_ = chrome_->error().toStdString();
            return;
        }
        try {
            browser_ = std::make_unique<Browser>(Browser::attach(chrome_->ws_url()));
            tab_ = browser_->latest_tab();
        } catch (const std::exception& e) {
            setup_error_ = e.what();
            // latest_tab() can throw after browser_ was already assigned; dropping it keeps a
            // half-finished setup from looking usable.
            browser_.reset();
        }
    }

    static void TearDownTestSuite() {
        // Reverse order of creation: the tab and the connection go before the browser process they
        // talk to, and the server goes last so that it outlives the pages that load from it.
        tab_.reset();
        browser_.reset();
        chrome_.reset();
        site_.reset();
    }

    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests
    // dereference browser_ and tab_ without checking them.
    void SetUp() override { ASSERT_TRUE(browser_ && tab_) << setup_error_; }

    // Serves a new page and shows it in the suite's tab; returns once the new document is there.
    static QString serve(const QString& body, const QString& title = QStringLiteral("测试页")) {
        std::lock_guard<std::mutex> lock(pages_mutex_);
        // Numbers are never reused, so each call gets a URL of its own: the first page is /p/1,
        // the next /p/2. The lock covers this counter as well as the map.
        const int id = ++page_count_;
        // The body is inserted last because each arg() call also scans the text put in before it:
        // a "%2" inside a body inserted first would be replaced by the page number.
        pages_[id] = QStringLiteral(
                         "<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                         "</head><body data-page=\"%2\">%3</body></html>")
                         .arg(title)
                         .arg(id)
                         .arg(body)
                         .toStdString();
        return site_->url(QStringLiteral("/p/%1").arg(id));
    }
    // Returns a reference to the suite's one tab, not a new tab. A second open() changes the page
    // under references obtained earlier, and elements found on the previous page go stale.
    static Tab& open(const QString& body, const QString& title = QStringLiteral("测试页")) {
        const QString url = serve(body, title);
        tab_->navigate(url);
        // The last URL segment is the page number serve() wrote into the body: ".../p/7" gives
        // "@data-page=7". An earlier page carries another number, so it cannot satisfy the wait.
        const QString marker = QStringLiteral("@data-page=") + url.section(QLatin1Char('/'), -1);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. A page that did not load is recorded and the test goes on.
        EXPECT_TRUE(tab_->find(marker, 5000)) << "page did not load: " << url.toStdString();
        return *tab_;
    }

    static inline std::unique_ptr<LocalServer> site_;
    static inline std::unique_ptr<Chromium> chrome_;
    static inline std::unique_ptr<Browser> browser_;
    static inline std::optional<Tab> tab_;
    static inline std::string setup_error_;
    static inline std::mutex pages_mutex_;
    // Whole HTML documents by page number. Entries are not removed, so a reload or a late request
    // for an earlier page still gets its document.
    static inline std::map<int, std::string> pages_;
    static inline int page_count_ = 0;
};

TEST_F(DevtoolsBrowser, EndpointsDescribeTheBrowserAndItsPages) {
    const Json version = read_version(chrome_->port());
    EXPECT_EQ(json::get_string(version, "webSocketDebuggerUrl"), chrome_->ws_url());
    EXPECT_TRUE(json::get_string(version, "Browser").contains(QLatin1String("Chrome")));

    const QString url = serve(QStringLiteral("<p>列表</p>"), QStringLiteral("列表页"));
    tab_->navigate(url);
    ASSERT_TRUE(tab_->find(QStringLiteral("text=列表"), 5000));
    bool listed = false;
    // The browser's target list may lag behind the page itself, so it is polled up to 50 times, 50
    // ms apart, or about 2.5 seconds.
    for (int i = 0; i < 50 && !listed; ++i) {
        for (const Json& t : list_targets(chrome_->port())) {
            listed |= json::get_string(t, "type") == QLatin1String("page") &&
                      json::get_string(t, "url") == url;
        }
        if (!listed) QThread::msleep(50);
    }
    EXPECT_TRUE(listed);
}

TEST_F(DevtoolsBrowser, NavigatesAndReportsUrlAndTitle) {
    const QString url = serve(QStringLiteral("<h1>你好</h1>"), QStringLiteral("标题一"));
    // An empty string means the navigation succeeded; otherwise navigate() returns the reason, as
    // the unreachable address at the end of this test shows.
    EXPECT_EQ(tab_->navigate(url), QString());
    ASSERT_TRUE(tab_->find(QStringLiteral("text=你好"), 5000));
    EXPECT_EQ(tab_->url(), url);
    EXPECT_TRUE(page_reaches(*tab_, QStringLiteral("document.title"), "标题一"));
    // Seeing the title from a script does not prove that title() reports it yet, so title() gets
    // its own wait of up to 50 times 20 ms.
    for (int i = 0; i < 50 && tab_->title() != QStringLiteral("标题一"); ++i) QThread::msleep(20);
    EXPECT_EQ(tab_->title(), QStringLiteral("标题一"));

    // A variable on window dies with its document. If reload() did nothing, the type would still
    // be "number" and not "undefined".
    tab_->run_js(QStringLiteral("window.marker = 1"));
    tab_->reload();
    EXPECT_TRUE(page_reaches(*tab_, QStringLiteral("typeof window.marker"), "undefined"));

    // A navigation that fails is reported, not thrown: the caller finds no elements later.
    const QString dead =
        QStringLiteral("http://127.0.0.1:%1/").arg(chenglan::testing::free_loopback_port());
    EXPECT_FALSE(tab_->navigate(dead).isEmpty());
}

TEST_F(DevtoolsBrowser, NavigateWaitsForTheNewDocumentButNotForItsLoad) {
    // The old page deliberately has an element with the same id as the slow one. A look-up that
    // still reached the old document would succeed with the text 旧页面, and the text check below
    // would expose it.
    open(QStringLiteral("<p id='slow'>旧页面</p>"));
    tab_->navigate(site_->url(QStringLiteral("/slow?n=1")));
    // At once: no look-up may still see the page that was left...
    const std::optional<Element> now = tab_->find(QStringLiteral("@id=slow"), 0);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->text(), QStringLiteral("1"));
    // ...and the image is still loading.
    EXPECT_NE(tab_->run_js(QStringLiteral("document.readyState")), "complete");

    // Another client on the same browser, set to wait for the load.
    Options waiting;
    waiting.wait_for_load = true;
    Browser second = Browser::attach(chrome_->ws_url(), waiting);
    Tab same = second.latest_tab();
    ASSERT_EQ(same.id(), tab_->id());
    same.navigate(site_->url(QStringLiteral("/slow?n=2")));
    // The document takes 200 ms and its image another 500 ms, so "complete" right after the call
    // can only mean that navigate() waited for the load.
    EXPECT_EQ(same.run_js(QStringLiteral("document.readyState")), "complete");
    same.reload();
    EXPECT_EQ(same.run_js(QStringLiteral("document.readyState")), "complete");
}

TEST_F(DevtoolsBrowser, TabsListsAttachedPagesAndNewTabIsTheLatest) {
    // Counted relative to the start, since the number of tabs in the shared browser is not this
    // test's to assume.
    const size_t before = browser_->tabs().size();
    ASSERT_GE(before, 1u);
    Tab extra = browser_->new_tab(serve(QStringLiteral("<b>新标签</b>")));
    EXPECT_EQ(browser_->tabs().size(), before + 1);
    EXPECT_EQ(browser_->latest_tab().id(), extra.id());
    EXPECT_TRUE(extra.find(QStringLiteral("text=新标签"), 5000));
    extra.close();
    // A closed tab may take a moment to leave the list, so the count is polled for up to 100 times
    // 20 ms before the final check.
    for (int i = 0; i < 100 && browser_->tabs().size() != before; ++i) QThread::msleep(20);
    EXPECT_EQ(browser_->tabs().size(), before);
    EXPECT_THROW(extra.run_js(QStringLiteral("1")), Error);
}

// Each locator against one page; expected is the ids of the matches in document order.
TEST_F(DevtoolsBrowser, LocatorsMatchAsTheNotationSays) {
    Tab& tab = open(QStringLiteral(R"HTML(
        <div id="sel" class="item is-selected">选项一</div>
        <div id="plain" class="item">选项二</div>
        <div id="extra" class="item is-selected extra">选项三</div>
        <div id="circle" class="circle-button-content upload">上传<span id="inner">文件</span></div>
        <button id="pub"><span id="pubtext">发布</span></button>
        <div id="parent">父<span id="child">子</span></div>
        <ul><li id="city">  北京  </li><li id="city2">北京市</li></ul>
        <input id="title" type="text" placeholder="填写标题会有更多赞哦">
        <input id="file" type="file" data-role="upload-file-mid">
        <textarea id="desc" placeholder="描述"></textarea>
        <script>var s = "发布";</script>
    )HTML"),
                    QStringLiteral("发布"));
    struct Case {
        const char* locator;
        std::vector<std::string> ids;
    };
    // The cases pin down the operators: "=" compares the whole value, "^" its beginning and ":"
    // any part of it. So "@class=item" finds just the element whose class is exactly "item", while
    // "@class^item" finds three. "@@" adds an attribute condition to a tag, and surrounding blanks
    // in text are ignored, as "  北京  " matching "text=北京" shows.
    const Case cases[] = {
        {"@class=item is-selected", {"sel"}},
        {"@class=item", {"plain"}},
        {"@class^item", {"sel", "plain", "extra"}},
        {"@class=circle-button-content", {}},
        {"@class^circle-button-content", {"circle"}},
        {"@class:is-selected", {"sel", "extra"}},
        {"@placeholder=填写标题会有更多赞哦", {"title"}},
        {"@data-role:file", {"file"}},
        {"@id=nothing", {}},
        {"tag:input", {"title", "file"}},
        {"tag:INPUT", {"title", "file"}},
        {"tag:textarea", {"desc"}},
        {"tag:input@@type=file", {"file"}},
        {"tag:input@@placeholder:标题", {"title"}},
        {"tag:input@@placeholder=标题", {}},
        {"tag:div@@class^item", {"sel", "plain", "extra"}},
        // Own text only: the title and the script hold "发布" too but are never shown.
        {"text=发布", {"pubtext"}},
        {"text=上传", {"circle"}},
        {"text=上传文件", {}},
        {"text=父", {"parent"}},
        {"text=父子", {}},
        {"text=北京", {"city"}},
        {"text^北京", {"city", "city2"}},
        {"text:京市", {"city2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locator);
        std::vector<std::string> ids;
        for (const Element& e : tab.find_all(QString::fromUtf8(c.locator), 0)) {
            // A match without an id becomes an empty string in the list, so an unexpected element,
            // such as the ul or a b, makes the comparison fail instead of going unnoticed.
            ids.push_back(e.attribute(QStringLiteral("id")).value_or(QString()).toStdString());
        }
        EXPECT_EQ(ids, c.ids);
        const std::optional<Element> first = tab.find(QString::fromUtf8(c.locator), 0);
        // Has to be fatal: when a match is found, the code below reads c.ids[0], which does not
        // exist for an empty list.
        ASSERT_EQ(first.has_value(), !c.ids.empty());
        if (first) {
            EXPECT_EQ(first->attribute(QStringLiteral("id")), QString::fromStdString(c.ids[0]));
        }
    }
}

TEST_F(DevtoolsBrowser, FindWaitsForLateElementsAndGivesUpOnTime) {
    // The button appears 800 ms after the script ran. The first look-up below uses up 700 ms on
    // something that never comes, so the next one may start before the button exists and has to
    // wait for it.
    Tab& tab = open(QStringLiteral(R"HTML(<script>
        setTimeout(() => {
            const b = document.createElement('button');
            b.className = 'late';
            b.textContent = '迟到';
            document.body.appendChild(b);
        }, 800);
    </script>)HTML"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(tab.find(QStringLiteral("@class=never"), 700));
    const qint64 missed = timer.elapsed();
    // A miss must use its full time-out and not give up early; the upper bound allows one second
    // of overhead on top.
    EXPECT_GE(missed, 700);
    EXPECT_LT(missed, 700 + 1000);

    const std::optional<Element> late = tab.find(QStringLiteral("text=迟到"), 3000);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->attribute(QStringLiteral("class")), QStringLiteral("late"));
    EXPECT_EQ(tab.find_all(QStringLiteral("@class=late"), 3000).size(), 1u);

    timer.restart();
    // Running out of time gives an empty list here, not an exception, just as find() gives an
    // empty optional.
    EXPECT_TRUE(tab.find_all(QStringLiteral("@class=never"), 300).empty());
    EXPECT_LT(timer.elapsed(), 300 + 1000);
}

TEST_F(DevtoolsBrowser, MalformedLocatorsFailAtOnce) {
    QElapsedTimer timer;
    timer.start();
    // In order: nothing at all, text without a "text" prefix, an attribute without a name, a tag
    // without a name, and a condition without an operator. Each look-up may wait 5 seconds, so
    // finishing all five within 2 seconds shows that the notation is checked before any waiting.
    for (const char* bad : {"", "发布", "@=x", "tag:", "tag:input@@type"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(tab_->find(QString::fromUtf8(bad), 5000), Error);
    }
    EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(DevtoolsBrowser, ClickIsARealMouseClick) {
    // The spacer pushes the second button far below the window, so clicking it requires scrolling
    // first. Each hit records isTrusted, which is false for clicks made by script, and detail, the
    // click count.
    Tab& tab = open(QStringLiteral(R"HTML(
        <button id="near" onclick="hit(event, 'near')">近</button>
        <div style="height: 3000px"></div>
        <button id="far" onclick="hit(event, 'far')">远</button>
        <button id="hidden" style="display:none">藏</button>
        <script>
            window.hits = [];
            function hit(e, name) { hits.push(name + ':' + e.isTrusted + ':' + e.detail); }
        </script>
    )HTML"));
    tab.find(QStringLiteral("@id=near"), 0)->click();
    tab.find(QStringLiteral("@id=near"), 0)->click();
    tab.find(QStringLiteral("@id=far"), 0)->click();
    // The two quick clicks on the same button must both report a count of 1; if they were merged
    // into a double click, the second would read "near:true:2".
    EXPECT_TRUE(
        page_reaches(tab, QStringLiteral("hits.join(',')"), "near:true:1,near:true:1,far:true:1"));
    try {
        tab.find(QStringLiteral("@id=hidden"), 0)->click();
        ADD_FAILURE() << "a hidden element was clicked";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("页面元素不可见，无法点击"));
    }
}

TEST_F(DevtoolsBrowser, TypeAndClearWorkInEveryKindOfField) {
    Tab& tab = open(QStringLiteral(R"HTML(
        <input id="in" value="旧的">
        <textarea id="ta">旧的</textarea>
        <div id="ce" contenteditable="true">旧的</div>
        <div id="wrap"><div class="editor" contenteditable="true">旧的</div></div>
        <script>
            window.inputs = 0;
            document.addEventListener('input', () => inputs++);
        </script>
    )HTML"));
    struct Field {
        const char* locator;
        const char* read;
    };
    // Form fields keep their text in value, while contenteditable elements have it in their
    // content, so each row brings its own expression for reading it back.
    const Field fields[] = {
        {"@id=in", "document.getElementById('in').value"},
        {"@id=ta", "document.getElementById('ta').value"},
        {"@id=ce", "document.getElementById('ce').innerText"},
        // A wrapper around an editor: the editable element inside takes the text.
        {"@id=wrap", "document.querySelector('#wrap .editor').innerText"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.locator);
        const QString read = QString::fromUtf8(f.read);
        const Element e = *tab.find(QString::fromUtf8(f.locator), 0);
        // With true the old content is replaced, so 旧的 must be gone. The call without it further
        // down must add to the end of what is there.
        e.type(QStringLiteral("新内容 ABC"), true);
        EXPECT_EQ(run_string(tab, read), QStringLiteral("新内容 ABC"));
        e.type(QStringLiteral("，追加"));
        EXPECT_EQ(run_string(tab, read), QStringLiteral("新内容 ABC，追加"));
        e.clear();
        // Trimmed because an emptied contenteditable element can still hold a line break, which
        // innerText reports as a newline.
        EXPECT_EQ(run_string(tab, read).trimmed(), QString());
    }
    // The page heard real input events, as a framework listening for them would.
    EXPECT_GT(tab.run_js(QStringLiteral("inputs")).get<int>(), 8);
}

TEST_F(DevtoolsBrowser, DialogsAreAcceptedWithoutBlocking) {
    Tab& tab = open(QStringLiteral(R"HTML(
        <button id="ask" onclick="
            alert('提示');
            answers.push(confirm('确定？'));
            answers.push(prompt('名字', '默认'));
        ">问</button>
        <script>window.answers = [];</script>
    )HTML"));
    tab.find(QStringLiteral("@id=ask"), 0)->click();
    // Accepting a confirm yields true, and accepting a prompt yields its default text. The alert
    // comes first and returns nothing, so the array has two entries, and it fills only if all
    // three dialogs were answered.
    EXPECT_TRUE(page_reaches(tab, QStringLiteral("answers"), Json::array({true, "默认"})));
    // The alert suspends the very script whose result is awaited, so it has to be answered while
    // run_js is still pending; only then is 5 evaluated.
    EXPECT_EQ(tab.run_js(QStringLiteral("alert('x'); 5")), 5);

    // A page with unsaved work asks before it is left; the question is accepted too.
    tab.run_js(
        QStringLiteral("window.addEventListener('beforeunload', e => { e.preventDefault(); "
                       "e.returnValue = ''; })"));
    tab.find(QStringLiteral("@id=ask"), 0)->click();  // a page asks only after a person acted
    open(QStringLiteral("<p>离开后</p>"));
    EXPECT_TRUE(tab.find(QStringLiteral("text=离开后"), 0));
}

TEST_F(DevtoolsBrowser, FileChooserIsAnsweredWithTheFiles) {
    TempDir dir;
    // The two files differ in size, 3 and 1000 bytes, and one has a non-ASCII name, so the
    // "name:size" text the page reports shows both the right file and its full content length.
    chenglan::testing::write_file(dir.file(QStringLiteral("a.txt")), "abc");
    chenglan::testing::write_file(dir.file(QStringLiteral("视频.bin")), QByteArray(1000, 'x'));
    Tab& tab = open(QStringLiteral(R"HTML(
        <button id="upload" onclick="document.getElementById('picker').click()">上传</button>
        <input id="picker" type="file" multiple style="display:none"
               onchange="report(this)">
        <input id="single" type="file" onchange="report(this)">
        <button id="noop">无</button>
        <script>
            window.got = '';
            function report(input) {
                got = Array.from(input.files).map(f => f.name + ':' + f.size).join(',');
            }
        </script>
    )HTML"));
    const QStringList files = {dir.file(QStringLiteral("a.txt")),
                               dir.file(QStringLiteral("视频.bin"))};
    tab.find(QStringLiteral("text=上传"), 0)->click_and_choose_files(files);
    EXPECT_TRUE(page_reaches(tab, QStringLiteral("got"), "a.txt:3,视频.bin:1000"));

    // Directly on a hidden input, as the fallback when no chooser opens.
    tab.run_js(QStringLiteral("got = ''"));
    tab.find(QStringLiteral("@id=picker"), 0)->set_files({files[1]});
    EXPECT_TRUE(page_reaches(tab, QStringLiteral("got"), "视频.bin:1000"));

    // A single-file input refuses two files instead of passing the site more than it asked.
    EXPECT_THROW(tab.find(QStringLiteral("@id=single"), 0)->set_files(files), Error);
    EXPECT_THROW(tab.find(QStringLiteral("@id=single"), 0)->click_and_choose_files(files), Error);

    QElapsedTimer timer;
    timer.start();
    try {
        // This button does nothing, so the call must give up after the 500 ms passed in and say
        // why.
        tab.find(QStringLiteral("@id=noop"), 0)->click_and_choose_files(files, 500);
        ADD_FAILURE() << "no chooser opened, yet no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("点击后没有打开文件选择框"));
    }
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_THROW(tab.find(QStringLiteral("@id=picker"), 0)
                     ->set_files({dir.file(QStringLiteral("missing.txt"))}),
                 Error);

    // A chooser that a plain click opened and nobody answered must not block the next one.
    tab.run_js(QStringLiteral("got = ''"));
    tab.find(QStringLiteral("text=上传"), 0)->click();
    // Gives the unanswered chooser time to open before the next click; otherwise the situation
    // under test might not have arisen yet.
    QThread::msleep(200);
    tab.find(QStringLiteral("text=上传"), 0)->click_and_choose_files({files[0]});
    EXPECT_TRUE(page_reaches(tab, QStringLiteral("got"), "a.txt:3"));
}

TEST_F(DevtoolsBrowser, TextAndAttributes) {
    Tab& tab = open(QStringLiteral(
        R"HTML(<div id="box" data-empty="" title="提示">外层 <b>加粗</b></div>)HTML"));
    const Element box = *tab.find(QStringLiteral("@id=box"), 0);
    // text() includes the text of child elements, here the bold part, unlike the "text=" locator,
    // which looks at an element's own text.
    EXPECT_EQ(box.text(), QStringLiteral("外层 加粗"));
    EXPECT_EQ(box.attribute(QStringLiteral("title")), QStringLiteral("提示"));
    // An attribute that is present but empty must give an empty string, and a missing one no value
    // at all, so callers can tell the two apart.
    EXPECT_EQ(box.attribute(QStringLiteral("data-empty")), QString());
    EXPECT_EQ(box.attribute(QStringLiteral("data-missing")), std::nullopt);

    // After the page has changed, the old element says so instead of acting on something else.
    open(QStringLiteral("<p>别处</p>"));
    try {
        box.text();
        ADD_FAILURE() << "a stale element still answered";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("页面元素已失效"))) << e.what();
    }
}

TEST_F(DevtoolsBrowser, RunJsReturnsValuesAndReportsScriptErrors) {
    Tab& tab = open(QStringLiteral("<p>js</p>"));
    struct Case {
        const char* expression;
        Json value;
    };
    // Promises are awaited and give their resolved value, and undefined arrives as null. The
    // parentheses around the object literal keep JavaScript from reading its braces as a block.
    const Case values[] = {
        {"1 + 2", 3},
        {"'澄岚'", "澄岚"},
        {"({a: [1, null, true]})", Json{{"a", Json::array({1, nullptr, true})}}},
        {"undefined", nullptr},
        {"Promise.resolve(7)", 7},
        {"new Promise(r => setTimeout(() => r('later'), 100))", "later"},
    };
    for (const Case& c : values) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(tab.run_js(QString::fromUtf8(c.expression)), c.value);
    }
    struct Failure {
        const char* expression;
        const char* message;
    };
    // Error objects are reported as type and message, while a thrown plain value appears as it is.
    const Failure failures[] = {
        {"throw new Error('坏了')", "页面脚本出错：Error: 坏了"},
        {"Promise.reject(new TypeError('不行'))", "页面脚本出错：TypeError: 不行"},
        {"throw 'plain'", "页面脚本出错：plain"},
        {"nosuchname", "页面脚本出错：ReferenceError: nosuchname is not defined"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.expression);
        try {
            tab.run_js(QString::fromUtf8(f.expression));
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(f.message));
        }
    }

    // A runaway script is stopped at the script time-out and the page stays usable.
    Options quick;
    quick.script_timeout_ms = 500;
    Browser second = Browser::attach(chrome_->ws_url(), quick);
    Tab same = second.latest_tab();
    QElapsedTimer timer;
    timer.start();
    try {
        same.run_js(QStringLiteral("while (true) {}"));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("页面脚本运行超时"));
    }
    EXPECT_LT(timer.elapsed(), 3000);
    // A page runs one script at a time, so an answer to the first client proves that the endless
    // loop was really stopped and not merely abandoned by the second client.
    EXPECT_EQ(tab.run_js(QStringLiteral("6 * 7")), 42);
}

TEST_F(DevtoolsBrowser, CallsFromFourThreadsAtOnce) {
    Tab& tab = open(QStringLiteral("<p id='t'>线程</p>"));
    // The workers count problems in atomics, and the main thread asserts on the totals once all of
    // them have been joined.
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                try {
                    // Every call gets a number of its own: thread 2 at step 7 sends 2007 and must
                    // get 4014. A reply delivered to the wrong thread would therefore show up as a
                    // wrong result.
                    const int n = t * 1000 + i;
                    if (tab.run_js(QStringLiteral("%1 * 2").arg(n)) != n * 2) ++wrong;
                    if (i % 5 == 0 &&
                        tab.find(QStringLiteral("text=线程"), 1000)
                                ->attribute(QStringLiteral("id")) != QStringLiteral("t")) {
                        ++wrong;
                    }
                } catch (const std::exception&) {
                    // An exception that left a thread function would terminate the whole test
                    // program, so it is counted instead.
                    ++failed;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(DevtoolsBrowser, CookiesRoundTripWithEveryAttribute) {
    // The count of exactly three cookies below holds only if nothing is left from earlier tests.
    browser_->clear_cookies();
    const double expires = double(QDateTime::currentSecsSinceEpoch() + 86400);
    // The first cookie expires in a day; the second has no expiry and so is a session cookie.
    // SameSite None goes with Secure because Chromium rejects it otherwise. The domains, one with
    // a leading dot and one without, must come back as written.
    const Json wanted = Json::array({
        {{"name", "sid"},
         {"value", "abc123"},
         {"domain", ".creator.sim.test"},
         {"path", "/"},
         {"expires", expires},
         {"httpOnly", true},
         {"secure", true},
         {"sameSite", "None"}},
        {{"name", "pref"},
         {"value", "v=1"},
         {"domain", "www.sim.test"},
         {"path", "/works"},
         {"httpOnly", false},
         {"secure", false},
         {"sameSite", "Lax"}},
    });
    browser_->set_cookies(wanted);
    // A cookie the page sets itself is read back too: every domain, one call.
    Tab& tab = open(QStringLiteral("<script>document.cookie = 'local=1; path=/'</script>"));
    ASSERT_TRUE(page_reaches(tab, QStringLiteral("document.cookie"), "local=1"));

    // Keyed by name alone, which would merge cookies that share a name across domains; the three
    // used here have different names.
    auto by_name = [](const Json& list) {
        std::map<std::string, Json> m;
        for (const Json& c : list) m[c.value("name", std::string())] = c;
        return m;
    };
    std::map<std::string, Json> got = by_name(browser_->cookies());
    ASSERT_EQ(got.size(), 3u);
    Json sid = got["sid"];
    EXPECT_EQ(sid["value"], "abc123");
    EXPECT_EQ(sid["domain"], ".creator.sim.test");
    EXPECT_EQ(sid["path"], "/");
    EXPECT_NEAR(sid["expires"].get<double>(), expires, 1.0);
    EXPECT_EQ(sid["httpOnly"], true);
    EXPECT_EQ(sid["secure"], true);
    EXPECT_EQ(sid["sameSite"], "None");
    EXPECT_EQ(sid["session"], false);
    Json pref = got["pref"];
    EXPECT_EQ(pref["domain"], "www.sim.test");
    EXPECT_EQ(pref["path"], "/works");
    EXPECT_EQ(pref["sameSite"], "Lax");
    EXPECT_EQ(pref["session"], true);
    EXPECT_EQ(got["local"]["domain"], "127.0.0.1");

    // What cookies() returns can be put back as it is: a backup restores losslessly.
    const Json backup = browser_->cookies();
    browser_->clear_cookies();
    EXPECT_TRUE(browser_->cookies().empty());
    browser_->set_cookies(backup);
    std::map<std::string, Json> restored = by_name(browser_->cookies());
    ASSERT_EQ(restored.size(), 3u);
    for (const auto& [name, cookie] : by_name(backup)) {
        SCOPED_TRACE(name);
        // Compared through field(), so an attribute that the browser omits from both lists counts
        // as equal.
        for (const char* key : {"value", "domain", "path", "httpOnly", "secure", "sameSite",
                                "session", "priority", "sourceScheme", "sourcePort"}) {
            EXPECT_EQ(field(restored[name], key), field(cookie, key)) << key;
        }
        // Expiry is a floating-point number of seconds, so it is compared within one second. The
        // conversion throws on null, so this needs a number for session cookies as well.
        EXPECT_NEAR(field(restored[name], "expires").get<double>(),
                    field(cookie, "expires").get<double>(), 1.0);
    }
    EXPECT_THROW(browser_->set_cookies(Json::array({{{"value", "no name"}}})), Error);
    // Leaves the shared browser without these cookies for whichever test runs next.
    browser_->clear_cookies();
}

}  // namespace
