#pragma once

#include <QString>
#include <functional>

namespace chenglan {

// The context a publish run hands to the publish-page driver: a message channel `ms` whose two
// emitters forward text to the run's log callback.
class LegacyAdapter {
  public:
    using Log = std::function<void(const QString&)>;

    class Messages {
      public:
        explicit Messages(Log log) : log_(std::move(log)) {}
        void txt(const QString& message) const;
        void txt2(const QString& message) const;

      private:
        Log log_;
    };

    explicit LegacyAdapter(Log log) : ms(std::move(log)) {}

    Messages ms;
};

}  // namespace chenglan
