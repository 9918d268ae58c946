#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>

#include "support/json_io.h"

namespace chenglan::sim {

// One work on the works management page.
struct SimWork {
    QString title;
    QDateTime time;     // shown as "发布于 yyyy年MM月dd日 HH:mm" unless time_text is given
    QString time_text;  // the visible time exactly as written, when set
    bool pinned = false;
    QString status = QStringLiteral("已发布");
    QDateTime listed_from{};  // not on the works page before this moment (when set)
    QString account{};        // xhs_id of the account whose list shows it; empty: every list
};

// The knobs that make the simulator a script-rendered single-page application with delays like
// the real site's (pages, option lists, the publish request, uploads, new works on the list).
Json script_rendered_defaults();
// True when CHENGLAN_SIM_MODE=script: every simulator starts (and resets) in that mode.
bool script_rendered_by_default();

// A stand-in for the platform's creator site (and its main site's "/"), served on 127.0.0.1 by
// cpp-httplib on its own threads. Pages and knobs are described in docs/creator-site-sim.md.
class CreatorSite {
  public:
    // 0 lets the kernel pick a free port. Check running() afterwards.
    explicit CreatorSite(int port = 0);
    ~CreatorSite();
    CreatorSite(const CreatorSite&) = delete;
    CreatorSite& operator=(const CreatorSite&) = delete;

    bool running() const;
    int port() const;
    QString origin() const;  // "http://127.0.0.1:PORT"
    QString url(const QString& path) const;

    // Knobs: the whole configuration, a JSON merge patch over it, back to the defaults (which
    // also forgets submissions and works).
    Json config() const;
    void configure(const Json& patch);
    void reset();

    // Publish-page elements that never appear: "upload", "title", "editor", "topics", "pk",
    // "collection", "create_collection", "create_confirm", "location", "group_chat",
    // "original", "schedule", "date_input", "publish".
    void set_missing(const QStringList& elements);
    // The element shows up `ms` after the page loaded (the upload entry: after 300 ms by default).
    void set_late(const QString& element, int ms);
    // Every page but the login page answers with a redirect to "/login".
    void set_login_expired(bool expired);
    // Submissions are still recorded but never appear on the works page.
    void set_submissions_hidden(bool hidden);
    // Pages built by script after `ms` (-1: never; below -1: keep each page's own delay), as a
    // single-page application renders them.
    void set_script_rendered(bool enabled, int ms = -2);
    void add_work(const SimWork& work);

    // Every submission so far, oldest first (see the docs for the fields).
    Json submissions() const;
    // Every request to a page or an API of the site (not to /__sim/), oldest first:
    // {"path", "account" (xhs_id of its session, "" when none), "via" (its Via header)}.
    Json requests() const;
    // Waits until at least `count` submissions arrived; returns them (fewer on time-out).
    Json wait_for_submissions(int count, int timeout_ms) const;

    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace chenglan::sim
