/*
 * Fills an existing folder that has no configuration yet with a demo whose parts agree with each
 * other. Groups and proxies go into the account book first, because each account takes over the
 * proxy bound to its group. The account names collected per group then feed the task workbooks,
 * and the rows read back from those workbooks feed the progress marks and the publish history.
 * Today's successes are tallied while the history is written and end up as daily counts in the
 * task book. History is drawn from a seeded generator, while proxy passwords come from the
 * system's random source.
 */
#include "demo_installation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <algorithm>
#include <random>
#include <vector>

#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "services/config/json_store.h"
#include "services/model/protected_secret.h"
#include "services/proxies/ip_location.h"
#include "services/proxies/proxy_ops.h"
#include "services/publishing/creator_checks.h"
#include "services/tasks/task_service.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"
#include "update_client/incremental_update_client.h"

namespace chenglan::demo {

namespace {

// The account table refers to these objects and status_detail_for compares against them, so
// rewording a status here keeps both in step.
const QString kLoginOk = QStringLiteral("登录正常");
const QString kLoginExpired = QStringLiteral("登录失效");
const QString kCheckUnfinished = QStringLiteral("检测未完成");
const QString kAwaitingLogin = QStringLiteral("等待登录");

struct DemoAccount {
    const char* name;
    const char* group;
    // A reference to one of the four constants above, not a copy, so the table needs a named
    // string that lives as long as it does.
    const QString& status;
    const char* xhs_id;
    const char* followers;
    // Counted back from the moment of the run: 41 puts created_at 41 days earlier.
    int age_days;
};

// Accounts with an identity were logged in once; the waiting ones never were.
const DemoAccount kAccounts[] = {
    {"美食探店·小满", "美食组", kLoginOk, "9501284736", "3.6万", 41},
    {"深夜食堂·阿木", "美食组", kLoginOk, "9501309152", "1.2万", 38},
    {"烘焙日记·糖糖", "美食组", kLoginExpired, "9501477203", "8563", 35},
    {"家常菜·王姐", "美食组", kLoginOk, "9502015868", "5.1万", 30},
    {"周末去哪儿·阿远", "旅行组", kLoginOk, "9502236641", "2.4万", 29},
    {"山野徒步·林子", "旅行组", kCheckUnfinished, "9502398017", "6720", 26},
    {"城市漫游·七七", "旅行组", kLoginOk, "9502571934", "1.8万", 21},
    {"海边日落·小鹿", "旅行组", kAwaitingLogin, "", "", 2},
    {"小屋改造·木木", "家居组", kLoginOk, "9503120458", "4.3万", 18},
    {"收纳达人·Coco", "家居组", kLoginOk, "9503287715", "9.7万", 15},
    {"绿植角落·青青", "家居组", kLoginExpired, "9503342290", "3185", 12},
    {"租房布置·豆豆", "家居组", kAwaitingLogin, "", "", 1},
};

// Pairs a status with the explanation stored beside it, so the two cannot disagree in the written
// accounts.
QString status_detail_for(const QString& status) {
    if (status == kLoginOk) return QStringLiteral("创作者中心账号路由可访问");
    if (status == kLoginExpired) return QStringLiteral("创作者中心已经跳转登录页");
    if (status == kCheckUnfinished) {
        return QStringLiteral("本次独立检测未完成：账号检测浏览器启动超时");
    }
    // Of the statuses in the table, only the one waiting for a login gets here: no check has run,
    // so there is no result to explain.
    return QString();
}

// A password of the kind proxy vendors hand out; only its protected form is ever stored.
QString random_password() {
    // Leaves out l, o, I, O, 0 and 1, which are easily confused when read or typed; 56 characters
    // remain.
    static const QString alphabet =
        QStringLiteral("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    QString out;
    for (int i = 0; i < 14; ++i) {
        // The upper bound is exclusive, so the index runs from 0 to 55 and always fits the
        // alphabet.
        out += alphabet.at(int(QRandomGenerator::system()->bounded(alphabet.size())));
    }
    return out;
}

// Zero and empty values choose a path in make_proxy: no username means no credentials are set, and
// no latency means a failed test.
struct DemoProxy {
    const char* name;
    const char* protocol;
    const char* host;  // documentation ranges: never routable
    int port;
    const char* username;  // empty: admitted by the whitelist
    const char* region;
    const char* city;
    int latency_ms;  // 0: the last test failed
    // Subtracted from the run's time as minutes: 125 becomes 7500 seconds.
    int checked_minutes_ago;
    // Counted in calendar days from today, and stored as a date without a time.
    int expires_in_days;
};

// The first three rows are matched by position with the groups in the order the account table
// first names them. Moving a row changes which group gets it, and the failed proxy has to stay
// after the ones to be bound.
const DemoProxy kProxies[] = {
    {"华东住宅-上海01", "http", "203.0.113.24", 8801, "", "上海", "上海", 186, 125, 24},
    {"华南动态-广州02", "socks5", "198.51.100.45", 1080, "gz_mx_0217", "广东", "广州", 243, 118, 9},
    {"西南住宅-成都03", "http", "203.0.113.88", 3128, "cd_home_0931", "四川", "成都", 312, 131, 17},
    {"华北机房-北京04", "http", "192.0.2.150", 8080, "", "北京", "北京", 0, 47, 3},
};

// Sets what each proxy has in common first, then branches on the latency into the state of a
// failed or a passed test.
ProxyEndpoint make_proxy(const DemoProxy& d, const QDateTime& now) {
    ProxyEndpoint p;
    p.name = QString::fromUtf8(d.name);
    p.protocol = QString::fromUtf8(d.protocol);
    p.host = QString::fromUtf8(d.host);
    p.port = d.port;
    p.username = QString::fromUtf8(d.username);
    // Without a username the authentication mode and the secret keep the defaults of
    // ProxyEndpoint.
    if (!p.username.isEmpty()) {
        p.auth_mode = proxy_auth_mode_text(ProxyAuthMode::UsernamePassword);
        p.password_secret = protect_local_secret(random_password());
    }
    p.expires_at = now.date().addDays(d.expires_in_days).toString(QStringLiteral("yyyy-MM-dd"));
    p.local_public_ip = QStringLiteral("198.51.100.7");
    // Stored as seconds since the epoch in floating point; dividing milliseconds by 1000.0 keeps
    // the fraction.
    p.last_checked = now.addSecs(-60 * d.checked_minutes_ago).toMSecsSinceEpoch() / 1000.0;
    // The early return leaves region, detected location, last IP, latency and fingerprint unset,
    // so a failed proxy carries no results of a passed test.
    if (d.latency_ms == 0) {
        p.status = QStringLiteral("检测失败");
        p.status_detail =
            QStringLiteral("代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。");
        return p;
    }
    // As a passing test leaves it, fingerprint included, so the launch gate admits it.
    IpLocation where{QStringLiteral("中国"), QString::fromUtf8(d.region),
                     QString::fromUtf8(d.city)};
    // One label serves both the detail text and the region field, so they name the same place.
    const QString label = format_ip_location(where);
    p.status = QStringLiteral("连接正常");
    p.status_detail =
        QStringLiteral("请求接口、小红书创作服务平台与真实谷歌浏览器均检测通过；实际地区：") +
        label + QStringLiteral("。");
    p.region = label;
    p.detected_country = where.country;
    p.detected_region = where.region;
    p.detected_city = where.city;
    // The demo treats the proxy's own address as the exit address its test saw.
    p.last_ip = p.host;
    p.latency_ms = d.latency_ms;
    // Taken last, from the finished endpoint, so no assignment in this function can change a field
    // after the fingerprint was computed.
    p.validated_fingerprint = proxy_fingerprint(p);
    return p;
}

// Writes through QSaveFile, which replaces the target only on commit, so a failed write leaves an
// earlier file as it was. Any failure becomes an Error with the path and the system's reason.
void write_bytes(const QString& path, const QByteArray& bytes) {
    // QSaveFile does not create missing folders. The result is not checked here because a folder
    // that could not be made shows up as a failed open below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // The conditions run in order and stop at the first failure; a short write counts as one, so
    // truncated content is not committed.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw Error(QStringLiteral("无法写入 %1：%2").arg(path, file.errorString()));
    }
}

// A media folder of tiny stand-ins: the workbooks only name the files.
QString make_media_folder(const QString& root, const QString& name, const QStringList& files) {
    // Returns the folder's path, which the task settings and the generator take as their source
    // folder.
    const QString folder = QDir(root).filePath(name);
    // A name may hold a subfolder, such as "07-甜品图文/1.jpg"; write_bytes creates it on the way,
    // which turns those pictures into one folder inside the media folder.
    for (const QString& f : files) write_bytes(QDir(folder).filePath(f), "demo media\n");
    return folder;
}

// One workbook to generate. Mode and switch count stand beside the settings because the task book
// takes them as separate arguments.
struct DemoTask {
    QString name;
    QString folder;
    QStringList accounts;
    // Still without an account list; the generating loop adds the one from accounts to its own
    // copy.
    Json settings;
    QString mode;
    int switch_count;
};

// A generated workbook with the rows read back from it. Entries keep the order of the tasks array,
// and later steps address them by index.
struct RecordSource {
    QString task_path;
    QList<TaskRow> rows;
};

}  // namespace

// Throws Error before writing anything if the folder is missing or already has a configuration
// file. Errors from later steps pass through to the caller, and what was written until then stays
// on disk.
DemoSummary write_demo_installation(const QString& app_dir) {
    const QFileInfo dir_info(app_dir);
    if (!dir_info.isDir()) {
        throw Error(QStringLiteral("安装文件夹不存在：%1").arg(app_dir));
    }
    // Made absolute so that the paths stored in accounts and settings do not depend on the working
    // directory of this run.
    const QDir app(dir_info.absoluteFilePath());
    const QDir assets(app.filePath(ASSETS_DIR_NAME));
    const QString config_path = assets.filePath(CONFIG_FILE_NAME);
    // Checked before the first write, so a refused folder is left exactly as it was found.
    if (QFileInfo::exists(config_path)) {
        throw Error(
            QStringLiteral("该文件夹已经有配置文件，演示数据不会覆盖它：%1").arg(config_path));
    }
    QDir().mkpath(assets.path());

    // Read once and used for every relative time below, so ages, checks, expiry dates and history
    // all count from the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    // Fixed, so every demo shows the same history relative to its day.
    std::mt19937 rng(20240712u);
    DemoSummary summary;

    JsonStore store(config_path);
    // A reference into the store, so changes through it go to the same store that later supplies
    // the task book.
    AccountBook& book = store.account_book();
    store.settings().set_run_options(3, false);

    QStringList groups;
    for (const DemoAccount& a : kAccounts) {
        const QString group = QString::fromUtf8(a.group);
        // Keeps each group once, in order of first appearance. That order picks the proxy below,
        // so there must be at least as many proxies as groups.
        if (!groups.contains(group)) {
            groups.append(group);
            book.add_group(group);
        }
    }
    QList<ProxyEndpoint> proxies;
    for (const DemoProxy& d : kProxies) {
        // The list is kept after the upsert because the group binding needs each proxy's id.
        proxies.append(make_proxy(d, now));
        book.upsert_proxy(proxies.last());
    }
    // One tested proxy per group; the failed one waits unbound for a new test.
    for (int i = 0; i < groups.size(); ++i) book.set_group_proxy(groups[i], proxies[i].proxy_id);

    const QString profile_root = app.filePath(ACCOUNT_DIR_NAME);
    // Account names per group in table order, including those still waiting for a login; the tasks
    // take their account lists from here.
    QMap<QString, QStringList> members;
    // Runs by index because the position also sets the debug port, which gives each account a port
    // of its own: the first gets the start port, the twelfth the start port plus 11.
    for (int i = 0; i < int(std::size(kAccounts)); ++i) {
        const DemoAccount& d = kAccounts[i];
        const QString name = QString::fromUtf8(d.name);
        const QString group = QString::fromUtf8(d.group);
        const QString profile = QDir(profile_root).filePath(name);
        // mkpath also succeeds when the folder already exists, so only a real failure throws.
        if (!QDir().mkpath(profile))
            throw Error(QStringLiteral("无法创建账号文件夹 %1").arg(profile));
        Account account = Account::make(name, group, profile, XHS_DEBUG_PORT_START + i);
        account.created_at = now.addDays(-d.age_days).toMSecsSinceEpoch() / 1000.0;
        account.status = d.status;
        account.status_detail = status_detail_for(d.status);
        account.xhs_id = QString::fromUtf8(d.xhs_id);
        account.followers = QString::fromUtf8(d.followers);
        // Read back from the book, which works only because the groups were bound to their proxies
        // before this loop.
        account.proxy_id = book.group_proxy_id(group);
        book.upsert_account(account);
        members[group].append(name);
    }
    summary.accounts = int(std::size(kAccounts));
    summary.groups = groups.size();
    summary.proxies = proxies.size();

    // Two workbooks as the task wizard makes them.
    const QString media_root = app.filePath(QStringLiteral("演示素材"));
    // Nine files but seven entries at the top level, since the three pictures share one subfolder.
    const QString food_media = make_media_folder(
        media_root, QStringLiteral("七月探店"),
        {QStringLiteral("01-老城区牛肉面.mp4"), QStringLiteral("02-糖水铺测评.mp4"),
         QStringLiteral("03-夜市小吃合集.mov"), QStringLiteral("04-早茶点心.mp4"),
         QStringLiteral("05-火锅探店.mp4"), QStringLiteral("06-咖啡馆打卡.webm"),
         QStringLiteral("07-甜品图文/1.jpg"), QStringLiteral("07-甜品图文/2.jpg"),
         QStringLiteral("07-甜品图文/3.jpg")});
    const QString travel_media = make_media_folder(
        media_root, QStringLiteral("周末出行"),
        {QStringLiteral("01-古镇一日游.mp4"), QStringLiteral("02-露营装备清单.png"),
         QStringLiteral("03-山顶看日出.mp4"), QStringLiteral("04-海边骑行.mov"),
         QStringLiteral("05-城市夜景.mp4"), QStringLiteral("06-博物馆攻略.mp4"),
         QStringLiteral("07-民宿体验.mp4"), QStringLiteral("08-徒步路线.mp4")});

    const QDate today = now.date();
    // Starts from the fresh settings for today and overrides only what the demo shows; keys not
    // named here keep their fresh values.
    Json food = fresh_task_settings(today);
    food["source_folder"] = json::str(food_media);
    food["caption"] = "跟着我吃遍老城区，这家店真的会回来第二次！";
    food["title"] = "老城区美食地图";
    food["topic"] = "#美食探店 #城市美食 #周末去哪吃";
    food["location"] = "春熙路";
    food["daily_count"] = 5;
    Json travel = fresh_task_settings(today);
    travel["source_folder"] = json::str(travel_media);
    travel["caption"] = "周末两天怎么玩？路线、花费和避坑都整理好了。";
    travel["title"] = "周末出行攻略";
    travel["topic"] = "#周末去哪儿 #旅行攻略 #小众景点";
    // This mode and the switch count after it are repeated in the travel entry of the tasks array;
    // change both places together.
    travel["account_publish_mode"] = "间隔发布";
    travel["switch_count"] = 2;
    travel["daily_count"] = 3;
    travel["interval"] = "40-60";
    travel["declaration"] = "声明原创";
    // Order matters: progress, the sample error and the history below pick workbooks by position,
    // with food at 0, travel at 1 and the late-night one at 2. The first and last share folder,
    // accounts and settings and differ only in name.
    const DemoTask tasks[] = {
        {QStringLiteral("美食组·七月探店"), food_media, members[QStringLiteral("美食组")], food,
         QStringLiteral("顺序发布"), 1},
        {QStringLiteral("旅行组·周末出行"), travel_media, members[QStringLiteral("旅行组")], travel,
         QStringLiteral("间隔发布"), 2},
        {QStringLiteral("美食组·夜宵合集"), food_media, members[QStringLiteral("美食组")], food,
         QStringLiteral("顺序发布"), 1},
    };

    const TaskService task_service(app.path());
    QList<RecordSource> sources;
    for (const DemoTask& t : tasks) {
        // A copy, because the account list is filled in per task while the array is const.
        Json settings = t.settings;
        settings["accounts"] = Json::array();
        for (const QString& a : t.accounts) settings["accounts"].push_back(json::str(a));
        const GeneratedTask made = task_service.generate(
            t.folder, t.accounts, defaults_from_settings(settings), t.name, settings);
        const QString file = QFileInfo(made.path).fileName();
        // Registered under the bare file name, the same key the progress, error and daily count
        // calls below use.
        store.task_book().register_task_batch(t.name, {file}, t.mode, t.switch_count, settings,
                                              t.accounts);
        // Read back from the finished workbook, so progress and history rest on the rows it really
        // holds.
        const QList<TaskRow> rows = task_service.read_task(made.path);
        sources.append({made.path, rows});
        ++summary.task_workbooks;
    }

    // A video moved away after its task was made: the pre-flight's problem row.
    QFile::remove(QDir(travel_media).filePath(QStringLiteral("08-徒步路线.mp4")));

    // Some rows of each workbook are already published.
    TaskBook& task_book = store.task_book();
    const QString food_file = QFileInfo(sources[0].task_path).fileName();
    const QString travel_file = QFileInfo(sources[1].task_path).fileName();
    // Row numbers count from 0, so this marks the first four rows as done out of the workbook's
    // total.
    task_book.set_task_progress(food_file, {0, 1, 2, 3}, task_rows_total(sources[0].rows));
    // Rows 0 and 2 are done and row 1 is left open, so progress need not be one unbroken run.
    task_book.set_task_progress(travel_file, {0, 2}, task_rows_total(sources[1].rows));
    task_book.set_task_progress(QFileInfo(sources[2].task_path).fileName(), {0},
                                task_rows_total(sources[2].rows));
    {
        // The fourth row, which must exist. It is not among the finished rows 0 and 2, so the
        // error does not contradict the progress.
        const TaskRow& row = sources[1].rows.at(3);
        // Turns the raw message into an object; the history below reads stage, reason and advice
        // from the same kind of object.
        Json error = explain_publish_failure(QStringLiteral("素材上传超时：上传进度停在 37%"));
        error["row"] = task_row_index(row, 3);
        error["media"] = json::str(task_cell_text(row, MEDIA_PATH_HEADER));
        task_book.set_task_error(travel_file, error);
    }

    // Two weeks of history, oldest first so that ids follow time.
    static const char* const kFailures[] = {
        "素材上传超时：上传进度停在 37%",     "账号已掉线，创作者中心跳转到登录页",
        "浏览器连接已断开（websocket 关闭）", "发布后核验作品数未增加",
        "位置搜索结果为空：未找到“春熙路”",   "发布按钮长时间不可点击",
    };
    PublishRecordStore records(assets.filePath(PUBLISH_RECORDS_DB_NAME));
    const QDateTime midnight(today, QTime(0, 0));
    QMap<QPair<QString, QString>, int> published_today;  // (workbook file, account) → count
    for (int day = 13; day >= 0; --day) {
        // Earlier days begin at 08:00 and span 15 hours, so their records fall before 23:00. Today
        // begins at midnight and ends now: at 10:00 the span is 36000 seconds.
        const QDateTime start = midnight.addDays(-day).addSecs(day == 0 ? 0 : 8 * 3600);
        // At least 1, because the span is a divisor below and would be zero if the program ran
        // exactly at midnight.
        const qint64 span = std::max<qint64>(
            1, day == 0 ? start.secsTo(now) : 15 * 3600);  // today: only what has happened yet
        // Six records for today, 18 to 27 for each earlier day.
        const int count = day == 0 ? 6 : 18 + int(rng() % 10);
        std::vector<qint64> offsets;
        // Offsets and row choices draw from one generator in turn, so an added or removed draw
        // shifts all the history after it.
        for (int i = 0; i < count; ++i) offsets.push_back(qint64(rng() % quint64(span)));
        // Sorting the offsets first lets the records of a day be added in time order, while row
        // and outcome stay random.
        std::sort(offsets.begin(), offsets.end());
        for (qint64 offset : offsets) {
            // About one record in three comes from the travel workbook and the rest from the first
            // food workbook; the third workbook gets no history.
            const RecordSource& src = sources[rng() % 3 == 0 ? 1 : 0];
            // Needs a workbook with at least one row, since the row count is the divisor.
            const int index = int(rng() % quint32(src.rows.size()));
            const TaskRow& row = src.rows.at(index);
            const QString account = task_cell_text(row, ACCOUNT_NAME_HEADER);
            const QString media = task_cell_text(row, MEDIA_PATH_HEADER);
            // This account is listed with an expired login, so all its attempts today and on the
            // two days before fail.
            const bool expired = account == QStringLiteral("烘焙日记·糖糖") && day <= 2;
            // The other attempts fail at about 12 in 100. An expired one skips the draw because
            // the left side already decides.
            const bool failed = expired || rng() % 100 < 12;
            // Stays empty for a success, so the lookups of stage, reason and advice find no such
            // keys.
            Json why = Json::object();
            if (failed) {
                // Index 1 is the message about the lost login and has to stay at that place in the
                // table; other failures pick any of the six.
                const char* detail =
                    expired ? kFailures[1] : kFailures[rng() % std::size(kFailures)];
                why = explain_publish_failure(QString::fromUtf8(detail));
            }
            // A folder counts as a picture post, as with "07-甜品图文". For a file the suffix is
            // lowered and given its dot before the lookup, so "PNG" is looked up as ".png".
            const bool image =
                QFileInfo(media).isDir() ||
                IMAGE_EXTENSIONS.contains(QLatin1Char('.') + QFileInfo(media).suffix().toLower());
            records.add(QFileInfo(src.task_path).completeBaseName(),
                        PublishRecordStore::resolve_task_path(src.task_path), account,
                        task_row_index(row, index), media,
                        image ? QStringLiteral("本地图片") : QStringLiteral("本地视频"),
                        failed ? QStringLiteral("失败") : QStringLiteral("成功"),
                        json::get_string(why, "stage"), json::get_string(why, "reason"),
                        json::get_string(why, "advice"),
                        start.addSecs(offset).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
            ++summary.publish_records;
            // Only today's successes are counted; failures and earlier days stay in the history
            // alone.
            if (day == 0 && !failed) {
                ++published_today[{QFileInfo(src.task_path).fileName(), account}];
            }
        }
    }
    // Today's counts agree with today's records.
    for (auto it = published_today.constBegin(); it != published_today.constEnd(); ++it) {
        // One call per workbook and account pair, carrying that pair's whole count.
        task_book.add_task_daily_published(it.key().first, it.value(), it.key().second);
    }

    // The program's own defaults, with checking off: a demo never asks the update server.
    Json update = IncrementalUpdateClient::default_config();
    update["enabled"] = false;
    update["auto_check"] = false;
    write_bytes(assets.filePath(UPDATE_CONFIG_FILE_NAME), json::dump_pretty(update));

    return summary;
}

}  // namespace chenglan::demo
