#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "legacy_xhs_v214/legacy_adapter.h"
#include "net/devtools/element.h"
#include "net/devtools/tab.h"
#include "support/clock.h"
#include "support/json_io.h"

namespace chenglan {

// The publish-page driver: fills one task row into the creator site's publish page in the
// account's browser tab, clicks the publish button and stays until the submission has left the
// page (so the caller may navigate at once). Stateless; every failure is a chenglan::Error with
// the operator's message, and the page is left as it is.
class Main {
  public:
    explicit Main(Clock clock = Clock::real());

    // `task` and `index` are accepted for the caller and ignored. True once "发布" was clicked
    // and the submission has left.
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

    // After the click on "发布": returns once the submission has demonstrably left the page
    // (its request answered, a success message, or a navigation the page made itself), so that
    // nothing the caller does next can cancel it. `watch` was started before the click.
    void _await_submission(const devtools::Tab& page, const devtools::RequestWatch& watch,
                           const QString& url_before) const;

    // The files a media path uploads: the path itself, or a folder's images sorted by name.
    static QStringList upload_paths(const QString& media);
    static const QStringList& upload_entry_locators();
    static constexpr int UPLOAD_ENTRY_WAIT_MS = 45000;
    static constexpr int SUBMISSION_WAIT_MS = 60000;

  private:
    std::optional<devtools::Element> _exact_option(const devtools::Tab& page,
                                                   const QString& locator, const QString& wanted,
                                                   int timeout_ms, int settle_ms) const;
    bool _run(const Json& row, const devtools::Tab& page, const QString& url) const;

    Clock clock_;
};

}  // namespace chenglan
