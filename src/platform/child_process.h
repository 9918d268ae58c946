#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace chenglan::platform {

struct ChildProcessOptions {
    // Where the child's stderr goes: appended to this file (created when missing), or the
    // parent's own stderr when empty.
    QString stderr_path;
    // The kernel ends the child when the parent dies, so a killed window never leaves a worker
    // running on its own. The signal is a polite one: the child may clean up on the way out.
    bool end_with_parent = true;
};

// A child process started from an argument list (never through a shell), with pipes on its stdin
// and stdout. Nothing of this process reaches the child except fds 0, 1 and 2 and the
// environment.
//
// Everything is non-blocking except start(), wait() and the destructor: the owner polls (from a
// timer or a loop) with read_lines(), flush_stdin() and try_wait(); no event loop is needed.
// One object is used from one thread at a time.
//
// With end_with_parent the child is tied to the thread that started it (that is how the kernel
// tracks a parent): start it from a thread that lives as long as the child should.
class ChildProcess {
  public:
    ChildProcess() = default;
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `program` is a path, or a bare name looked up on PATH. Fails (chenglan::Error) when the
    // program cannot be executed; then no child exists. One start per object.
    void start(const QString& program, const QStringList& arguments,
               const ChildProcessOptions& options = {});

    bool started() const { return pid_ > 0; }
    qint64 pid() const { return pid_; }

    // Complete lines waiting on the child's stdout, without their "\n" (and a trailing "\r").
    // Never blocks. Once the child has closed its stdout, an unterminated last piece is
    // returned as a line of its own.
    QList<QByteArray> read_lines();
    // The same, reading at most `max_bytes` from the pipe this time: a child that writes as
    // fast as it can never keeps the reader busy for longer than that much takes.
    QList<QByteArray> read_lines(qsizetype max_bytes);
    // The child closed its stdout and everything it wrote has been returned.
    bool stdout_at_end() const { return stdout_fd_ < 0 && incoming_.isEmpty(); }

    // Queues `line` plus "\n" for the child's stdin and sends as much as the pipe takes now;
    // the rest goes out with later flush_stdin(), wait() or write_line() calls, in order.
    // False when stdin is closed or the child closed its end (the line is dropped).
    bool write_line(const QByteArray& line);
    // Sends what is queued without blocking; false when the child's end is gone.
    bool flush_stdin();
    int pending_stdin_bytes() const { return int(outgoing_.size()); }
    // Closes the child's stdin once what is queued has been sent (at once when nothing is).
    // close_stdin_now() drops what is queued.
    void close_stdin();
    void close_stdin_now();

    // Reaps the child when it has ended. True while it runs.
    bool is_running();
    // The exit code once ended: the status for a normal exit, −n for a death by signal n.
    std::optional<int> try_wait();
    // Waits up to timeout_ms (sending queued stdin meanwhile); the exit code, or none on
    // time-out.
    std::optional<int> wait(int timeout_ms);
    std::optional<int> exit_code() const { return exit_code_; }

    // Asks the child to end (SIGTERM), or ends it at once (SIGKILL). False when it has already
    // ended or never started.
    bool terminate();
    bool kill();

  private:
    void close_stdout();

    qint64 pid_ = 0;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    bool close_stdin_when_flushed_ = false;
    QByteArray outgoing_;
    QByteArray incoming_;
    std::optional<int> exit_code_;
};

}  // namespace chenglan::platform
