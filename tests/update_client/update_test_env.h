#pragma once

#include <QString>
#include <ostream>

#include "fake_update_server.h"
#include "support/json_io.h"
#include "test_support/temp_dir.h"
#include "update_client/incremental_update_client.h"

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace chenglan::testing {

// Made once per test run; CHENGLAN_CA_BUNDLE points at its CA for the whole run.
const sim::TestTls& update_tls();

constexpr qint64 OWN_CODE = 1000005;
extern const QString OWN_VERSION;  // "V1.0.5"

// A client of a configuration file in `dir`: the defaults, aimed at `feed_url`, allowing only
// 127.0.0.1, then `overrides` laid over them.
IncrementalUpdateClient make_client(const TempDir& dir, const QString& feed_url,
                                    const Json& overrides = Json::object());

}  // namespace chenglan::testing
