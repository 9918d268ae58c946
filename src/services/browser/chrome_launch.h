#pragma once

#include <QString>
#include <QStringList>

#include "services/model/account.h"
#include "support/clock.h"

namespace chenglan {

enum class ChromeLaunchKind {
    FirstLogin,       // a new account's first login: visible, the platform's home page
    OpenForOperator,  // the operator works in the account: visible, the creator home page
    LoginCheck,       // login check without a window: headless, the creator home page
    Publish,          // the publish run: about:blank, headless on request
};

struct ChromeLaunch {
    ChromeLaunchKind kind = ChromeLaunchKind::FirstLogin;
    QStringList proxy_args;
    QString profile_dir;
    int port = 0;
    bool headless = false;  // Publish only; LoginCheck is always headless
    bool as_root = false;
};

// The command line after the executable: the proxy arguments first, the first page last.
// "--remote-allow-origins" is never among them: our client sends no Origin header, and the flag
// would let any web page's origin drive the logged-in account through its port.
QStringList chrome_launch_arguments(const ChromeLaunch& launch);

// The proxy test's look through a proxy: a throwaway headless Chrome on a temporary profile
// prints the page at `url` and ends.
struct ProxyCheckLaunch {
    QString profile_dir;
    QStringList proxy_args;
    QString url;
    bool as_root = false;
};
QStringList proxy_check_arguments(const ProxyCheckLaunch& launch);

struct DumpedPage {
    enum class Outcome { NotStarted, TimedOut, Finished };
    Outcome outcome = Outcome::NotStarted;
    bool clean_exit = false;  // a normal exit with code 0
    QString output;           // the page as Chrome printed it
};

// Runs Chrome with those arguments until it ends, up to `timeout_ms`. Every process of the
// profile has ended when it returns, so the caller may remove the profile. An interruption
// request to the calling thread ends the wait early, as a time-out.
DumpedPage dump_page_through_chrome(const QString& executable, const QStringList& arguments,
                                    const QString& profile_dir, int timeout_ms);

// A Chrome we started: not our child to wait for; its stderr goes to a file in the profile,
// where the browser announces the DevTools address it really listens on.
struct StartedChrome {
    qint64 pid = 0;
    int port = 0;
    QString profile_dir;
    QString log_path;
};

QString chrome_log_path(const QString& profile_dir);

// Starts Chrome detached from our standard streams, in a process group of its own whose id is
// its process id. Fails with chenglan::Error whose message is the detail of the failure.
StartedChrome start_chrome(const QString& executable, const QStringList& arguments,
                           const QString& profile_dir, int port);

// Ends every Chrome this process started that still runs, each with its whole process group:
// the browser is asked first (SIGTERM), what is left after `grace_ms` is killed. For a worker
// ended from outside, so its browser never outlives it.
void end_started_chromes(int grace_ms = 2000);
// Ends one Chrome this process started, with its process group, as above: a launch that is
// refused (its port answered by another program, or never answering) must not leave it running.
void end_started_chrome(const StartedChrome& chrome, int grace_ms = 2000);

// "ws://host:port/devtools/browser/<id>" as the browser announced it on stderr; "" until it has.
QString announced_devtools_url(const QString& log_path);

// Whether the browser answering on the port is this profile's Chrome, for a browser we did not
// start: the process listening on 127.0.0.1:port must be a Chrome whose command line holds
// "--user-data-dir=<profile_dir>". Fails closed when that cannot be read.
bool profile_owns_port(const QString& profile_dir, int port);

// The refusal when another program or browser answers on the account's port. The name is
// joined, not substituted, so a "%1" in it stays as written.
QString foreign_port_message(const Account& account);

enum class EndpointState {
    Waiting,  // nothing usable answers yet
    Ours,     // this profile's browser answers on 127.0.0.1:port
    Foreign,  // another program holds the port, or another browser answers there
};

// One look at the port after a launch. The browser id our Chrome announced must be the one
// /json/version reports; when our process handed over to a Chrome of the same profile that was
// already running, the listening process must belong to the profile.
EndpointState check_started_chrome(const StartedChrome& chrome);

// Polls check_started_chrome every `poll_ms` for up to `timeout_ms` and returns the first state
// that is not Waiting, or Waiting when time ran out.
EndpointState wait_for_started_chrome(const StartedChrome& chrome, const Clock& waits,
                                      int timeout_ms = 15000, int poll_ms = 250);

}  // namespace chenglan
