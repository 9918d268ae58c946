#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "support/json_io.h"
#include "update_client/update_error.h"

namespace chenglan {

extern const QString UPDATE_FEED_FORMAT;  // "chenglan-update-feed-v1"
extern const QString UPDATE_PRODUCT;      // "chenglan-matrix"

// What a successful check found: the one package that leads from the installed version towards
// the newest release.
struct UpdateRelease {
    QString version;  // display text of the version the package installs
    qint64 version_code = 0;
    QString notes;
    QString url;
    QString sha256;          // lower case
    qint64 size = 0;         // bytes; 0 when unknown
    bool universal = false;  // the cross-version package was chosen
};

// The package file's name in the cache folder for one version pair.
QString update_package_name(qint64 from_code, qint64 to_code);

// `progress(received, total)`: total is 0 when unknown.
using UpdateProgress = std::function<void(qint64 received, qint64 total)>;
// Returns true to abandon a download (the window is closing).
using UpdateCancelled = std::function<bool()>;

// Finds, downloads and verifies update packages. No user interface: every failure is an
// UpdateError carrying the operator's message. The configuration is read once, at construction,
// and only read afterwards, so check() and download() may run on other threads.
class IncrementalUpdateClient {
  public:
    // Loads `config_path`, creating it with the defaults when missing (an existing file is never
    // rewritten). Throws UpdateError when the file is unreadable or not a JSON object.
    IncrementalUpdateClient(const QString& config_path, const QString& current_version,
                            qint64 version_code);

    // The defaults a missing configuration file is created with, in their written order.
    static Json default_config();

    const Json& config() const { return config_; }
    bool enabled() const;
    bool auto_check() const;
    const QString& current_version() const { return current_version_; }
    qint64 version_code() const { return version_code_; }

    // Throws UpdateError unless `url` is https on an allowed host; returns the address to request.
    QString check_address(const QString& url) const;

    // The release to install, or nothing when updates are off or the program is current.
    std::optional<UpdateRelease> check() const;
    // What check() makes of the feed's reply body.
    std::optional<UpdateRelease> read_feed(const QByteArray& body) const;

    // Downloads the release's package into `cache_dir` (or reuses a cached copy whose digest
    // matches) and returns its verified path. A failed or abandoned download leaves no partial
    // file behind.
    QString download(const UpdateRelease& release, const QString& cache_dir,
                     const UpdateProgress& progress = {},
                     const UpdateCancelled& cancelled = {}) const;

  private:
    QStringList allowed_hosts() const;

    Json config_;
    QString current_version_;
    qint64 version_code_;
};

}  // namespace chenglan

Q_DECLARE_METATYPE(chenglan::UpdateRelease)
Q_DECLARE_METATYPE(std::optional<chenglan::UpdateRelease>)
