/*
 * Publishes one task row by driving the creator site's publish page in a browser tab. A run checks
 * the media, opens the page, uploads, fills title, description and topics, applies the optional
 * settings, sets a time if one is given, clicks publish and waits for a sign that the submission
 * was taken. The steps share no state except the clock; each finds its elements afresh through
 * locator lists tried in order. A missing required element throws an Error, which ends the run
 * with the page as it stands. The order matters, since every later step works on the page the
 * earlier ones left behind.
 */
#include "legacy_xhs_v214/publish_page_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>

#include "product/pages.h"
#include "support/error.h"

namespace chenglan {

namespace {

const QString kMediaKey = QStringLiteral("视频/图片路径(必填)");

// How often a page is looked at again while the driver waits for it. Not one of the prescribed
// waits (those go through the clock): it only decides how soon a change is noticed.
constexpr unsigned long kPollMs = 50;

// A cell as text; numbers the workbook gave as numbers read as a person would write them.
QString cell(const Json& row, const QString& key) {
    if (!row.is_object()) return QString();
    const auto it = row.find(key.toStdString());
    if (it == row.end() || it->is_null()) return QString();
    if (it->is_string()) return json::to_qstring(*it);
    if (it->is_boolean()) return it->get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    if (it->is_number_integer()) return QString::number(it->get<qint64>());
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Whole values lose their fraction, so 3.0 reads "3". Others are printed with up to 15
        // significant digits, which hides binary rounding noise: 0.1 + 0.2 reads "0.3".
        if (v == double(qint64(v))) return QString::number(qint64(v));
        return QString::number(v, 'g', 15);
    }
    // Arrays and objects come out as their JSON text.
    return QString::fromStdString(it->dump());
}

// The first `n` characters, never splitting a character outside the basic plane.
QString first_chars(const QString& s, int n) {
    // Counting happens on UCS-4 code points, so an emoji stored as a surrogate pair counts as one
    // character and stays whole.
    const QVector<uint> points = s.toUcs4();
    return QString::fromUcs4(points.constData(), std::min(n, points.size()));
}

}  // namespace

Main::Main(Clock clock) : clock_(std::move(clock)) {}

bool Main::runVideoTask(const LegacyAdapter&, const Json&, int, const Json& row,
                        const devtools::Tab& page) const {
    return _run(row, page, pages::CREATOR_PUBLISH_URL());
}

bool Main::runImgTask(const LegacyAdapter&, const Json&, int, const Json& row,
                      const devtools::Tab& page) const {
    return _run(row, page, pages::CREATOR_IMAGE_PUBLISH_URL());
}

// The media path is checked before the tab is touched, so a row with missing material fails
// without navigating. Text, mounts and publishing follow the upload.
bool Main::_run(const Json& row, const devtools::Tab& page, const QString& url) const {
    const QString media = cell(row, kMediaKey);
    if (media.isEmpty() || !QFileInfo::exists(media)) {
        throw Error(QStringLiteral("素材不存在：%1").arg(media));
    }
    // A page that does not load shows up as a missing element in the next step.
    devtools::Tab(page).navigate(url);
    _upload(page, media);
    _fill_text(page,
               {QStringLiteral("@placeholder=填写标题会有更多赞哦"),
                QStringLiteral("tag:input@@placeholder:标题")},
               cell(row, QStringLiteral("视频/图片标题")));
    _fill_text(page, {QStringLiteral("@class^editor-content"), QStringLiteral("tag:textarea")},
               cell(row, QStringLiteral("视频/图片描述")));
    _add_topics(page, cell(row, QStringLiteral("视频/图片话题")));
    _apply_mounts(page, row);
    QString publish_time = QStringLiteral("立即发布");
    // A row without this key publishes at once. A key holding null gives an empty string, which
    // _schedule_or_publish treats the same way.
    if (row.is_object() && row.contains("发布时间"))
        publish_time = cell(row, QStringLiteral("发布时间"));
    return _schedule_or_publish(page, publish_time);
}

// Locators are listed by preference and the first hit wins. The timeout is handed to each lookup
// separately, so three misses at 1000 ms can take about three seconds in total.
std::optional<devtools::Element> Main::_first(const devtools::Tab& page,
                                              const QStringList& locators, int timeout_ms) const {
    for (const QString& locator : locators) {
        try {
            if (auto found = page.find(locator, timeout_ms)) return found;
        } catch (const std::exception&) {
            // A failed lookup is no match; the next locator may still find the element.
        }
    }
    return std::nullopt;
}

// Anything that is not a folder is returned unchanged, with no suffix check. For a folder only its
// direct files count, hidden ones included; subfolders are not entered.
QStringList Main::upload_paths(const QString& media) {
    const QFileInfo info(media);
    if (!info.isDir()) return {media};
    static const QStringList kImageSuffixes = {QStringLiteral("jpg"), QStringLiteral("png"),
                                               QStringLiteral("jpeg"), QStringLiteral("webp")};
    QFileInfoList files;
    for (const QFileInfo& f : QDir(media).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (kImageSuffixes.contains(f.suffix().toLower())) files.append(f);
    }
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        // Names compare as text without case, so "10.jpg" comes before "2.jpg". Names differing
        // only in case are ordered by a second, case-sensitive comparison, which keeps the upload
        // order fixed.
        const int c = a.fileName().compare(b.fileName(), Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.fileName() < b.fileName();
    });
    QStringList paths;
    for (const QFileInfo& f : files) paths.append(f.absoluteFilePath());
    return paths;
}

const QStringList& Main::upload_entry_locators() {
    static const QStringList locators = {QStringLiteral("@class=circle-button-content"),
                                         QStringLiteral("@class^circle-button-content"),
                                         QStringLiteral("tag:input@@type=file")};
    return locators;
}

void Main::_upload(const devtools::Tab& page, const QString& media) const {
    const QStringList value = upload_paths(media);
    // Only a folder without matching images can give an empty list. It is rejected before the wait
    // for the upload entry starts.
    if (value.isEmpty()) throw Error(QStringLiteral("图文素材目录没有可上传图片：%1").arg(media));
    const QStringList& locators = upload_entry_locators();
    const qint64 deadline = clock_.now_ms() + UPLOAD_ENTRY_WAIT_MS;
    // The body runs before the deadline is tested, so there is at least one lookup. A round that
    // began just before the deadline still finishes and may succeed.
    do {
        if (auto entry = _first(page, locators, 1000)) {
            try {
                // Choosing files through the click is tried first; if that throws, they are set on
                // the element directly. An exception from the second attempt reaches the caller.
                entry->click_and_choose_files(value);
            } catch (const std::exception&) {
                entry->set_files(value);
            }
            return;
        }
        clock_.sleep_ms(400);
    } while (clock_.now_ms() < deadline);
    throw Error(QStringLiteral("小红书发布页未找到素材上传入口"));
}

void Main::_fill_text(const devtools::Tab& page, const QStringList& locators,
                      const QString& value) const {
    const QString text = value.trimmed();
    // A blank value leaves whatever the page already shows in the box, and the box is not even
    // looked up, so its absence is no error.
    if (text.isEmpty()) return;
    const auto box = _first(page, locators, 3000);
    // The message quotes only the first 12 characters of the value, enough to tell which field
    // failed.
    if (!box) throw Error(QStringLiteral("发布页未找到文本输入框：%1").arg(first_chars(text, 12)));
    box->click();
    try {
        box->clear();
    } catch (const std::exception&) {
        // Typing into a box that would not clear still puts the value in.
    }
    box->type(text);
}

// Topics are separated by whitespace and may carry leading hashes: "#旅行 ##美食" is typed as "#旅行"
// and then "#美食". They go into the same editor as the description, so they have to come after it.
void Main::_add_topics(const devtools::Tab& page, const QString& topics) const {
    const QString all = topics.trimmed();
    if (all.isEmpty()) return;
    const auto editor = _first(
        page, {QStringLiteral("@class^editor-content"), QStringLiteral("tag:textarea")}, 4000);
    if (!editor) throw Error(QStringLiteral("小红书发布页未找到话题输入区域"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression hashes(QStringLiteral("^#+"));
    for (QString word : all.split(blanks, Qt::SkipEmptyParts)) {
        const QString topic = word.remove(hashes).trimmed();
        // A word made only of hashes is empty by now and is skipped.
        if (topic.isEmpty()) continue;
        // Focus is taken back for every topic, because the previous round may have clicked a
        // suggestion elsewhere on the page.
        editor->click();
        editor->type(QLatin1Char('#') + topic);
        clock_.sleep_ms(700);
        // The highlighted suggestion is preferred, then an element showing the topic's text. With
        // neither, the typed text simply stays; this is not an error.
        if (auto suggestion = _first(page, {QStringLiteral("@class=item is-selected"),
                                            QStringLiteral("text=") + topic})) {
            suggestion->click();
        }
    }
}

// Opens the setting by its visible label, types the value to narrow the list, then clicks the
// option whose text equals it. A blank value means the setting is not wanted, while a value
// without an exact match throws rather than settling for a similar option.
void Main::_choose_exact_option(const devtools::Tab& page, const QString& trigger_text,
                                const QString& value, const QString& option_locator) const {
    const QString wanted = value.trimmed();
    if (wanted.isEmpty()) return;
    const auto trigger = _first(page, {QStringLiteral("text=") + trigger_text}, 3000);
    if (!trigger) throw Error(QStringLiteral("发布页未找到“%1”设置").arg(trigger_text));
    trigger->click();
    try {
        trigger->clear();
        trigger->type(wanted);
    } catch (const std::exception&) {
        // The trigger is not a text box: the search box it opened takes the value.
        if (auto box = _first(page, {QStringLiteral("tag:input@@placeholder:搜索"),
                                     QStringLiteral("tag:input")})) {
            box->type(wanted, true);
        }
    }
    clock_.sleep_ms(800);
    // Search results are rendered by script and may arrive in stages: wait for the exact one.
    if (auto option = _exact_option(page, option_locator, wanted, 3000, 0)) {
        option->click();
        return;
    }
    throw Error(QStringLiteral("“%1”没有精确匹配到：%2").arg(trigger_text, wanted));
}

// Reads the list repeatedly until an option's trimmed text equals the wanted text, the list has
// settled, or time is up. With settle_ms at 1000, a list first read at 200 ms and unchanged since
// is given up at about 1200 ms instead of at the timeout. An empty list never counts as settled,
// as it may not have been rendered yet.
std::optional<devtools::Element> Main::_exact_option(const devtools::Tab& page,
                                                     const QString& locator, const QString& wanted,
                                                     int timeout_ms, int settle_ms) const {
    const qint64 deadline = clock_.now_ms() + timeout_ms;
    QStringList seen;
    qint64 seen_since = clock_.now_ms();
    for (;;) {
        const qint64 left = deadline - clock_.now_ms();
        QStringList texts;
        // One lookup waits at most a second and no longer than the time left: 2400 ms into a 3000
        // ms wait it gets 600. The lower bound of 0 covers a deadline that has just passed.
        for (const devtools::Element& option :
             page.find_all(locator, int(std::max<qint64>(0, std::min<qint64>(left, 1000))))) {
            QString text;
            try {
                text = option.text().trimmed();
            } catch (const std::exception&) {
                continue;  // re-rendered while we read the list
            }
            if (text == wanted) return option;
            texts.append(text);
        }
        const qint64 now = clock_.now_ms();
        // Any change in the texts or their order restarts the settle period.
        if (texts != seen) {
            seen = texts;
            seen_since = now;
        }
        // A list that has stood still for a while is complete and simply lacks the value.
        if (settle_ms > 0 && !seen.isEmpty() && now - seen_since >= settle_ms) return std::nullopt;
        // Tested after the list has been read, so even a timeout of 0 gives one look.
        if (now >= deadline) return std::nullopt;
        QThread::msleep(kPollMs);
    }
}

// Each setting is driven by its own cell and left alone when that cell does not ask for it. The
// cover switch and the original declaration need one exact cell value; collection, place and group
// chat use the cell's text as the name to pick.
void Main::_apply_mounts(const devtools::Tab& page, const Json& row) const {
    if (cell(row, QStringLiteral("PK封面")) == QStringLiteral("打开")) {
        const auto pk =
            _first(page, {QStringLiteral("@class=pk-title-switch"), QStringLiteral("text=PK封面")});
        if (!pk) throw Error(QStringLiteral("发布页未找到 PK 封面开关"));
        pk->click();
    }

    const QString collection = cell(row, QStringLiteral("加入合集")).trimmed();
    if (!collection.isEmpty()) {
        const auto entry = _first(page,
                                  {QStringLiteral("@class=collection-plugin-content-title"),
                                   QStringLiteral("text=加入合集")},
                                  3000);
        if (!entry) throw Error(QStringLiteral("发布页未找到加入合集入口"));
        entry->click();
        clock_.sleep_ms(600);
        // The list is rendered by script; one that has stood still for a second is complete.
        const auto existing =
            _exact_option(page, QStringLiteral("@class=item-label"), collection, 3000, 1000);
        const bool joined = existing.has_value();
        if (existing) existing->click();
        // No exact match means the account lacks this collection, so one is created under that
        // name. The page may not offer creation, in which case the run stops before anything is
        // published.
        if (!joined) {
            const auto create = _first(page, {QStringLiteral("@class=popover-footer-content"),
                                              QStringLiteral("text=创建合集")});
            if (!create) {
                throw Error(QStringLiteral("账号没有合集“%1”，且页面不允许新建").arg(collection));
            }
            create->click();
            _fill_text(page, {QStringLiteral("@placeholder=好的合集名称能吸引更多用户")},
                       collection);
            const auto confirm = _first(page, {QStringLiteral("text=创建并加入")}, 3000);
            if (!confirm) throw Error(QStringLiteral("创建合集确认按钮不可用"));
            confirm->click();
        }
    }

    _choose_exact_option(page, QStringLiteral("添加地点"), cell(row, QStringLiteral("添加地点")),
                         QStringLiteral("@class=option-subname"));
    _choose_exact_option(page, QStringLiteral("添加群聊"), cell(row, QStringLiteral("添加群聊")),
                         QStringLiteral("@class=item-label"));

    if (cell(row, QStringLiteral("声明原创")) == QStringLiteral("声明原创")) {
        // Two wordings of the same label are accepted.
        const auto original =
            _first(page, {QStringLiteral("text=声明原创"), QStringLiteral("text=原创声明")}, 3000);
        if (!original) throw Error(QStringLiteral("发布页未找到原创声明选项"));
        original->click();
    }
}

bool Main::_schedule_or_publish(const devtools::Tab& page, const QString& publish_time) const {
    const QString when = publish_time.trimmed();
    // These two values and an empty one skip scheduling and go straight to the publish button. Any
    // other text is typed as it stands into the date box, with no check of its format here.
    if (when != QStringLiteral("监控发布") && !when.isEmpty() &&
        when != QStringLiteral("立即发布")) {
        const auto option = _first(page, {QStringLiteral("text=定时发布")}, 3000);
        if (!option) throw Error(QStringLiteral("发布页未找到定时发布选项"));
        option->click();
        const std::vector<devtools::Element> inputs =
            page.find_all(QStringLiteral("tag:input"), 2000);
        if (inputs.empty()) throw Error(QStringLiteral("定时发布的日期时间输入框不可用"));
        // Starts from the last input on the page and switches to the first one whose class
        // contains "date", if there is one. The pointer refers into the inputs vector, which is
        // therefore kept until the value is typed.
        const devtools::Element* target = &inputs.back();
        for (const devtools::Element& input : inputs) {
            const auto cls = input.attribute(QStringLiteral("class"));
            if (cls && cls->contains(QLatin1String("date"), Qt::CaseInsensitive)) {
                target = &input;
                break;
            }
        }
        target->type(when, true);
    }
    const auto publish =
        _first(page, {QStringLiteral("text=发布"), QStringLiteral("text=立即发布")}, 5000);
    if (!publish) throw Error(QStringLiteral("小红书发布按钮不可用"));
    // Watched from before the click: a quick request could otherwise come and go unseen.
    const std::unique_ptr<devtools::RequestWatch> watch = page.watch_requests();
    QString url_before;
    try {
        url_before = page.url();
    } catch (const std::exception&) {
        // Without the address only the request and the success message can tell.
    }
    publish->click();
    // Throws when no sign of a submission appears in time, so the true below means more than a
    // completed click. The watch lives until this function returns.
    _await_submission(page, *watch, url_before);
    return true;
}

namespace {

// A request that can carry a submission: not a read, not a beacon the page sends on its own.
bool may_submit(const devtools::RequestWatch::Request& r) {
    // Every method other than these three can count, POST and PUT included. The type test then
    // removes beacons and CORS preflights, which would otherwise look like the submission.
    const QString method = r.method.toUpper();
    if (method == QLatin1String("GET") || method == QLatin1String("HEAD") ||
        method == QLatin1String("OPTIONS")) {
        return false;
    }
    return r.type != QLatin1String("Ping") && r.type != QLatin1String("Preflight");
}

}  // namespace

// Three signs end the wait successfully: submission requests were answered and none is
// outstanding, the address changed, or the page shows its success text. They are polled together
// because a page may give only one of them.
void Main::_await_submission(const devtools::Tab& page, const devtools::RequestWatch& watch,
                             const QString& url_before) const {
    const qint64 deadline = clock_.now_ms() + SUBMISSION_WAIT_MS;
    for (;;) {
        // The counts are rebuilt from the whole watch list on each pass, so a request moves from
        // pending to answered or failed by itself.
        int answered = 0;
        int pending = 0;
        QString failure;
        for (const devtools::RequestWatch::Request& r : watch.requests()) {
            if (!may_submit(r)) continue;
            if (r.answered) {
                ++answered;
            } else if (r.failed) {
                // A failed request does not end the wait, since a later one may still be answered.
                // Its error is kept for the message at the deadline.
                failure = r.error;
            } else {
                ++pending;
            }
        }
        // With two requests answered and one pending the wait goes on; it ends once the third is
        // answered or fails.
        if (answered > 0 && pending == 0) return;
        try {
            // The page's own word that it took the submission.
            const QString url = page.url();
            // An unknown starting address would differ from any current one, so the comparison is
            // skipped when it is empty.
            if (!url_before.isEmpty() && url != url_before) return;
            const QString body = json::to_qstring(
                page.run_js(QStringLiteral("document.body ? document.body.innerText : ''")));
            if (body.contains(QStringLiteral("发布成功"))) return;
        } catch (const std::exception&) {
            // Between documents: the page is navigating by itself, seen on the next look.
        }
        if (clock_.now_ms() >= deadline) {
            const int seconds = SUBMISSION_WAIT_MS / 1000;
            // The message names the most specific cause: a request still open, then one that
            // failed, then none seen at all. This comes after the success checks, so a sign found
            // on the last pass still counts.
            if (pending > 0) {
                throw Error(
                    QStringLiteral("发布请求未完成：点击发布按钮后 %1 秒内提交请求没有得到回应")
                        .arg(seconds));
            }
            if (!failure.isEmpty()) throw Error(QStringLiteral("发布请求失败：%1").arg(failure));
            throw Error(QStringLiteral("发布请求未发出：点击发布按钮后 %1 秒内页面没有发出提交")
                            .arg(seconds));
        }
        QThread::msleep(kPollMs);
    }
}

}  // namespace chenglan
