/*
 * Keeps one folder of evidence per record, named by the record id, so the directory listing itself
 * is the index. save rebuilds a folder from scratch and then calls prune, which walks the folders
 * from the highest id down and deletes those beyond the limits. record_folders decides which names
 * count as records, for prune and record_ids alike.
 */
#include "publish_records/failure_evidence.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace chenglan::failure_evidence {

const QString SCREENSHOT_FILE = QStringLiteral("screenshot.png");
const QString PAGE_FILE = QStringLiteral("page.html");
const QString REPORT_FILE = QStringLiteral("failure.json");
const QString LOG_FILE = QStringLiteral("log.txt");

namespace {

// QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves no
// half-written file under path; commit also returns false after an earlier write error.
bool write_file(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(bytes);
    return file.commit();
}

qint64 folder_bytes(const QString& path) {
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Record folders, newest (highest id) first; anything else in the root is left alone.
QList<qint64> record_folders(const QString& app_dir) {
    QList<qint64> ids;
    for (const QString& name : QDir(root(app_dir)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 id = name.toLongLong(&numeric);
        // The round trip rejects a name such as "007": it parses to 7, but folder would then lead
        // to "7", a different directory.
        if (numeric && id > 0 && QString::number(id) == name) ids.append(id);
    }
    std::sort(ids.begin(), ids.end(), std::greater<qint64>());
    return ids;
}

}  // namespace

QString root(const QString& app_dir) {
    return QDir(app_dir).filePath(QStringLiteral("assets/failure_evidence"));
}

QString folder(const QString& app_dir, qint64 record_id) {
    return QDir(root(app_dir)).filePath(QString::number(record_id));
}

bool exists(const QString& app_dir, qint64 record_id) {
    return record_id > 0 && QFileInfo(folder(app_dir, record_id)).isDir();
}

QSet<qint64> record_ids(const QString& app_dir) {
    const QList<qint64> ids = record_folders(app_dir);
    return QSet<qint64>(ids.begin(), ids.end());
}

void save(const QString& app_dir, qint64 record_id, const PageCapture& page, const Json& report,
          const QStringList& log) {
    if (record_id <= 0) return;
    const QString dir = folder(app_dir, record_id);
    // Whatever an earlier save left here would pass for this failure's.
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir)) return;
    // Assigning by string key needs an object, so a report of another kind is replaced by an empty
    // one.
    Json written = report.is_object() ? report : Json::object();
    // The captured address wins; a url already in the report stays only when the capture has none,
    // and the key is present either way.
    if (!page.url.isEmpty() || !written.contains("url")) written["url"] = json::str(page.url);
    written["captured_at"] =
        json::str(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    Json missing = Json::array();
    if (page.png.isEmpty()) {
        missing.push_back("screenshot");
    } else {
        write_file(QDir(dir).filePath(SCREENSHOT_FILE), page.png);
    }
    if (page.html.isEmpty()) {
        missing.push_back("page");
    } else {
        write_file(QDir(dir).filePath(PAGE_FILE), page.html.toUtf8());
    }
    written["missing"] = missing;
    write_file(QDir(dir).filePath(REPORT_FILE), QByteArray::fromStdString(written.dump(2)));
    // An entry may span lines itself; the limit is on the lines of the file.
    QStringList lines;
    for (const QString& entry : log) lines += entry.split(QLatin1Char('\n'));
    // With 130 lines this starts at 30 and keeps the last 100; with 40 lines the max holds the
    // start at 0.
    const QStringList tail = lines.mid(std::max(0, int(lines.size()) - LOG_LINES));
    QByteArray text;
    for (const QString& line : tail) text += line.toUtf8() + '\n';
    write_file(QDir(dir).filePath(LOG_FILE), text);
    // The folder just written counts towards the limits too, so it can go at once when enough
    // newer records have folders.
    prune(app_dir);
}

void remove(const QString& app_dir, const std::vector<qint64>& record_ids) {
    for (qint64 id : record_ids) {
        if (id > 0) QDir(folder(app_dir, id)).removeRecursively();
    }
}

void remove_all(const QString& app_dir) {
    // Takes the whole root, including entries that record_folders would skip.
    QDir(root(app_dir)).removeRecursively();
}

void prune(const QString& app_dir, int max_folders, qint64 max_bytes) {
    qint64 kept_bytes = 0;
    int kept = 0;
    bool full = false;
    for (qint64 id : record_folders(app_dir)) {
        const QString path = folder(app_dir, id);
        // Once one does not fit, every older one goes too: what is kept is always the newest.
        if (!full) {
            const qint64 bytes = folder_bytes(path);
            // With max_bytes 10 and folders of 6, 5 and 1 bytes, newest first, the second would
            // make 11, so it is deleted, and the third goes as well although it would fit.
            full = kept >= max_folders || kept_bytes + bytes > max_bytes;
            if (!full) {
                ++kept;
                kept_bytes += bytes;
                continue;
            }
        }
        QDir(path).removeRecursively();
    }
}

}  // namespace chenglan::failure_evidence
