#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "legacy_xhs_v214/legacy_adapter.h"
#include "net/devtools/element.h"
#include "net/devtools/tab.h"
#include "support/json_io.h"

namespace chenglan {

// Where the driver's prescribed waits go, so that tests can shorten them.
class DriverClock {
  public:
    virtual ~DriverClock() = default;
    virtual qint64 now_ms() const;  // monotonic
    virtual void sleep_ms(int ms) const;
};

// The publish-page driver: fills one task row into the creator site's publish page in the
// account's browser tab and clicks the publish button. Stateless; every failure is a
// chenglan::Error with the operator's message, and the page is left as it is.
class Main {
  public:
    explicit Main(std::shared_ptr<const DriverClock> clock = nullptr);

    // `task` and `index` are accepted for the caller and ignored. True once "发布" was clicked.
    bool runVideoTask(const LegacyAdapter& context, const Json& task, int index, const Json& row,
                      const devtools::Tab& page) const;
    bool runImgTask(const LegacyAdapter& context, const Json& task, int index, const Json& row,
                    const devtools::Tab& page) const;

    // The steps, public so that each can be exercised on its own.
    std::optional<devtools::Element> _first(const devtools::Tab& page, const QStringList& locators,
                                            int timeout_ms = 2000) const;
    void _upload(const devtools::Tab& page, const QString& media) const;
    void _fill_text(const devtools::Tab& page, const QStringList& locators,
                    const QString& value) const;
    void _add_topics(const devtools::Tab& page, const QString& topics) const;
    void _choose_exact_option(const devtools::Tab& page, const QString& trigger_text,
                              const QString& value, const QString& option_locator) const;
    void _apply_mounts(const devtools::Tab& page, const Json& row) const;
    bool _schedule_or_publish(const devtools::Tab& page, const QString& publish_time) const;

    // The files a media path uploads: the path itself, or a folder's images sorted by name.
    static QStringList upload_paths(const QString& media);
    static constexpr int UPLOAD_ENTRY_WAIT_MS = 45000;

  private:
    bool _run(const Json& row, const devtools::Tab& page, const QString& url) const;

    std::shared_ptr<const DriverClock> clock_;
};

}  // namespace chenglan
