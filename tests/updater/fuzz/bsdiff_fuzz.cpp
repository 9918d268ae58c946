// Seeded mutation fuzzing of apply_bsdiff over real bsdiff patches. Every input must either apply
// (to exactly the size its header names) or fail with UpdateApplyError; anything else, or a
// crash or out-of-bounds read under AddressSanitizer, is a fault.
//
//   updater_patch_fuzz ITERATIONS [SEED]
//
// The patches come from Debian's bsdiff run on pieces of a real program and changed copies.
// Half of the mutations are blind (bits, bytes, cuts, splices, header fields); the other half
// decompress a block, damage the control triples or the data, and compress it again, so that
// the lies get past bzip2's checksums and reach the patch loop itself.
#include <bzlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "updater/bsdiff_patch.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that bsdiff runs
// with our own environment.
extern char** environ;

using chenglan::updater::apply_bsdiff;
using chenglan::updater::Bytes;
using chenglan::updater::UpdateApplyError;

namespace {

// A file that cannot be opened reads as empty, since the iterators of a failed stream are at their
// end at once.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream's destructor flushes and closes the file on return, so bsdiff, started afterwards,
// sees all of it.
void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes run_bsdiff(const std::string& dir, const Bytes& old_file, const Bytes& new_file) {
    const std::string old_path = dir + "/old", new_path = dir + "/new", patch_path = dir + "/patch";
    write_file(old_path, old_file);
    write_file(new_path, new_file);
    char* argv[] = {const_cast<char*>("bsdiff"), const_cast<char*>(old_path.c_str()),
                    const_cast<char*>(new_path.c_str()), const_cast<char*>(patch_path.c_str()),
                    nullptr};
    pid_t pid = 0;
    int status = 0;
    // The order matters: there is no child to wait for if the spawn fails, and WEXITSTATUS means
    // something only after WIFEXITED. Exit code 2 marks a setup problem, as it does in main, while
    // 1 means that a check on apply_bsdiff failed.
    if (posix_spawnp(&pid, "bsdiff", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bsdiff failed (Debian's package bsdiff is needed)\n");
        std::exit(2);
    }
    return read_file(patch_path);
}

// Reads sign and magnitude, lowest byte first: the low 7 bits of the last byte start the value and
// the other bytes are shifted in below. E8 03 00 00 00 00 00 80 gives -1000. The magnitude stays
// below 2^63, so the negation cannot overflow.
std::int64_t get_offset(const std::uint8_t* p) {
    std::uint64_t m = p[7] & 0x7F;
    for (int i = 6; i >= 0; --i) m = (m << 8) | p[i];
    return (p[7] & 0x80) ? -std::int64_t(m) : std::int64_t(m);
}

// Negates in unsigned arithmetic because the mutator can hand in INT64_MIN. Its magnitude 2^63 has
// only the top bit set, which the mask drops, so it is stored as a negative zero and get_offset
// reads it back as 0.
void put_offset(std::uint8_t* p, std::int64_t v) {
    std::uint64_t m = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(m >> (8 * i));
    p[7] = std::uint8_t((p[7] & 0x7F) | (v < 0 ? 0x80 : 0));
}

// `level` sets bzip2's block size in units of 100 kB, and with it the memory that decompression
// needs. A failure here is the fuzzer's own, so it aborts instead of throwing something the main
// loop could count.
Bytes bzip(const Bytes& in, int level) {
    std::vector<char> out(in.size() + in.size() / 100 + 1024);
    unsigned len = unsigned(out.size());
    char empty = 0;
    char* source =
        in.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, source, unsigned(in.size()), level, 0, 0) !=
        BZ_OK) {
        std::abort();
    }
    return Bytes(out.begin(), out.begin() + len);
}

Bytes bunzip(const std::uint8_t* data, std::size_t size) {
    // 4 MiB is far more than the blocks of these seeds need, as the files are at most 60,000 bytes
    // plus 500 inserted ones. A block that did not fit would abort, not be cut short.
    Bytes out(1 << 22);
    unsigned len = unsigned(out.size());
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &len,
                                   reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)),
                                   unsigned(size), 0, 0) != BZ_OK) {
        std::abort();
    }
    out.resize(len);
    return out;
}

// The two lengths always match the blocks passed in; `new_size` is written unchecked, so it is the
// one header field through which a caller can lie.
Bytes assemble(const Bytes& c, const Bytes& d, const Bytes& e, std::int64_t new_size) {
    Bytes patch(32);
    std::memcpy(patch.data(), "BSDIFF40", 8);
    put_offset(patch.data() + 8, std::int64_t(c.size()));
    put_offset(patch.data() + 16, std::int64_t(d.size()));
    put_offset(patch.data() + 24, new_size);
    patch.insert(patch.end(), c.begin(), c.end());
    patch.insert(patch.end(), d.begin(), d.end());
    patch.insert(patch.end(), e.begin(), e.end());
    return patch;
}

// The blocks of a patch, compressed.
struct Blocks {
    Bytes control, diff, extra;
};

// A real patch, taken apart. Besides bsdiff's own blocks it keeps them recompressed at level 1:
// the same patch, but bzip2's decompressor then needs 0.4 MB instead of 3.6 MB per block, which
// under AddressSanitizer is most of the time an input takes.
struct Seed {
    // The new file is not kept: make_seed compares against it once, and the main loop checks only
    // the size of an output.
    Bytes old_file;
    Bytes control, diff, extra;  // decompressed
    std::int64_t new_size = 0;
    Blocks blocks[2];  // [0] as bsdiff wrote them, [1] recompressed
    Bytes patch[2];
};

// Splits a fresh patch into its blocks, builds both variants and applies each one before any
// fuzzing starts. A refusal in the main loop therefore comes from the mutation or the swapped old
// file, not from a bad seed.
Seed make_seed(const std::string& dir, Bytes old_file, Bytes new_file) {
    Seed s;
    const Bytes patch = run_bsdiff(dir, old_file, new_file);
    s.old_file = std::move(old_file);
    const std::int64_t c = get_offset(patch.data() + 8), d = get_offset(patch.data() + 16);
    s.new_size = get_offset(patch.data() + 24);
    const std::uint8_t* body = patch.data() + 32;
    // The header gives only the first two lengths, so the extra block is the rest of the patch
    // after the 32 header bytes.
    s.blocks[0] = {Bytes(body, body + c), Bytes(body + c, body + c + d),
                   Bytes(body + c + d, body + (patch.size() - 32))};
    s.control = bunzip(s.blocks[0].control.data(), s.blocks[0].control.size());
    s.diff = bunzip(s.blocks[0].diff.data(), s.blocks[0].diff.size());
    s.extra = bunzip(s.blocks[0].extra.data(), s.blocks[0].extra.size());
    s.blocks[1] = {bzip(s.control, 1), bzip(s.diff, 1), bzip(s.extra, 1)};
    for (int v = 0; v < 2; ++v) {
        s.patch[v] = assemble(s.blocks[v].control, s.blocks[v].diff, s.blocks[v].extra, s.new_size);
        if (apply_bsdiff(s.old_file, s.patch[v]) != new_file) {
            std::fprintf(stderr, "a real patch did not reproduce its file\n");
            std::exit(1);
        }
    }
    // Rebuilding bsdiff's patch from its parts must give the same bytes, which shows that
    // get_offset, put_offset and assemble agree with the real layout.
    if (s.patch[0] != patch) std::abort();
    return s;
}

// Turns seeds into damaged patches. The choices of the main loop come from the same engine, so the
// seed number decides the whole run, and adding or removing one draw changes the inputs that
// follow it.
class Mutator {
  public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // A number from 0 to n - 1, and 0 for n = 0, where the remainder would divide by zero. Callers
    // that want the full size as a possible result pass size + 1.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    // Picks, with equal chance, a fixed boundary value, a value at most 32 away from `near` (100
    // gives 68 to 132), or 64 random bits. The table has the neighbours of 2^31, where a 32-bit
    // int would wrap, and -INT64_MAX, the lowest value the sign-and-magnitude format can hold.
    std::int64_t interesting(std::int64_t near) {
        static const std::int64_t values[] = {0,
                                              1,
                                              -1,
                                              2,
                                              23,
                                              24,
                                              25,
                                              255,
                                              4096,
                                              65536,
                                              (1ll << 31) - 1,
                                              1ll << 31,
                                              (1ll << 31) + 1,
                                              INT64_MAX,
                                              -INT64_MAX,
                                              INT64_MAX / 2,
                                              -(1ll << 40)};
        switch (below(3)) {
            case 0:
                return values[below(sizeof values / sizeof values[0])];
            case 1:
                return std::int64_t(std::uint64_t(near) + below(65) -
                                    32);  // wraps, never overflows
            default:
                return std::int64_t(rng_());
        }
    }

    // One in four inputs keeps bzip2 blocks exactly as bsdiff wrote them.
    int variant() { return below(4) == 0 ? 0 : 1; }

    // Applies one kind of damage to a finished patch. Seed patches hold at least the 32 header
    // bytes, which the offsets below rely on.
    Bytes blind(const Seed& s, const Seed& other) {
        const int v = variant();
        Bytes p = s.patch[v];
        switch (below(6)) {
            case 0:  // bit flips
                // Two flips can hit the same bit and cancel out, so an input may come out
                // undamaged; that is fine, as success is an allowed result.
                for (int n = 1 + int(below(8)); n > 0; --n)
                    p[below(p.size())] ^= std::uint8_t(1u << below(8));
                break;
            case 1:  // random bytes
                for (int n = 1 + int(below(8)); n > 0; --n)
                    p[below(p.size())] = std::uint8_t(rng_());
                break;
            case 2:  // cut anywhere, header included
                // The new length runs from 0, an empty patch, to the full size, which cuts
                // nothing.
                p.resize(below(p.size() + 1));
                break;
            case 3: {  // a header field lies
                // Fields 1 to 3 sit at offsets 8, 16 and 24: control length, diff length and new
                // size. Field 0, the magic, is left to the flips and random bytes.
                const int field = 1 + int(below(3));
                put_offset(p.data() + 8 * field, interesting(get_offset(p.data() + 8 * field)));
                break;
            }
            case 4: {  // insert or remove a run of bytes
                // Gives 32 up to and including the size; for 100 bytes that is 32 + (0 to 68). The
                // header stays in place, an insertion at the end appends, and a removal there is
                // an empty range.
                const std::size_t at = 32 + below(p.size() - 31);
                if (below(2)) {
                    p.insert(p.begin() + std::ptrdiff_t(at), 1 + below(64), std::uint8_t(rng_()));
                } else {
                    p.erase(p.begin() + std::ptrdiff_t(at),
                            p.begin() + std::ptrdiff_t(std::min(p.size(), at + 1 + below(64))));
                }
                break;
            }
            default:  // blocks of two different patches
                // The control block always comes from `s`, so its triples may meet data or a size
                // they were not made for. `other` can be the same seed, and then the patch is
                // whole.
                p = assemble(s.blocks[v].control,
                             below(2) ? other.blocks[v].diff : s.blocks[v].diff,
                             below(2) ? other.blocks[v].extra : s.blocks[v].extra,
                             below(2) ? other.new_size : s.new_size);
                break;
        }
        return p;
    }

    // Damages the decompressed copies one to three times, then packs them with true block lengths.
    // Later rounds work on what earlier ones left, so damage can add up.
    Bytes structured(const Seed& s) {
        Bytes control = s.control, diff = s.diff, extra = s.extra;
        std::int64_t new_size = s.new_size;
        bool control_changed = false, diff_changed = false, extra_changed = false;
        for (int n = 1 + int(below(3)); n > 0; --n) {
            switch (below(6)) {
                case 0:
                case 1: {  // a control number lies
                    // An earlier round may have cut the control data to less than one number; this
                    // round then does nothing.
                    if (control.size() < 8) break;
                    // Picks a whole 8-byte number, counted from the start: 48 bytes hold six, at 0
                    // to 40. Each of add, copy and seek can be hit.
                    const std::size_t at = 8 * below(control.size() / 8);
                    put_offset(control.data() + at, interesting(get_offset(control.data() + at)));
                    control_changed = true;
                    break;
                }
                case 2:  // control cut or padded off a triple boundary
                    if (below(2))
                        control.resize(below(control.size() + 1));
                    else
                        control.insert(control.end(), 1 + below(40), std::uint8_t(rng_()));
                    control_changed = true;
                    break;
                case 3:  // diff data shorter or longer than the triples need
                    // Cuts to any length or pads with up to 4095 zero bytes.
                    diff.resize(below(2) ? below(diff.size() + 1) : diff.size() + below(4096));
                    diff_changed = true;
                    break;
                case 4:
                    extra.resize(below(2) ? below(extra.size() + 1) : extra.size() + below(4096));
                    extra_changed = true;
                    break;
                default:
                    new_size = interesting(new_size);
                    break;
            }
        }
        // Untouched blocks reuse their stored compressed bytes, which saves compressing them again
        // for each input. One variant is drawn for all of them.
        const Blocks& kept = s.blocks[variant()];
        return assemble(control_changed ? bzip(control, 1) : kept.control,
                        diff_changed ? bzip(diff, 1) : kept.diff,
                        extra_changed ? bzip(extra, 1) : kept.extra, new_size);
    }

  private:
    std::mt19937_64 rng_;
};

}  // namespace

// Builds the seeds, deletes the temporary files, then fuzzes in memory only. It stops at the first
// fault with exit code 1; the iteration number printed and the same seed lead back to that input.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ITERATIONS [SEED]\n", argv[0]);
        return 2;
    }
    const long long iterations = std::atoll(argv[1]);
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;

    // mkdtemp overwrites the X's in place, and `dir` points into this string, so the string must
    // stay alive and unchanged while `dir` is in use.
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "bsdiff-fuzz-XXXXXX").string();
    const char* dir = mkdtemp(dir_template.data());
    if (!dir) return 2;
    Bytes program = read_file("/bin/sh");
    // /bin/sh can be a small shell. The largest piece is 60,000 bytes, and the program must be
    // longer than that for the remainder below to work.
    if (program.size() < 70000) program = read_file("/bin/bash");
    // A fixed seed, separate from the one on the command line: SEED changes the mutations but not
    // the patches they start from.
    std::mt19937 shape(7);
    std::vector<Seed> seeds;
    for (std::size_t size :
         {std::size_t(300), std::size_t(6000), std::size_t(20000), std::size_t(60000)}) {
        const std::size_t from = shape() % (program.size() - size);
        Bytes old_file(program.begin() + std::ptrdiff_t(from),
                       program.begin() + std::ptrdiff_t(from + size));
        Bytes new_file = old_file;
        // About one byte in fifty is overwritten: 7 draws for 300 bytes, 1201 for 60,000.
        for (std::size_t i = 0; i < size / 50 + 1; ++i)
            new_file[shape() % new_file.size()] = std::uint8_t(shape());
        new_file.insert(new_file.begin() + std::ptrdiff_t(shape() % new_file.size()),
                        1 + shape() % 500, 0x90);
        // Cuts less than a quarter of the old size, so the new file never ends up empty.
        new_file.resize(new_file.size() - shape() % (size / 4));
        seeds.push_back(make_seed(dir, std::move(old_file), std::move(new_file)));
    }
    // rmdir removes only an empty directory, so the three files go first.
    for (const char* name : {"old", "new", "patch"})
        unlink((std::string(dir) + "/" + name).c_str());
    rmdir(dir);

    Mutator mutator(seed);
    long long applied = 0, refused = 0;
    std::map<std::string, long long> reasons;
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < iterations; ++i) {
        const Seed& s = seeds[mutator.below(seeds.size())];
        const Seed& other = seeds[mutator.below(seeds.size())];
        const Bytes patch = mutator.below(2) ? mutator.blind(s, other) : mutator.structured(s);
        // Sometimes against another old file, so the old positions land elsewhere.
        const Bytes& old_file = mutator.below(8) == 0 ? other.old_file : s.old_file;
        try {
            const Bytes out = apply_bsdiff(old_file, patch);
            // The size test comes first because get_offset reads bytes 24 to 31. A patch too short
            // for its header that still applies is a fault in itself.
            if (patch.size() < 32 || std::int64_t(out.size()) != get_offset(patch.data() + 24)) {
                std::fprintf(stderr, "iteration %lld: applied, but to %zu bytes\n", i, out.size());
                return 1;
            }
            ++applied;
        } catch (const UpdateApplyError& e) {
            ++refused;
            // Counting by message shows which checks the mutations reach, not just how many inputs
            // were refused.
            ++reasons[e.what()];
        } catch (const std::exception& e) {
            // An exception such as std::bad_alloc or std::length_error ends here: a lying size
            // must be refused before it leads to one.
            std::fprintf(stderr, "iteration %lld: unexpected %s\n", i, e.what());
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld inputs (seed %llu): %lld applied, %lld refused, %.1f s\n", iterations,
                static_cast<unsigned long long>(seed), applied, refused, seconds);
    for (const auto& [reason, count] : reasons) std::printf("  %8lld  %s\n", count, reason.c_str());
    return 0;
}
