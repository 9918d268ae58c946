#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace chenglan::xlsx {

// A zip archive held in memory (libzip over a buffer). Member names are only ever looked up and
// written back as archive entries; nothing is extracted to the file system.
class ZipPackage {
  public:
    // An empty archive to fill with put().
    ZipPackage();
    // Opens the bytes of an existing archive; `path` only names the file in errors.
    ZipPackage(QByteArray bytes, QString path);
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    // The stored name of a member: exact match first, then ignoring letter case (part names are
    // case-insensitive); empty when there is none. Members put() or remove()d count as changed.
    std::string find(const std::string& name) const;
    bool contains(const std::string& name) const { return !find(name).empty(); }

    // The size the member declares (as put() when changed); 0 when unknown or missing.
    size_t size_of(const std::string& name) const;
    // The member's uncompressed bytes as last put() or as stored. Throws a "not a valid xlsx"
    // error naming the file when the member is missing, damaged, encrypted or implausibly large.
    std::vector<char> read(const std::string& name) const;
    // The same as text, for editing it in place.
    std::string read_text(const std::string& name) const;
    // The same, handed to `take` a piece of at most `piece_bytes` at a time as it is inflated, so
    // that a large member is never held whole. `take` returns false to stop early. The same
    // errors as read(); one about damage may come after pieces were taken.
    void read_pieces(const std::string& name, size_t piece_bytes,
                     const std::function<bool(const char* data, size_t size)>& take) const;

    // Stores `data` under `name`, replacing a member of that name. level: deflate level 1-9; the
    // fastest by default, because at level 6 compressing a large sheet takes longer than building
    // it, for about a tenth less size.
    void put(const std::string& name, std::string data, int level = 1);
    void remove(const std::string& name);

    // Another package over the same stored bytes (not copied), for reading on another thread: one
    // package must not be used by two threads at once. nullptr once members were changed.
    std::unique_ptr<ZipPackage> reading_copy() const;

    // Writes a new archive: members in their original order, unchanged ones copied as stored
    // (not recompressed), then new ones. The package is unusable afterwards.
    QByteArray finish();

  private:
    struct Pending {
        std::string data;
        int level;
    };
    std::string find_stored(const std::string& name) const;
    template <typename Buffer>
    Buffer read_as(const std::string& name) const;
    // The stored member `key`, opened after the checks of its declared size.
    zip_file* open_stored(const std::string& key, const QString& label, size_t* size) const;
    // After the last byte: the member must end here, or it lies about its size.
    void close_stored(zip_file* file, const QString& label, bool complete) const;
    [[noreturn]] void fail(const QString& detail) const;

    QByteArray original_;
    QString path_;
    zip* archive_ = nullptr;  // the original, read-only; null for a new package
    std::map<std::string, Pending> changed_;
    std::vector<std::string> added_;  // new names, in the order they were put
    std::set<std::string> removed_;
};

}  // namespace chenglan::xlsx
