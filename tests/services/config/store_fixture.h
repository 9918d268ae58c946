#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QDir>
#include <QString>
#include <QStringList>
#include <csignal>
#include <functional>
#include <memory>
#include <ostream>

#include "services/config/json_store.h"
#include "support/error.h"
#include "support/json_io.h"
#include "test_support/temp_dir.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace chenglan::testing {

// While it lives, this process cannot write a byte into any file (the file-size limit is 0), as
// on a full disk; root is held by it too.
class RefusedWrites {
  public:
    RefusedWrites() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~RefusedWrites() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    RefusedWrites(const RefusedWrites&) = delete;
    RefusedWrites& operator=(const RefusedWrites&) = delete;

  private:
    struct rlimit saved_ {};
    void (*previous_)(int) = SIG_DFL;
};

// A store on <temp>/assets/config.json, the place the program keeps it.
class StoreTest : public ::testing::Test {
protected:
    QString config_path() const { return dir_.file(QStringLiteral("assets/config.json")); }
    // Files beside config.json: a save leaves none.
    QStringList leftovers() const {
        QStringList names = QDir(dir_.file(QStringLiteral("assets")))
                                .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("config.json"));
        return names;
    }
    QString folder(const QString& relative) const { return dir_.file(relative); }

    void write_config(const QByteArray& text) { write_file(config_path(), text); }
    void write_config(const Json& doc) { write_file(config_path(), json::dump_pretty(doc)); }
    QByteArray file_bytes() const { return read_file(config_path()); }
    Json file_doc() const { return Json::parse(file_bytes().toStdString()); }

    std::unique_ptr<JsonStore> open() { return std::make_unique<JsonStore>(config_path()); }

private:
    TempDir dir_;
};

// The operator's message of the error the call throws, or "" when it does not throw.
inline QString error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

inline QString qs(const Json& v) {
    return json::to_qstring(v);
}

}  // namespace chenglan::testing
