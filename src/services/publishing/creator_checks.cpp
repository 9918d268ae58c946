/*
 * Reads meaning out of plain text: the visible text of a creator page and the message of a failed
 * publish. One path reduces a works page to a marker for its first dated work that is not pinned,
 * turns that marker or its label back into a local time, and compares it with the submission time
 * to tell a new work from an older one. The regular expressions and line helpers in the unnamed
 * namespace serve that path. The login check and the failure explanation stand apart and rest on
 * substring matches. Nothing here changes shared state.
 */
#include "services/publishing/creator_checks.h"

#include <QRegularExpression>
#include <QVector>

namespace chenglan {

const QStringList LOGIN_PAGE_MARKERS = {
    QStringLiteral("扫码登录"),
    QStringLiteral("验证码登录"),
    QStringLiteral("密码登录"),
    QStringLiteral("登录小红书"),
};

// Recency checks reject this value by name, so a list without works is not taken for a fresh
// publish.
const QString EMPTY_WORKS_MARKER = QStringLiteral("__EMPTY__");

namespace {

// Year 20xx, month, day with 年/月/日 or . / - separators, optionally a time.
const QString kDatePattern = QStringLiteral(
    "(20\\d{2})[年./\\-](\\d{1,2})[月./\\-](\\d{1,2})日?"
    "(?:\\s*(\\d{1,2}):(\\d{2})(?::(\\d{2}))?)?");

// Unanchored, so a date is found inside a longer line; the anchored variant below accepts a line
// only when it is nothing but a date.
const QRegularExpression& date_re() {
    static const QRegularExpression re(kDatePattern);
    return re;
}
const QRegularExpression& whole_date_re() {
    static const QRegularExpression re(QStringLiteral("^(?:%1)$").arg(kDatePattern));
    return re;
}
const QRegularExpression& count_re() {
    static const QRegularExpression re(QStringLiteral("共\\s*\\d+\\s*个作品"));
    return re;
}
const QRegularExpression& whole_count_re() {
    static const QRegularExpression re(QStringLiteral("^共\\s*\\d+\\s*个作品$"));
    return re;
}

// Compares the whole line, so a title that merely contains one of these words does not count as a
// pin label.
bool is_pin_line(const QString& line) {
    return line == QStringLiteral("置顶") || line == QStringLiteral("已置顶") ||
           line == QStringLiteral("取消置顶");
}

// Status words, tabs and buttons of the works page that sit near a work but never name it.
bool is_page_word(const QString& line) {
    static const QStringList words = {
        QStringLiteral("审核中"),   QStringLiteral("已发布"),   QStringLiteral("未通过"),
        QStringLiteral("作品管理"), QStringLiteral("作品置顶"), QStringLiteral("全部作品"),
        QStringLiteral("删除作品"), QStringLiteral("查看详情"), QStringLiteral("编辑作品"),
        QStringLiteral("设置权限"), QStringLiteral("置顶"),     QStringLiteral("已置顶"),
        QStringLiteral("取消置顶"),
    };
    return words.contains(line);
}

// Collapses each whitespace run to one space and drops blank lines, so the line distances used by
// the marker search count visible text only.
QStringList visible_lines(const QString& text) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList lines;
    for (QString line : text.split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")))) {
        line = line.replace(blanks, QStringLiteral(" ")).trimmed();
        if (!line.isEmpty()) lines.append(line);
    }
    return lines;
}

}  // namespace

bool creator_login_required(const QString& page_url, const QString& body_text) {
    if (page_url.toLower().contains(QLatin1String("/login"))) return true;
    for (const QString& marker : LOGIN_PAGE_MARKERS) {
        if (body_text.contains(marker)) return true;
    }
    return false;
}

// Scans down from the line after the works count, or from the top when no count line is found, and
// returns at the first dated line with no pin label nearby. With the lines "共 3 个作品", "春日穿搭",
// "已发布", "2024-05-01 10:20", the status word is passed over and the result is "2024-05-01
// 10:20|春日穿搭".
QString creator_latest_work_marker(const QString& body_text) {
    const QStringList lines = visible_lines(body_text);
    if (lines.isEmpty()) return QString();
    int start = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (count_re().match(lines[i]).hasMatch()) {
            start = i + 1;
            break;
        }
    }
    const int end = std::min<int>(lines.size(), start + 80);
    for (int i = start; i < end; ++i) {
        const QRegularExpressionMatch date = date_re().match(lines[i]);
        if (!date.hasMatch()) continue;
        bool pinned = false;
        // A pin label may stand before or after the date, so both sides are searched: five lines
        // up, not past the start, and eleven down.
        for (int j = std::max(start, i - 5); j <= std::min<int>(lines.size() - 1, i + 11); ++j) {
            if (is_pin_line(lines[j])) {
                pinned = true;
                break;
            }
        }
        if (pinned) continue;
        QString title;
        // The nearest usable line above the date, at most seven up, becomes the title; page words,
        // the count line and bare dates are skipped.
        for (int j = i - 1; j >= std::max(start, i - 7); --j) {
            const QString& line = lines[j];
            if (is_page_word(line) || whole_count_re().match(line).hasMatch() ||
                whole_date_re().match(line).hasMatch()) {
                continue;
            }
            title = line;
            break;
        }
        return title.isEmpty() ? date.captured(0) : date.captured(0) + QLatin1Char('|') + title;
    }
    return QString();
}

// Missing time parts capture as empty text and convert to 0, so a bare date means midnight.
// Impossible values such as 2024-02-30 or 25:00 give nullopt.
std::optional<QDateTime> creator_marker_datetime(const QString& marker) {
    const QRegularExpressionMatch m = date_re().match(marker);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::LocalTime);
}

bool creator_snapshot_is_recent(const WorksSnapshot& snapshot, double submitted_after,
                                const QString& previous_marker) {
    if (snapshot.marker.isEmpty() || snapshot.marker == EMPTY_WORKS_MARKER ||
        snapshot.marker == previous_marker) {
        return false;
    }
    // The label is preferred for the time, while the comparison with the previous work above uses
    // the marker.
    const auto work_time =
        creator_marker_datetime(snapshot.label.isEmpty() ? snapshot.marker : snapshot.label);
    if (!work_time) return false;
    QDateTime threshold =
        QDateTime::fromMSecsSinceEpoch(qint64(submitted_after * 1000.0), Qt::LocalTime);
    // Seconds are dropped and one more minute is allowed, since a displayed time may lack seconds.
    // A submission at 10:20:45 gives a threshold of 10:19:00, so a work shown as 10:19 passes and
    // one shown as 10:18 does not.
    threshold.setTime(QTime(threshold.time().hour(), threshold.time().minute()));
    threshold = threshold.addSecs(-60);
    return *work_time >= threshold;
}

Json explain_publish_failure(const QString& detail, const Json& /*row*/) {
    struct Rule {
        QStringList keywords;
        const char* stage;
        const char* advice;
    };
    // Order decides: the first rule with a matching keyword wins, so a message holding both 上传 and
    // 登录 is reported as a material upload problem. Latin keywords must be lower case because they
    // are compared with the lowered message.
    static const QVector<Rule> rules = {
        {{QStringLiteral("云端素材"), QStringLiteral("cloud material")},
         "云端素材下载",
         "请检查网络和云端剪辑任务是否仍存在，然后继续任务重试；已下载成功的缓存不会重复下载。"},
        {{QStringLiteral("位置输入框"), QStringLiteral("地理位置"), QStringLiteral("位置搜索结果")},
         "位置挂载",
         "请点击任务列表“编辑”，确认位置值可在发布页搜索；不需要权限选项时，将位置模式和位置范围设"
         "为"
         "“无”。若仍无候选，请缩短地点关键词后重试。"},
        {{QStringLiteral("上传"), QStringLiteral("container-drag"), QStringLiteral("upload")},
         "素材上传",
         "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"},
        {{QStringLiteral("掉线"), QStringLiteral("登录")},
         "账号登录",
         "请在账号中心进入创作者中心重新扫码登录，然后执行运行前检测。"},
        {{QStringLiteral("连接已断开"), QStringLiteral("浏览器"), QStringLiteral("websocket")},
         "浏览器连接",
         "请关闭该账号的浏览器窗口，在账号中心重新进入创作者中心后再试。"},
        {{QStringLiteral("核验"), QStringLiteral("作品数")},
         "发布结果核验",
         "请进入创作者中心确认作品是否进入审核；确认未发布后再重新开始任务。"},
    };
    // An empty message gets a stock reason that matches no rule, so it keeps the general stage and
    // advice set below.
    QString reason = detail.trimmed();
    if (reason.isEmpty()) reason = QStringLiteral("发布流程没有返回成功结果");
    const QString lowered = reason.toLower();
    QString stage = QStringLiteral("发布页面操作");
    QString advice =
        QStringLiteral("请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。");
    for (const Rule& rule : rules) {
        bool hit = false;
        for (const QString& keyword : rule.keywords) {
            if (lowered.contains(keyword)) {
                hit = true;
                break;
            }
        }
        if (hit) {
            stage = QString::fromUtf8(rule.stage);
            advice = QString::fromUtf8(rule.advice);
            break;
        }
    }
    Json out = Json::object();
    out["stage"] = json::str(stage);
    out["reason"] = json::str(reason);
    out["advice"] = json::str(advice);
    return out;
}

}  // namespace chenglan
