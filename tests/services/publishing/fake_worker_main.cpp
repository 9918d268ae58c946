// A stand-in account worker for the queue's tests. It speaks the worker protocol (argument line
// and control lines on stdin, events on stdout) and then follows the plan it finds in its own
// task settings under "__fake_plan":
//
//   {"record": "/path/record.jsonl",            every argument line and control line goes here
//    "steps": [...],                             the steps of every account ...
//    "accounts": {"A": [...]}}                   ... unless its name has steps of its own
//
// Steps: {"emit": {...}} one event; {"raw": "text"} one line that is no event; {"sleep_ms": n};
// {"wait_control": "pause"} until that control line came; {"wait_stop": true} until stop or the
// end of stdin; {"wait_file": path} until the file exists; {"publish": true} publishes the next
// turn of the account's pending rows as one progress event; {"stream": {"ms": n}} sends events as
// fast as stdout takes them for n ms, or until stop or the end of stdin: a progress event that
// publishes the next pending row (none once all are done), then the log line
// "stream {account} {events sent so far}"; {"finish": {...}} the "finished" event, its one result
// taking the given extra keys; {"fail": "text"} the "failed" event; {"exit": n} ends without a
// terminal event; {"hang": true} waits for ever, with "ignore_term": true also through SIGTERM and
// the end of stdin.
#include <fcntl.h>
#include <unistd.h>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/json_io.h"

using chenglan::Json;

namespace {

std::mutex g_record_mutex;
// Never destroyed: the stdin reader may still record after main has returned, and a destroyed
// path once sent its line to a file named by freed memory.
std::string& g_record_path = *new std::string;
std::string& g_account = *new std::string;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_pause{false};
std::mutex g_controls_mutex;
std::multiset<std::string> g_controls;

void record(Json entry) {
    if (g_record_path.empty()) return;
    entry["pid"] = int(::getpid());
    entry["account"] = g_account;
    const std::string line = entry.dump() + "\n";
    std::lock_guard<std::mutex> lock(g_record_mutex);
    const int fd = ::open(g_record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per entry: appends of several workers never interleave within a line.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void emit(const Json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (done()) return true;
        sleep_ms(10);
    }
    return done();
}

void read_controls(std::string buffer) {
    for (;;) {
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            record({{"kind", "control"}, {"line", line}});
            if (line == "pause") g_pause = true;
            if (line == "resume") g_pause = false;
            if (line == "stop") {
                g_pause = false;
                g_stop = true;
            }
            std::lock_guard<std::mutex> lock(g_controls_mutex);
            g_controls.insert(line);
        }
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            record({{"kind", "stdin_closed"}});
            g_pause = false;
            g_stop = true;
            return;
        }
        buffer.append(chunk, size_t(n));
    }
}

}  // namespace

int main() {
    std::string buffer;
    std::size_t nl;
    while ((nl = buffer.find('\n')) == std::string::npos) {
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        buffer.append(chunk, size_t(n));
    }
    Json args;
    try {
        args = Json::parse(buffer.substr(0, nl));
    } catch (const std::exception& e) {
        emit({{"type", "failed"}, {"error", std::string("Error: ") + e.what()}});
        return 2;
    }
    buffer.erase(0, nl + 1);

    const Json settings = args.value("task_settings", Json::object());
    const Json plan = settings.value("__fake_plan", Json::object());
    g_record_path = plan.value("record", std::string());
    g_account = args["account"].value("name", std::string());
    record({{"kind", "args"}, {"args", args}});
    std::thread(read_controls, buffer).detach();

    Json steps = plan.value("steps", Json::array());
    if (plan.contains("accounts") && plan["accounts"].contains(g_account)) {
        steps = plan["accounts"][g_account];
    }

    const std::string task_name =
        QFileInfo(QString::fromStdString(args.value("task_path", std::string())))
            .fileName()
            .toStdString();
    std::set<int> completed;
    for (const Json& i : args.value("completed", Json::array())) completed.insert(i.get<int>());
    int published = 0;
    // Takes up to `turn` of the account's pending rows and reports them as one progress event.
    const Json rows = args.value("task_rows", Json::array());
    const auto publish = [&](int turn) {
        int taken = 0;
        for (std::size_t pos = 0; pos < rows.size() && taken < turn; ++pos) {
            const Json& row = rows[pos];
            std::string name = row.value("小红书昵称", std::string());
            while (!name.empty() && name.back() == ' ') name.pop_back();
            const int index = row.value("__task_row_index", int(pos));
            if (name != g_account || completed.count(index)) continue;
            completed.insert(index);
            ++taken;
        }
        published += taken;
        emit({{"type", "progress"},
              {"task_name", task_name},
              {"completed", Json(completed)},
              {"total", args.value("total", 0)},
              {"daily_increment", taken},
              {"account_name", g_account}});
    };

    for (const Json& step : steps) {
        if (step.contains("emit")) {
            emit(step["emit"]);
        } else if (step.contains("raw")) {
            std::printf("%s\n", step["raw"].get<std::string>().c_str());
            std::fflush(stdout);
        } else if (step.contains("sleep_ms")) {
            sleep_ms(step["sleep_ms"].get<int>());
        } else if (step.contains("wait_control")) {
            const std::string word = step["wait_control"].get<std::string>();
            wait_for([&] {
                std::lock_guard<std::mutex> lock(g_controls_mutex);
                return g_controls.count(word) > 0;
            });
        } else if (step.contains("wait_stop")) {
            wait_for([] { return g_stop.load(); });
        } else if (step.contains("wait_file")) {
            const std::string path = step["wait_file"].get<std::string>();
            wait_for([&] { return ::access(path.c_str(), F_OK) == 0; });
        } else if (step.contains("publish")) {
            const Json& max_items = args["max_items"];
            publish(max_items.is_number() ? max_items.get<int>() : 1 << 30);
        } else if (step.contains("stream")) {
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(step["stream"].value("ms", 0));
            long long sent = 0;
            // Stop is seen between events only: a full pipe blocks the write until it is read.
            while (!g_stop && std::chrono::steady_clock::now() < until) {
                publish(1);
                sent += 2;
                emit({{"type", "log"},
                      {"message", "stream " + g_account + " " + std::to_string(sent)}});
            }
        } else if (step.contains("finish")) {
            Json result = {{"account", g_account}, {"success", published}, {"failed", 0}};
            if (step["finish"].is_object()) {
                for (const auto& [k, v] : step["finish"].items()) result[k] = v;
            }
            emit({{"type", "finished"}, {"result", Json::array({result})}});
        } else if (step.contains("fail")) {
            emit({{"type", "failed"}, {"error", step["fail"]}});
        } else if (step.contains("exit")) {
            record({{"kind", "exit"}});
            std::fflush(stdout);
            ::_exit(step["exit"].get<int>());
        } else if (step.contains("hang")) {
            if (step.value("ignore_term", false)) std::signal(SIGTERM, SIG_IGN);
            for (;;) sleep_ms(1000);
        }
    }
    record({{"kind", "end"}, {"paused", g_pause.load()}, {"stopped", g_stop.load()}});
    return 0;
}
