/*
 * Runs one account's publish task in a process of its own and talks with the window over
 * line-based streams. The first line of standard input is a JSON argument object, later lines are
 * control words, and events leave as one JSON line each. run_account_worker_process parses the
 * arguments, detaches a reader that turns control words into RunFlags, then blocks in
 * account_worker_entry until the run has ended. The flags are the state both threads share, and
 * the scheduler polls them. Log lines, progress and the closing event go out through the same send
 * function.
 */
#include "services/publishing/account_worker.h"

#include <QDir>
#include <QFileInfo>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

#include "platform/process_streams.h"
#include "services/browser/publish_launch.h"
#include "services/cloud/cloud_video_client.h"
#include "services/proxies/proxy_bridge.h"
#include "services/publishing/worker_progress_store.h"
#include "services/tasks/task_service.h"

namespace chenglan {

namespace {

Json event_of(const char* type) {
    Json event = Json::object();
    event["type"] = type;
    return event;
}

// The last line of a failure report: the error's kind, then its message.
QString error_kind(const std::exception& e) {
    // CreatorLoginRequired is itself an Error, so the base class has to be tested last; tested
    // first, it would report a lost login as a plain "Error".
    if (dynamic_cast<const CreatorLoginRequired*>(&e)) return QStringLiteral("CreatorLoginRequired");
    if (dynamic_cast<const CloudDownloadStopped*>(&e)) return QStringLiteral("CloudDownloadStopped");
    if (dynamic_cast<const Error*>(&e)) return QStringLiteral("Error");
    return QStringLiteral("RuntimeError");
}

QList<int> int_list(const Json& v) {
    QList<int> out;
    if (!v.is_array()) return out;
    for (const Json& item : v) {
        qint64 n = 0;
        // An entry that is not a whole number is skipped without an error, so the result can be
        // shorter than the array.
        if (json::as_whole_number(item, &n)) out.append(int(n));
    }
    return out;
}

// The fallback stands in for a missing key and equally for a value that is not a whole number.
int int_of(const Json& obj, const char* key, int fallback) {
    qint64 n = 0;
    if (obj.contains(key) && json::as_whole_number(obj[key], &n)) return int(n);
    return fallback;
}

}  // namespace

Json WorkerArguments::to_json() const {
    Json out = Json::object();
    out["app_dir"] = json::str(app_dir);
    Json acc = Json::object();
    const Json full = account.to_json();
    // Only the fields named here cross to the worker, and one that the account did not write is
    // left out instead of sent as null. A new Account field the worker needs must be added to this
    // list.
    for (const char* key : {"name", "group", "profile_dir", "port", "xhs_id", "status",
                            "created_at", "status_detail", "proxy_id"}) {
        if (full.contains(key)) acc[key] = full[key];
    }
    out["account"] = acc;
    // No proxy travels as null, which from_json reads back as an absent endpoint.
    out["proxy"] = proxy ? proxy->to_json() : Json();
    out["task_path"] = json::str(task_path);
    Json done = Json::array();
    for (int i : completed) done.push_back(i);
    out["completed"] = done;
    out["total"] = total;
    out["headless"] = headless;
    out["dry_run"] = dry_run;
    out["failure_evidence"] = failure_evidence;
    out["identity_pinning"] = identity_pinning;
    out["max_items"] = max_items ? Json(*max_items) : Json();
    out["daily_limit"] = daily_limit;
    out["published_today"] = published_today;
    out["task_rows"] = TaskRow::list_to_json(task_rows);
    out["task_settings"] = task_settings;
    return out;
}

// Throws for a missing app_dir or task_path and for an account without a name or profile folder,
// since no run is possible without them. Other fields fall back to defaults, and those lean to
// caution: a line without dry_run is taken as a dry run.
WorkerArguments WorkerArguments::from_json(const Json& line) {
    const auto bad = [](const char* what) {
        return Error(QStringLiteral("账号工作进程参数无效：%1").arg(QString::fromUtf8(what)));
    };
    if (!line.is_object()) throw bad("not an object");
    WorkerArguments a;
    a.app_dir = json::get_string(line, "app_dir");
    if (a.app_dir.isEmpty()) throw bad("app_dir");
    if (!line.contains("account") || !line["account"].is_object()) throw bad("account");
    a.account = Account::from_json(line["account"]);
    if (a.account.name.trimmed().isEmpty() || a.account.profile_dir.isEmpty()) throw bad("account");
    // An empty object counts as no proxy, like null, so no endpoint is built from nothing.
    if (line.contains("proxy") && line["proxy"].is_object() && !line["proxy"].empty()) {
        a.proxy = ProxyEndpoint::from_json(line["proxy"]);
    }
    a.task_path = json::get_string(line, "task_path");
    if (a.task_path.isEmpty()) throw bad("task_path");
    a.completed = int_list(line.value("completed", Json()));
    a.total = std::max(0, int_of(line, "total", 0));
    a.headless = json::get_bool(line, "headless", true);
    a.dry_run = json::get_bool(line, "dry_run", true);
    a.failure_evidence = json::get_bool(line, "failure_evidence", true);
    a.identity_pinning = json::get_bool(line, "identity_pinning", true);
    qint64 max_items = 0;
    if (line.contains("max_items") && json::as_whole_number(line["max_items"], &max_items)) {
        a.max_items = int(max_items);
    }
    a.daily_limit = int_of(line, "daily_limit", 5);
    a.published_today = int_of(line, "published_today", 0);
    if (line.contains("task_rows")) a.task_rows = TaskRow::list_from_json(line["task_rows"]);
    if (line.contains("task_settings") && line["task_settings"].is_object()) {
        a.task_settings = line["task_settings"];
    }
    return a;
}

// The bridges are declared before the scheduler and so outlive it. Exceptions derived from
// std::exception end here as a "failed" event, so the caller sees a normal return whether the run
// succeeded or not.
void account_worker_entry(const WorkerArguments& args, const std::shared_ptr<RunFlags>& flags,
                          const WorkerEventSink& send, PublishScheduler::Hooks hooks) {
    // Bridges for the account's proxy live in this process and close with it.
    ProxyBridgeRegistry bridges;
    // Every line for the operator leaves as a log event, the launcher's too.
    auto log = [&send](const QString& message) {
        Json event = event_of("log");
        event["message"] = json::str(message);
        send(event);
    };
    if (!hooks.open_browser) hooks.open_browser = publish_browser_opener(args.proxy, bridges, log);

    const QString task_file = QFileInfo(args.task_path).fileName();
    // Progress starts from the completed rows and the total that the window sent; changes go back
    // through the event sink.
    WorkerProgressStore store(task_file, args.account.name, args.completed, args.total, send);
    PublishScheduler scheduler(args.app_dir, store, log, {}, std::move(hooks));
    // Replaces the flags the scheduler made for itself, so a pause or stop that the control reader
    // has already noted holds from the first check on.
    scheduler.set_flags(flags);
    scheduler.set_safeguards({args.failure_evidence, args.identity_pinning});
    try {
        // With one account the run stays on this thread and its exceptions arrive here directly.
        // The rows are passed as a present value even when the list is empty, so the workbook is
        // not read again. A daily limit below 1 becomes 1.
        const std::vector<Json> results = scheduler.run(
            {args.account}, QFileInfo(args.task_path).absolutePath(), 1, args.headless,
            args.dry_run, args.max_items, std::max(1, args.daily_limit),
            std::max(0, args.published_today), args.task_path, args.task_rows,
            args.task_settings);
        Json event = event_of("finished");
        Json list = Json::array();
        for (const Json& r : results) list.push_back(r);
        event["result"] = list;
        send(event);
    } catch (const std::exception& e) {
        Json event = event_of("failed");
        // One arg call fills all four places at once, so a "%2" inside a file name or message is
        // not mistaken for a placeholder.
        const QString report =
            QStringLiteral("账号任务运行失败：%1 / %2\n%3: %4")
                .arg(task_file, args.account.name, error_kind(e), QString::fromUtf8(e.what()));
        event["error"] = json::str(report);
        send(event);
    }
    // A Chrome still registered is closed before the proxy bridges it may be using. After a normal
    // run no profile is left and this merely sets the stop flag.
    scheduler.stop();
    bridges.close();
}

int run_account_worker_process(std::FILE* out, PublishScheduler::Hooks hooks) {
    // A window that is gone must not kill the worker in the middle of a write; it reads EPIPE.
    platform::ignore_broken_pipes();
    // Log lines may come from more than one thread. Write and flush share one lock, so events
    // never mix within a line, and the flush keeps an event from sitting in the stdio buffer.
    std::mutex out_mutex;
    auto send = [&](const Json& event) {
        const QByteArray line = json::dump_compact(event) + '\n';
        std::lock_guard<std::mutex> lock(out_mutex);
        std::fwrite(line.constData(), 1, size_t(line.size()), out);
        std::fflush(out);
    };

    // Plain reads: a stdio stream would stay locked by the control reader, which is still
    // blocked in its read when the process exits.
    std::string buffer;
    std::size_t newline = std::string::npos;
    while ((newline = buffer.find('\n')) == std::string::npos &&
           platform::read_standard_input(buffer)) {
    }
    // One read can bring more than the first line: from "{...}\npau" the object is parsed and
    // "pau" stays in the buffer for the control reader. If input ends without a newline,
    // everything read is the argument line and the buffer is emptied.
    const std::string first = buffer.substr(0, newline);
    buffer.erase(0, newline == std::string::npos ? buffer.size() : newline + 1);

    WorkerArguments args;
    try {
        args = WorkerArguments::from_json(json::parse(QByteArray::fromStdString(first)));
    } catch (const std::exception& e) {
        Json event = event_of("failed");
        event["error"] = json::str(QStringLiteral("Error: ") + QString::fromUtf8(e.what()));
        send(event);
        return 2;
    }

    auto flags = std::make_shared<RunFlags>();
    // Control lines arrive while the run blocks this thread. The reader owns nothing but the
    // flags and its buffer, so it may be left blocked in its read at exit.
    std::thread([flags, buffer]() mutable {
        // Trailing carriage returns and spaces are dropped, so "stop\r" still matches; unknown
        // words are ignored.
        auto apply = [&flags](std::string line) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (line == "pause") {
                flags->pause.store(true);
            } else if (line == "resume") {
                flags->pause.store(false);
            } else if (line == "stop") {
                flags->pause.store(false);
                flags->stop.store(true);
            }
        };
        // Whole lines already in the buffer are applied before the next read, so a control word
        // that came along with the argument line does not wait for further input.
        while (true) {
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                apply(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
            if (!platform::read_standard_input(buffer)) {
                // End of input: the window is gone.
                flags->pause.store(false);
                flags->stop.store(true);
                return;
            }
        }
    }).detach();

    account_worker_entry(args, flags, send, std::move(hooks));
    std::fflush(out);
    // A failed run also ends with 0, as its outcome is told by the "failed" event; 2 is kept for
    // an unusable argument line.
    return 0;
}

}  // namespace chenglan
