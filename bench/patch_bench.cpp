// Applying a BSDIFF40 patch to a 50 MB and a 5 MB file, beside Debian's bspatch on the same
// files in the same run. Both sides run as a process of their own (ours: this program again with
// --apply), from the files on disk to the new file on disk, so time and peak memory (the child's
// ru_maxrss) measure the same work. Rounds alternate which side goes first; figures are medians.
//
// The data is generated with a fixed seed: an old file that compresses like a program (tokens,
// tables, some noise) and a new version with scattered edits, insertions and cuts. bsdiff on
// 50 MB takes minutes, so the files and the patch are kept in a cache folder in the build tree.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "updater/bsdiff_patch.h"

extern char** environ;

namespace fs = std::filesystem;
using chenglan::updater::Bytes;

namespace {

// Bump when the generator changes, so a cache of the old data is not reused.
constexpr int kDataVersion = 2;

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = -1;
    double peak_mb = -1;
    bool ok = false;
};

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The launcher: a fresh, small process that forks the measured program and reports its wall time
// and peak resident size. Spawning the program straight from this process would not do: a
// spawned child's ru_maxrss starts from the spawning process's own peak (the generated data).
int launch(char** argv) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("%.6f %ld %d\n", seconds, long(usage.ru_maxrss), ok ? 1 : 0);  // KiB on Linux
    return 0;
}

Run run_child(const std::string& self, const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--launch")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Run run;
    int out[2];
    if (pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while (rc == 0 && (got = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(got));
    close(out[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid) return run;
    long kib = 0;
    int ok = 0;
    if (std::sscanf(text.c_str(), "%lf %ld %d", &run.seconds, &kib, &ok) == 3) {
        run.peak_mb = double(kib) / 1024.0;
        run.ok = ok == 1;
    }
    return run;
}

// Looks like a program to a compressor: a vocabulary of tokens in skewed order, small integer
// tables, and a little noise.
Bytes make_old(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Bytes> tokens(4096);
    for (Bytes& t : tokens) {
        t.resize(2 + rng() % 14);
        for (auto& b : t) b = std::uint8_t(rng());
    }
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const unsigned kind = rng() % 100;
        if (kind < 80) {  // tokens, the frequent ones far more often
            const std::size_t pick = std::size_t((rng() % 4096) * (rng() % 4096) / 4096);
            out.insert(out.end(), tokens[pick].begin(), tokens[pick].end());
        } else if (kind < 95) {  // a table of small numbers
            for (int i = 0, n = 8 + int(rng() % 64); i < n; ++i) {
                const std::uint32_t v = std::uint32_t(rng() % 512);
                out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), 0, 0});
            }
        } else {  // noise
            for (int i = 0, n = 1 + int(rng() % 48); i < n; ++i) out.push_back(std::uint8_t(rng()));
        }
    }
    out.resize(size);
    return out;
}

// A new version: bytes changed in place (addresses moved), small insertions and cuts.
Bytes make_new(const Bytes& old_file, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out;
    out.reserve(old_file.size() + old_file.size() / 50);
    std::size_t at = 0;
    while (at < old_file.size()) {
        const std::size_t run = std::min<std::size_t>(old_file.size() - at, 64 + rng() % 2048);
        out.insert(out.end(), old_file.begin() + std::ptrdiff_t(at),
                   old_file.begin() + std::ptrdiff_t(at + run));
        at += run;
        switch (rng() % 10) {
            case 0:  // insertion
                for (int i = 0, n = 1 + int(rng() % 256); i < n; ++i)
                    out.push_back(std::uint8_t(rng()));
                break;
            case 1:  // cut
                at += rng() % 128;
                break;
            default:  // a few bytes changed in place
                for (int i = 0, n = 1 + int(rng() % 8); i < n && !out.empty(); ++i) {
                    out[out.size() - 1 - rng() % std::min<std::size_t>(out.size(), 512)] +=
                        1 + rng() % 4;
                }
                break;
        }
    }
    return out;
}

struct Files {
    fs::path old_file, new_file, patch;
};

Files prepare(const std::string& self, const fs::path& cache, const std::string& name,
              std::size_t size, std::uint64_t seed) {
    const fs::path dir = cache / name;
    const Files files{dir / "old.bin", dir / "new.bin", dir / "patch.bsdiff"};
    const fs::path stamp = dir / "stamp";
    const std::string want = std::to_string(kDataVersion) + " " + std::to_string(size) + " " +
                             std::to_string(seed) + "\n";
    {
        std::ifstream in(stamp);
        std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (have == want && fs::exists(files.patch)) return files;
    }
    fs::create_directories(dir);
    fs::remove(stamp);
    std::printf("%s: generating the data and running bsdiff once (cached in %s)...\n", name.c_str(),
                dir.c_str());
    std::fflush(stdout);
    const Bytes old_file = make_old(size, seed);
    write_file(files.old_file, old_file);
    write_file(files.new_file, make_new(old_file, seed + 1));
    const auto start = Clock::now();
    const Run bsdiff = run_child(self, {"bsdiff", files.old_file, files.new_file, files.patch});
    if (!bsdiff.ok) {
        std::fprintf(stderr, "bsdiff failed (Debian's package bsdiff is needed)\n");
        std::exit(1);
    }
    std::printf("%s: bsdiff took %.1f s, patch %.2f MB\n", name.c_str(),
                std::chrono::duration<double>(Clock::now() - start).count(),
                double(fs::file_size(files.patch)) / 1e6);
    std::ofstream(stamp) << want;
    return files;
}

void bench_job(const std::string& self, const fs::path& cache, const char* job, std::size_t size,
               std::uint64_t seed, int rounds) {
    const Files files = prepare(self, cache, job, size, seed);
    const fs::path ours_out = cache / job / "out-ours.bin";
    const fs::path anchor_out = cache / job / "out-bspatch.bin";

    std::vector<double> ours_s, anchor_s, ours_mb, anchor_mb;
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (round % 2 == 0);
            const Run run =
                ours ? run_child(self, {self, "--apply", files.old_file, files.patch, ours_out})
                     : run_child(self, {"bspatch", files.old_file, anchor_out, files.patch});
            if (!run.ok) {
                std::fprintf(stderr, "%s: %s failed\n", job, ours ? "our patch" : "bspatch");
                std::exit(1);
            }
            (ours ? ours_s : anchor_s).push_back(run.seconds);
            (ours ? ours_mb : anchor_mb).push_back(run.peak_mb);
        }
        if (round == 0) {
            const Bytes expected = read_file(files.new_file);
            if (read_file(ours_out) != expected || read_file(anchor_out) != expected) {
                std::fprintf(stderr, "%s: a side wrote the wrong file\n", job);
                std::exit(1);
            }
        }
    }
    fs::remove(ours_out);
    fs::remove(anchor_out);

    namespace b = chenglan::bench;
    std::printf("%s: %.1f MB old, %.1f MB new, %.2f MB patch, %d runs each\n", job,
                double(size) / 1e6, double(fs::file_size(files.new_file)) / 1e6,
                double(fs::file_size(files.patch)) / 1e6, rounds);
    std::printf("  ours    median %.3f s, peak memory %.1f MB\n", b::median(ours_s),
                b::median(ours_mb));
    std::printf("  bspatch median %.3f s, peak memory %.1f MB\n", b::median(anchor_s),
                b::median(anchor_mb));
    b::print_result(job, b::median(ours_s), "bspatch", b::median(anchor_s), "s", false, 3);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--launch") == 0) return launch(argv + 2);
    if (argc == 5 && std::strcmp(argv[1], "--apply") == 0) {
        try {
            chenglan::updater::apply_bsdiff_file(argv[2], argv[3], argv[4]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }
    const std::string self = fs::read_symlink("/proc/self/exe");
    const fs::path cache = CHENGLAN_BENCH_CACHE_DIR;
    bench_job(self, cache, "patch-5mb", std::size_t(5) << 20, 5005, 11);
    bench_job(self, cache, "patch-50mb", std::size_t(50) << 20, 5050, 7);
    return 0;
}
