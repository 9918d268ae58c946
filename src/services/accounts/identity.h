#pragma once

#include <QString>
#include <QStringList>

namespace chenglan {

namespace devtools {
class Tab;
}

// Who an account is, as the creator site shows it. Each field is "" when not found.
struct Identity {
    QString nickname;
    QString xhs_id;
    QString followers;
};

// Reads the identity from a creator page's body text and the texts found beside the account
// number in the DOM (see tab_text). Pure function.
Identity extract_identity(const QString& body, const QStringList& dom_candidates = {});

// A body containing one of the login-page texts ("扫码登录", "验证码登录", "登录后免费").
bool is_login_page_text(const QString& body);
// A creator page still loading: "网络请求错误", or "加载中" without "小红书账号".
bool is_loading_text(const QString& body);

// The page's visible text and the DOM candidates.
struct TabText {
    QString body;
    QStringList dom_candidates;
};

// The scripts run in the page; exposed so tests can run them against known documents.
extern const QString BODY_TEXT_SCRIPT;
extern const QString DOM_CANDIDATES_SCRIPT;

// The body text alone; a missing result counts as "". Script failures throw.
QString tab_body_text(const devtools::Tab& tab);
// Both scripts; script failures throw.
TabText tab_text(const devtools::Tab& tab);

}  // namespace chenglan
