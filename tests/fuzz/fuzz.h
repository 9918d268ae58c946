#pragma once

// Seeded mutation fuzzing of the readers of outside input. Each driver turns one input into a
// verdict: accepted, or refused with the operator's message (chenglan::Error). Any other
// exception, a crash, a sanitizer report or an input that takes more than a second is a fault.

#include <QString>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/json_io.h"

namespace chenglan::fuzz {

class Mutator {
  public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(int one_in) { return below(std::uint64_t(one_in)) == 0; }
    std::uint64_t next() { return rng_(); }

    // One to four stacked byte-level changes: flips, random bytes, cuts, runs inserted, erased
    // or repeated, a token from `dictionary`, a piece of `other`.
    std::string bytes(std::string s, const std::vector<std::string>& dictionary,
                      const std::string& other);
    // A changed document: a node replaced by a value of another kind, a key dropped or renamed,
    // a string made odd, a number made extreme, a level of nesting added.
    void json(Json& doc);

    // A value of any kind, nested at most `depth` more levels.
    Json value(int depth);
    std::string odd_text();

  private:
    std::mt19937_64 rng_;
};

// The tokens JSON inputs are made of, the odd ones included.
const std::vector<std::string>& json_tokens();
// One input made from the seeds: half byte-level, half through the parsed document.
std::string mutate_json_text(Mutator& m, const std::vector<std::string>& seeds,
                             const std::vector<std::string>& dictionary = json_tokens());

struct Verdict {
    bool accepted = true;
    QString message;  // the refusal's message
};

inline Verdict accepted() {
    return {};
}
inline Verdict refused(const QString& message) {
    return {false, message};
}

struct Driver {
    const char* name;
    // Built once per run: inputs that are accepted as they are.
    std::function<std::vector<std::string>()> seeds;
    std::function<std::string(Mutator&, const std::vector<std::string>& seeds)> mutate;
    // Throws chenglan::Error to refuse; anything else thrown is a fault.
    std::function<Verdict(const std::string& input)> run;
};

std::vector<Driver>& drivers();

struct Register {
    explicit Register(Driver d) { drivers().push_back(std::move(d)); }
};

// A wrong result: the driver's own check failed, which is a fault like a crash.
[[noreturn]] inline void fault(const std::string& what) {
    throw std::logic_error(what);
}

// A folder of our own for the run's files, removed at exit.
const QString& scratch_dir();
void write_bytes(const QString& path, const std::string& bytes);

}  // namespace chenglan::fuzz
