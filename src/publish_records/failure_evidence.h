#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <vector>

#include "support/json_io.h"

// What a failed row left behind: a picture of the tab, its address and HTML, the failure report
// and the run's last log lines, in assets/failure_evidence/{record id}/ beside the record
// database. Nothing here changes a record.
namespace chenglan::failure_evidence {

// The files of one folder.
extern const QString SCREENSHOT_FILE;  // "screenshot.png"
extern const QString PAGE_FILE;        // "page.html"
extern const QString REPORT_FILE;      // "failure.json": url, stage, reason, advice, row, media,
                                       // captured_at, missing (what could not be captured)
extern const QString LOG_FILE;         // "log.txt": one line each, oldest first

constexpr int MAX_FOLDERS = 500;
constexpr qint64 MAX_BYTES = qint64(1) << 30;
constexpr int LOG_LINES = 100;

// What the page gave; an empty part could not be captured.
struct PageCapture {
    QByteArray png;
    QString url;
    QString html;
};

// assets/failure_evidence under the program folder.
QString root(const QString& app_dir);
QString folder(const QString& app_dir, qint64 record_id);
// True when the record's folder exists.
bool exists(const QString& app_dir, qint64 record_id);
// The records that have a folder, read from one listing (for a whole page of records).
QSet<qint64> record_ids(const QString& app_dir);

// Writes what there is of the capture, the report and the log into the record's folder, then
// prunes. Never fails: evidence must not change a row's outcome.
void save(const QString& app_dir, qint64 record_id, const PageCapture& page, const Json& report,
          const QStringList& log);

// Deletes the folders of these records; missing ones are skipped.
void remove(const QString& app_dir, const std::vector<qint64>& record_ids);
// Deletes every folder.
void remove_all(const QString& app_dir);

// Keeps the folders of the newest records (highest ids) while at most `max_folders` of them
// and `max_bytes` in all; deletes the rest. Never fails.
void prune(const QString& app_dir, int max_folders = MAX_FOLDERS, qint64 max_bytes = MAX_BYTES);

}  // namespace chenglan::failure_evidence
