/*
 * Carries out three login operations on an account's own browser and records the outcome in the
 * account book. confirm_login opens the creator home page, polls it for a nickname and, if a login
 * page shows instead, tries the saved cookies once. reread_account_from_current_page reads a page
 * that is already open, and validate_login judges only by the addresses and titles of the open
 * pages. They change a copy of the account, store it, and only then assign it to the caller's
 * object, so a failed store leaves that object as it was.
 */
#include "services/accounts/login_operations.h"

#include <QUrl>
#include <exception>
#include <optional>

#include "platform/browser_host.h"
#include "platform/processes.h"
#include "product/origins.h"
#include "product/pages.h"
#include "services/accounts/account_service.h"
#include "services/browser/chrome_launch.h"
#include "services/browser/profile_browser.h"
#include "services/accounts/identity.h"
#include "services/model/protected_secret.h"
#include "support/error.h"

namespace chenglan {

namespace {

const QString kLoginOk = QStringLiteral("登录正常");

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Trailing slashes are cut so that a caller can append exactly one when it builds an address
// prefix.
QString creator_origin() {
    QString origin = origins::xhs_creator();
    while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
    return origin;
}

// What the polls of one confirmation saw.
struct PollState {
    // Stays empty until a poll finds a nickname; a number or follower count found alone is not
    // kept.
    Identity identity;
    // Set when a poll ended on a login page. confirm_login tries the cookie backup only in that
    // case.
    bool login_seen = false;
    // Whether the page still showed a loading text when last read with content. A page that
    // renders by script always starts out loading; once it has rendered, that is no longer why
    // the nickname is missing.
    bool loading_seen = false;
};

// Polls until a nickname appears, a login page shows or the time is up, and leaves the caller to
// tell these apart from the state. The deadline is tested after reading, so the page is read at
// least once even with a timeout of 0.
void poll_identity(const devtools::Tab& tab, const Clock& waits, int timeout_ms, PollState& state) {
    const qint64 deadline = waits.now_ms() + timeout_ms;
    for (;;) {
        TabText text;
        try {
            text = tab_text(tab);
        } catch (const std::exception&) {
            // A script can fail while the page is being replaced. The failed read then counts as a
            // blank page, which is neither login nor loading, and polling goes on.
            text = TabText();
        }
        if (is_login_page_text(text.body)) {
            state.login_seen = true;
            return;
        }
        if (is_loading_text(text.body)) {
            state.loading_seen = true;
        } else {
            // A blank body says nothing about loading, so it leaves the flag as the last read with
            // content set it.
            if (!text.body.trimmed().isEmpty()) state.loading_seen = false;
            const Identity identity = extract_identity(text.body, text.dom_candidates);
            if (!identity.nickname.isEmpty()) {
                state.identity = identity;
                return;
            }
        }
        if (waits.now_ms() >= deadline) return;
        // The pause is not cut to the time left, so the last read may start up to 750 ms after the
        // deadline.
        waits.sleep_ms(750);
    }
}

// The browser's complete cookies in their protected form.
QString protected_cookie_backup(devtools::Browser& browser) {
    try {
        const Json cookies = browser.cookies();
        // Compact JSON text under local protection; restore_cookie_backup undoes both steps in
        // reverse, so the two must keep the same format.
        return protect_local_secret(QString::fromUtf8(json::dump_compact(cookies)));
    } catch (const std::exception& e) {
        throw Error(QStringLiteral("账号信息已读取，但完整 Cookie 加密保存失败：") + what_of(e));
    }
}

// Puts the saved cookies back and polls the home page again for up to 18 seconds. Every exception
// leaves with the restore prefix, including the format errors raised inside. Cookies that no
// longer log in are not an exception: the new poll sets login_seen again and confirm_login reports
// it.
void restore_cookie_backup(devtools::Browser& browser, devtools::Tab tab, const Account& account,
                           const Clock& waits, PollState& state) {
    try {
        const QString plain = unprotect_local_secret(account.cookie_secret);
        Json cookies;
        try {
            cookies = json::parse(plain.toUtf8());
        } catch (const std::exception&) {
            // The parser's message quotes the text it choked on: part of a secret.
            throw Error(QStringLiteral("Cookie 备份格式无效"));
        }
        if (!cookies.is_array()) throw Error(QStringLiteral("Cookie 备份格式无效"));
        browser.set_cookies(cookies);
        // Clears what the first poll saw; otherwise its login_seen would outlive a restore that
        // worked or merely ran out of time.
        state = PollState();
        // Navigation follows set_cookies so that the request for the page already carries the
        // restored login.
        tab.navigate(pages::CREATOR_HOME_URL());
        poll_identity(tab, waits, 18000, state);
    } catch (const std::exception& e) {
        throw Error(QStringLiteral("完整 Cookie 已保存，但恢复登录失败：") + what_of(e));
    }
}

}  // namespace

namespace login_ops {


devtools::Browser attach_profile_browser(const Account& account) {
    if (!profile_owns_port(account.profile_dir, account.port)) {
        throw Error(foreign_port_message(account));
    }
    devtools::Options options;
    options.connect_timeout_ms = 10000;
    options.command_timeout_ms = 10000;
    options.page_load_timeout_ms = 15000;
    options.script_timeout_ms = 10000;
    // "Eager": the polls that follow wait for the content, not the navigation.
    options.wait_for_load = false;
    return devtools::Browser::attach(profile_browser::devtools_ws(account.port), options);
}

}  // namespace login_ops

namespace {

// An answer on the port does not prove that the browser is this account's. attach_profile_browser
// tests that next, so callers run the two in this order.
void ensure_browser_answers(AccountService& service, const Account& account) {
    if (AccountService::_devtools_ready(account.port)) return;
    service.open_visual(account);
    // open_visual may return without the browser answering, so the port is asked again before
    // anyone attaches.
    if (!AccountService::_devtools_ready(account.port)) {
        throw Error(QStringLiteral("账号浏览器没有成功启动，请检查 Chrome 或代理连接后重试。"));
    }
}

}  // namespace

Account AccountService::confirm_login(Account& account, bool close_browser) {
    ensure_browser_answers(*this, account);
    devtools::Browser browser = login_ops::attach_profile_browser(account);

    std::optional<devtools::Tab> tab;
    // If the latest tab cannot be had, the last one in the list stands in. Failures of both ways
    // end in the single "no page" error below.
    try {
        tab = browser.latest_tab();
    } catch (const std::exception&) {
        try {
            std::vector<devtools::Tab> tabs = browser.tabs();
            if (!tabs.empty()) tab = tabs.back();
        } catch (const std::exception&) {
        }
    }
    if (!tab) throw Error(QStringLiteral("未找到登录浏览器页面，请重新打开账号登录窗口。"));

    tab->navigate(pages::CREATOR_HOME_URL());
    PollState state;
    poll_identity(*tab, waits_, 30000, state);
    // The backup is used only after a login page was really seen. A slow page, or one without a
    // readable nickname, leaves the browser's present cookies alone.
    if (state.identity.nickname.isEmpty() && state.login_seen && !account.cookie_secret.isEmpty()) {
        restore_cookie_backup(browser, *tab, account, waits_, state);
    }
    if (state.identity.nickname.isEmpty()) {
        // After a restore these flags describe the second poll. A login page is reported ahead of
        // loading because only the user can resolve it by scanning.
        if (state.login_seen) {
            throw Error(QStringLiteral("当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。"));
        }
        if (state.loading_seen) {
            throw Error(QStringLiteral(
                "创作者中心临时接口未加载完成，但现有登录页没有被修改。请稍后重试，或保持已登录"
                "的创作者中心首页打开后重新读取。"));
        }
        throw Error(QStringLiteral(
            "已经连接浏览器，但未读取到小红书昵称。请保持创作者服务平台首页打开后重试。"));
    }

    // Kept because the nickname may differ from the present name and account is overwritten below.
    // Both the account book and take_process still need the earlier name.
    const QString old_name = account.name;
    Account updated = account;
    updated.name = state.identity.nickname;
    updated.xhs_id =
        state.identity.xhs_id.isEmpty() ? QStringLiteral("未读取到") : state.identity.xhs_id;
    updated.followers =
        state.identity.followers.isEmpty() ? QStringLiteral("未读取到") : state.identity.followers;
    // Needs the browser still attached, so it comes before quit. If it throws, nothing has been
    // stored and account is unchanged.
    updated.cookie_secret = protected_cookie_backup(browser);
    updated.status = kLoginOk;
    store_.account_book().upsert_account(updated, old_name);
    account = updated;

    if (close_browser) {
        // A failed quit is held back so that the process is still dealt with, then thrown at the
        // end. By then the login has been saved, so an exception from here does not mean the
        // account was left as before.
        std::exception_ptr quit_failure;
        try {
            browser.quit();
        } catch (...) {
            quit_failure = std::current_exception();
        }
        const qint64 pid = take_process(old_name);
        // Chrome writes the login's cookies on its way out; ending its helpers before it has
        // gone would lose them, and the account would read as logged out next time.
        for (int i = 0; i < 100 && !quit_failure && platform::process_exists(pid); ++i) {
            // At most 100 pauses of 50 ms, so about five seconds. After a failed quit there is no
            // waiting at all, since no orderly exit is under way.
            waits_.sleep_ms(50);
        }
        // The id was kept since the launch; by now it may name another program.
        if (profile_browser::is_profile_browser(pid, account.profile_dir)) {
            _terminate_process_tree(pid);
        }
        if (quit_failure) std::rethrow_exception(quit_failure);
    }
    return account;
}

Account AccountService::reread_account_from_current_page(Account& account) {
    ensure_browser_answers(*this, account);
    devtools::Browser browser = login_ops::attach_profile_browser(account);

    std::vector<devtools::Tab> tabs;
    try {
        tabs = browser.tabs();
    } catch (const std::exception&) {
        // A list that cannot be read counts as no tabs and leads to the "no creator page" error.
        tabs.clear();
    }
    // The closing slash keeps out a longer host name that merely begins with the same text.
    const QString prefix = creator_origin() + QLatin1Char('/');
    std::optional<devtools::Tab> creator_tab;
    for (const devtools::Tab& tab : tabs) {
        QString url;
        try {
            url = tab.url();
        } catch (const std::exception&) {
            // One tab that cannot give its address does not stop the search through the others.
            continue;
        }
        // The loop does not stop at a match, so with several creator pages open the last one
        // listed is read.
        if (url.startsWith(prefix)) creator_tab = tab;
    }
    if (!creator_tab) {
        throw Error(QStringLiteral(
            "没有找到已打开的小红书创作服务平台页面。请保持当前登录页面打开后重新读取，软件不会再"
            "自动跳转或刷新页面。"));
    }

    const auto not_loaded = [](const std::exception& e) {
        return Error(QStringLiteral("当前创作者页面尚未加载完成：") + what_of(e));
    };
    // The page is open already but may still be rendering its account panel by script: look
    // again for a few seconds, never navigating or reloading it.
    const qint64 deadline = waits_.now_ms() + REREAD_RENDER_WAIT_MS;
    Identity identity;
    for (;;) {
        // Belongs to one pass only: a later successful read drops an earlier failure, and the
        // error raised at the deadline describes the last attempt.
        std::optional<Error> unreadable;
        TabText text;
        try {
            text = tab_text(*creator_tab);
        } catch (const std::exception& e) {
            unreadable = not_loaded(e);
        }
        if (!unreadable) {
            if (is_login_page_text(text.body)) {
                // Ends the wait at once, as more time would not log the user in. The cookie backup
                // is not tried here, because that would mean navigating the page.
                throw Error(QStringLiteral("当前创作者页面尚未登录，请先完成登录后再重新读取。"));
            }
            if (!is_loading_text(text.body)) {
                identity = extract_identity(text.body, text.dom_candidates);
                if (!identity.nickname.isEmpty()) break;
            }
        }
        // Tested after the read, so there is always at least one. A page that still says it is
        // loading at the deadline gets the general "no nickname" message.
        if (waits_.now_ms() >= deadline) {
            if (unreadable) throw *unreadable;
            throw Error(QStringLiteral(
                "当前创作服务平台页面已连接，但没有读取到小红书昵称。请确认页面已完全加载并显示账号"
                "资料后重试。"));
        }
        waits_.sleep_ms(500);
    }

    const QString old_name = account.name;
    Account updated = account;
    updated.name = identity.nickname;
    // A value the page does not show keeps its earlier reading: a known number survives a page
    // without one, and only an empty field gets the placeholder.
    if (!identity.xhs_id.isEmpty()) {
        updated.xhs_id = identity.xhs_id;
    } else if (updated.xhs_id.isEmpty()) {
        updated.xhs_id = QStringLiteral("未读取到");
    }
    if (!identity.followers.isEmpty()) {
        updated.followers = identity.followers;
    } else if (updated.followers.isEmpty()) {
        updated.followers = QStringLiteral("未读取到");
    }
    updated.cookie_secret = protected_cookie_backup(browser);
    updated.status = kLoginOk;
    store_.account_book().upsert_account(updated, old_name);
    account = updated;
    // Ends the client's connection without asking the browser to quit, as the page was the user's
    // to begin with.
    browser.disconnect();
    return account;
}

// Watches the browser's page list without running scripts or reading the identity. One login page
// settles the matter as expired, while success needs three good passes in a row. Failures inside
// the try block do not reach the caller as exceptions but become an unfinished check with its
// reason.
AccountService::LoginCheck AccountService::validate_login(Account& account) {
    const QString previous_status = account.status;
    // A browser that already answers was not started here and stays open afterwards.
    const bool owns_browser = !_devtools_ready(account.port);
    // An origin without a host leaves this empty; every page is then skipped and the check ends
    // unfinished.
    const QString creator_host = QUrl(creator_origin()).host();

    // Whatever the outcome, a browser this check started is closed again.
    struct CloseGuard {
        const AccountService* service;
        QString profile;
        bool active;
        // Also runs on the returns from inside the loop and on exceptions. The profile path is a
        // copy, so it does not depend on account, which save replaces.
        ~CloseGuard() {
            if (active) service->_close_profile_chrome(profile);
        }
    } guard{this, account.profile_dir, owns_browser};

    const auto save = [&](const QString& status, const QString& detail) {
        Account updated = account;
        updated.status = status;
        updated.status_detail = detail;
        store_.account_book().upsert_account(updated);
        account = updated;
    };

    QString last_error;
    try {
        if (owns_browser) {
            ChromeLaunch launch;
            launch.kind = ChromeLaunchKind::LoginCheck;
            launch.proxy_args = proxy_args(account);
            launch.profile_dir = account.profile_dir;
            launch.port = account.port;
            launch.as_root = browser_host::running_as_root();
            const StartedChrome chrome = start_chrome(
                chrome_path(), chrome_launch_arguments(launch), account.profile_dir, account.port);
            // Only Ours continues. The other states throw into the catch below, which turns them
            // into an unfinished check.
            switch (wait_for_started_chrome(chrome, waits_, 15000, 250)) {
                case EndpointState::Ours:
                    break;
                case EndpointState::Foreign:
                    throw Error(foreign_port_message(account));
                case EndpointState::Waiting:
                    throw Error(QStringLiteral("账号检测浏览器启动超时"));
            }
        } else if (!profile_owns_port(account.profile_dir, account.port)) {
            // Another program's pages say nothing about this account.
            throw Error(foreign_port_message(account));
        }

        int consecutive = 0;
        // Twenty passes with 19 pauses of 500 ms make about 9.5 seconds plus the requests. The
        // earliest success is the third pass, after two pauses.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (attempt > 0) waits_.sleep_ms(500);
            Json pages;
            try {
                pages = _devtools_targets(account.port);
            } catch (const std::exception& e) {
                last_error = what_of(e);
                // A failed listing says nothing about the login, so it neither adds to the run of
                // good passes nor resets it.
                continue;
            }
            bool any_creator_page = false;
            for (const Json& page : pages) {
                const QString url = json::get_string(page, "url");
                const QString title = json::get_string(page, "title");
                if (creator_host.isEmpty() || !url.contains(creator_host)) continue;
                // Either sign is enough: the address may show the redirect before the title does,
                // or the other way round.
                if (url.toLower().contains(QStringLiteral("/login")) ||
                    title.contains(QStringLiteral("登录"))) {
                    save(QStringLiteral("登录失效"), QStringLiteral("创作者中心已经跳转登录页"));
                    return {false, QStringLiteral("登录失效，需要重新扫码登录")};
                }
                // A page still loading is listed under the address asked for, without a title,
                // before the site's redirect to its login page shows: it proves nothing yet.
                if (!title.isEmpty()) any_creator_page = true;
            }
            if (any_creator_page) {
                // Three passes in a row keep a page that shows briefly before being redirected
                // from counting as a login.
                if (++consecutive >= 3) {
                    save(kLoginOk, QStringLiteral("创作者中心账号路由可访问"));
                    return {true, QStringLiteral("登录正常，创作者中心账号路由可访问")};
                }
            } else {
                consecutive = 0;
                last_error = QStringLiteral("尚未检测到创作者中心账号页面");
            }
        }
    } catch (const std::exception& e) {
        last_error = what_of(e);
    }

    QString detail = QStringLiteral("本次独立检测未完成：") + last_error;
    // An unfinished check does not prove that the login is lost, so an account that was normal
    // stays normal, with the reason in its detail. The returned result is still false, which means
    // callers must not read it as "expired" without looking at the status.
    if (previous_status == kLoginOk) {
        detail += QStringLiteral("；最近一次发布会话登录验证正常");
        save(kLoginOk, detail);
    } else {
        save(QStringLiteral("检测未完成"), detail);
    }
    return {false, detail};
}

}  // namespace chenglan
