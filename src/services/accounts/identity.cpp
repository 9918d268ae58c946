/*
 * Turns the text of a creator page into an Identity and recognises login and loading pages by
 * fixed markers. tab_text runs two scripts in a tab, giving the body text and short texts from
 * around the account-number label, and extract_identity works on those two values without needing
 * a browser. The number and follower count come from patterns on the body, while the nickname is
 * the first candidate that survives cleaning and filtering. Callers test for login and loading
 * texts first, since extraction itself tests for neither.
 */
#include "services/accounts/identity.h"

#include <QRegularExpression>

#include "net/devtools/tab.h"
#include "support/json_io.h"

namespace chenglan {

namespace {

const QString kNumberLabel = QStringLiteral("小红书号");
const QString kAccountLabel = QStringLiteral("小红书账号");

bool has_number_label(const QString& text) {
    return text.contains(kNumberLabel) || text.contains(kAccountLabel);
}

// Compared as whole texts, so a nickname that merely contains one of them, such as "首页设计", still
// passes.
const QStringList& blocked_texts() {
    static const QStringList blocked = {
        QStringLiteral("网址"),     QStringLiteral("通知"),         QStringLiteral("首页"),
        QStringLiteral("小红书"),   QStringLiteral("互动管理"),     QStringLiteral("内容管理"),
        QStringLiteral("发布图文"), QStringLiteral("发布文章"),     QStringLiteral("发布视频"),
        QStringLiteral("高清发布"), QStringLiteral("发布全景视频"), QStringLiteral("数据中心"),
    };
    return blocked;
}

// Page text carries no-break and ideographic spaces; they count as white space too.
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

// Folds each run of white space into one space, then strips spaces and both bar forms from the
// ends. Bars inside the text stay: "｜ 小明  a |" becomes "小明 a".
QString clean_candidate(const QString& raw) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"), kUnicode);
    QString text = raw;
    text.replace(spaces, QStringLiteral(" "));
    const auto trimmed_char = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('|') || c == QChar(0xFF5C);
    };
    int begin = 0;
    int end = text.size();
    while (begin < end && trimmed_char(text.at(begin))) ++begin;
    while (end > begin && trimmed_char(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

bool acceptable_nickname(const QString& text) {
    if (text.isEmpty() || blocked_texts().contains(text) || has_number_label(text)) return false;
    if (text.contains(QStringLiteral("登录"))) return false;
    for (const QString& prefix :
         {QStringLiteral("发布"), QStringLiteral("新的创作"), QStringLiteral("数据中心")}) {
        if (text.startsWith(prefix)) return false;
    }
    // Counts code points, not UTF-16 units: a single emoji can have size() 2 but counts as one
    // here and is refused.
    const int length = text.toUcs4().size();
    return length >= 2 && length <= 40;
}

QStringList lines_of(const QString& text) {
    // "\r\n" stands first so that such a line end splits once instead of leaving an empty line
    // between.
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|\\r|\\n"));
    return text.split(breaks);
}

}  // namespace

const QString BODY_TEXT_SCRIPT = QStringLiteral("document.body ? document.body.innerText : ''");

// Tests only an element's own text nodes, so ancestors that hold the label deeper down do not
// match. From a match it climbs at most four levels, the element included, and collects each
// distinct child text of up to 80 units. Nearer levels come first, which matters because
// extract_identity takes the first acceptable text.
const QString DOM_CANDIDATES_SCRIPT = QStringLiteral(R"JS((() => {
  const out = [];
  const seen = new Set();
  if (!document.body) return out;
  for (const el of document.body.getElementsByTagName('*')) {
    const own = Array.from(el.childNodes)
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent.trim())
      .filter((t) => t)
      .join(' ');
    if (!own.includes('小红书号') && !own.includes('小红书账号')) continue;
    let level = el;
    for (let i = 0; i < 4 && level; i++) {
      for (const child of level.children) {
        const text = (child.innerText || child.textContent || '').trim();
        if (text && text.length <= 80 && !seen.has(text)) {
          seen.add(text);
          out.push(text);
        }
      }
      level = level.parentElement;
    }
  }
  return out;
})())JS");

bool is_login_page_text(const QString& body) {
    for (const QString& marker :
         {QStringLiteral("扫码登录"), QStringLiteral("验证码登录"), QStringLiteral("登录后免费")}) {
        if (body.contains(marker)) return true;
    }
    return false;
}

bool is_loading_text(const QString& body) {
    if (body.contains(QStringLiteral("网络请求错误"))) return true;
    return body.contains(QStringLiteral("加载中")) && !body.contains(kAccountLabel);
}

Identity extract_identity(const QString& body, const QStringList& dom_candidates) {
    Identity identity;

    // At least one separator is required, and it may be a line break: "小红书号：abc_12" gives
    // "abc_12", as does a number on the line below its label.
    static const QRegularExpression number(
        QStringLiteral("(?:小红书号|小红书账号)[：:\\s]+([A-Za-z0-9_-]+)"), kUnicode);
    const QRegularExpressionMatch number_match = number.match(body);
    if (number_match.hasMatch()) identity.xhs_id = number_match.captured(1);

    // The unit is optional and case is ignored. "粉丝 1.2 万" captures "1.2 万", stored as "1.2万".
    static const QRegularExpression followers(
        QStringLiteral("(?:粉丝|fans|fan)[：:\\s]*([0-9]+(?:\\.[0-9]+)?\\s*(?:万|w|亿)?)"),
        kUnicode | QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch followers_match = followers.match(body);
    if (followers_match.hasMatch()) {
        static const QRegularExpression spaces(QStringLiteral("\\s+"), kUnicode);
        identity.followers = followers_match.captured(1).remove(spaces);
    }

    // DOM candidates go ahead of the body lines, which serve as a fallback for the nickname.
    QStringList candidates;
    for (const QString& candidate : dom_candidates) candidates << lines_of(candidate);
    static const QRegularExpression labelled(QStringLiteral("(?:小红书号|小红书账号)[：:]"));
    static const QRegularExpression bars(QStringLiteral("[|｜]"));
    for (const QString& line : lines_of(body)) {
        if (!has_number_label(line)) continue;
        const QRegularExpressionMatch label = labelled.match(line);
        // "小明｜小红书号：123" leaves "小明｜", split into "小明" and an empty piece the filter drops. Without
        // a colon the whole line is split, and the piece holding the label is refused later.
        const QString before = label.hasMatch() ? line.left(label.capturedStart()) : line;
        candidates << before.split(bars);
    }
    for (const QString& candidate : candidates) {
        const QString cleaned = clean_candidate(candidate);
        if (acceptable_nickname(cleaned)) {
            identity.nickname = cleaned;
            break;
        }
    }
    return identity;
}

QString tab_body_text(const devtools::Tab& tab) {
    return json::to_qstring(tab.run_js(BODY_TEXT_SCRIPT));
}

TabText tab_text(const devtools::Tab& tab) {
    TabText text;
    text.body = tab_body_text(tab);
    const Json found = tab.run_js(DOM_CANDIDATES_SCRIPT);
    // Any other result leaves the candidates empty, and extraction then relies on the body alone.
    if (found.is_array()) {
        for (const Json& item : found) {
            if (item.is_string()) text.dom_candidates << json::to_qstring(item);
        }
    }
    return text;
}

}  // namespace chenglan
