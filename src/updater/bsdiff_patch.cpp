#include "updater/bsdiff_patch.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace chenglan::updater {

namespace {

const char* const kBadFormat = "主程序二进制差分格式错误。";
const char* const kBadHeader = "主程序二进制差分头无效。";
const char* const kBadControl = "主程序二进制差分控制块损坏。";
const char* const kBadRange = "主程序二进制差分范围无效。";
const char* const kBadBlock = "主程序二进制差分数据块不完整。";
const char* const kBadCompression = "主程序二进制差分数据无法解压。";

// Larger outputs than this are a lying header, not a program file.
constexpr std::int64_t kMaxSize = std::int64_t(1) << 31;

// bsdiff's sign-and-magnitude 8-byte number.
std::int64_t read_offset(const std::uint8_t* p) {
    std::uint64_t magnitude = p[7] & 0x7F;
    for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
    const std::int64_t value = std::int64_t(magnitude);
    return (p[7] & 0x80) ? -value : value;
}

// One bzip2 stream over a block of the patch, decompressed on demand straight into its
// destination, so the diff and extra blocks are never held whole beside the new file.
class BlockReader {
  public:
    BlockReader(const std::uint8_t* data, std::size_t size) {
        std::memset(&stream_, 0, sizeof stream_);
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw UpdateApplyError(kBadCompression);
        stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
        stream_.avail_in = unsigned(size);
    }
    ~BlockReader() { BZ2_bzDecompressEnd(&stream_); }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Up to `size` bytes; fewer only when the stream has ended.
    std::size_t read_some(std::uint8_t* out, std::size_t size) {
        std::size_t total = 0;
        while (total < size && !ended_) {
            // avail_out is 32 bits wide.
            const unsigned want = unsigned(std::min<std::size_t>(size - total, 1u << 30));
            stream_.next_out = reinterpret_cast<char*>(out + total);
            stream_.avail_out = want;
            const unsigned had_in = stream_.avail_in;
            const int rc = BZ2_bzDecompress(&stream_);
            const std::size_t got = want - stream_.avail_out;
            total += got;
            if (rc == BZ_STREAM_END) {
                ended_ = true;
            } else if (rc != BZ_OK || (got == 0 && stream_.avail_in == had_in)) {
                // An error, or the input used up before the stream's end: cut short.
                throw UpdateApplyError(kBadCompression);
            }
        }
        return total;
    }

    // Exactly `size` bytes: a stream that ends first is shorter than the control triples claim.
    void read(std::uint8_t* out, std::size_t size) {
        if (read_some(out, size) != size) throw UpdateApplyError(kBadBlock);
    }

    // Reads on to the stream's end, so a damaged tail fails like a damaged head.
    void finish() {
        std::uint8_t scratch[1 << 14];
        while (!ended_) read_some(scratch, sizeof scratch);
    }

  private:
    bz_stream stream_;
    bool ended_ = false;
};

Bytes bunzip(const std::uint8_t* data, std::size_t size) {
    BlockReader reader(data, size);
    Bytes out;
    constexpr std::size_t kPiece = 1 << 16;
    for (;;) {
        const std::size_t at = out.size();
        if (std::int64_t(at) > kMaxSize) throw UpdateApplyError(kBadCompression);
        out.resize(at + kPiece);
        const std::size_t got = reader.read_some(out.data() + at, kPiece);
        if (got < kPiece) {
            out.resize(at + got);
            return out;
        }
    }
}

// The new file as it grows: in memory, or written out piece by piece.
class Output {
  public:
    virtual ~Output() = default;
    // A writable stretch of `size` bytes (at most kPiece) at the end of the new file; valid
    // until the next call.
    virtual std::uint8_t* append(std::size_t size) = 0;
};

constexpr std::size_t kPiece = std::size_t(1) << 20;

class MemoryOutput : public Output {
  public:
    explicit MemoryOutput(std::size_t expected) { bytes.reserve(expected); }
    std::uint8_t* append(std::size_t size) override {
        bytes.resize(bytes.size() + size);
        return bytes.data() + bytes.size() - size;
    }
    Bytes bytes;
};

// Holds one piece; the new file never sits in memory whole.
class FileOutput : public Output {
  public:
    explicit FileOutput(std::FILE* file) : file_(file), piece_(kPiece) {}
    std::uint8_t* append(std::size_t size) override {
        if (used_ + size > piece_.size()) flush();
        used_ += size;
        return piece_.data() + used_ - size;
    }
    void flush() {
        if (used_ > 0 && std::fwrite(piece_.data(), 1, used_, file_) != used_) failed_ = true;
        used_ = 0;
    }
    bool failed() const { return failed_; }

  private:
    std::FILE* file_;
    Bytes piece_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// new[i] += old[old_pos + i] for the part of the run that lies inside the old file; outside it
// the old file reads as zero, so those bytes keep the diff byte.
void add_old(std::uint8_t* out, std::int64_t len, const std::uint8_t* old_file,
             std::int64_t old_size, std::int64_t old_pos) {
    const std::int64_t from = std::max<std::int64_t>(old_pos, 0);
    const std::int64_t to = std::min<std::int64_t>(old_pos + len, old_size);
    if (from >= to) return;
    std::uint8_t* dst = out + (from - old_pos);
    const std::uint8_t* src = old_file + from;
    for (std::int64_t i = 0, n = to - from; i < n; ++i) dst[i] = std::uint8_t(dst[i] + src[i]);
}

// Checks the header and returns the new size.
std::int64_t check_header(const Bytes& patch) {
    if (patch.size() < 32 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) {
        throw UpdateApplyError(kBadFormat);
    }
    const std::int64_t control_len = read_offset(patch.data() + 8);
    const std::int64_t diff_len = read_offset(patch.data() + 16);
    const std::int64_t new_size = read_offset(patch.data() + 24);
    if (control_len < 0 || diff_len < 0 || new_size < 0 || new_size > kMaxSize) {
        throw UpdateApplyError(kBadHeader);
    }
    const std::uint64_t body = patch.size() - 32;
    if (std::uint64_t(control_len) > body || std::uint64_t(diff_len) > body - control_len) {
        throw UpdateApplyError(kBadHeader);
    }
    return new_size;
}

// The output grows only as the blocks deliver data, in pieces, so a lying length never makes it
// claim memory for data that is not there.
void apply(const Bytes& old_file, const Bytes& patch, Output& out) {
    const std::int64_t new_size = check_header(patch);
    const std::int64_t control_len = read_offset(patch.data() + 8);
    const std::int64_t diff_len = read_offset(patch.data() + 16);
    const std::uint64_t body = patch.size() - 32;
    const std::uint8_t* blocks = patch.data() + 32;
    const Bytes control = bunzip(blocks, std::size_t(control_len));
    BlockReader diff(blocks + control_len, std::size_t(diff_len));
    BlockReader extra(blocks + control_len + diff_len,
                      std::size_t(body - std::uint64_t(control_len) - std::uint64_t(diff_len)));

    const std::int64_t old_size = std::int64_t(old_file.size());
    std::int64_t new_pos = 0, old_pos = 0;
    std::size_t control_pos = 0;
    while (new_pos < new_size) {
        if (control.size() - control_pos < 24) throw UpdateApplyError(kBadControl);
        const std::int64_t add = read_offset(control.data() + control_pos);
        const std::int64_t copy = read_offset(control.data() + control_pos + 8);
        const std::int64_t seek = read_offset(control.data() + control_pos + 16);
        control_pos += 24;
        if (add < 0 || copy < 0 || add > new_size - new_pos || copy > new_size - new_pos - add) {
            throw UpdateApplyError(kBadRange);
        }
        // The bsdiff format trusts the blocks to be long enough; the readers do not.
        for (std::int64_t done = 0; done < add;) {
            const std::size_t piece = std::size_t(std::min<std::int64_t>(add - done, kPiece));
            std::uint8_t* at = out.append(piece);
            diff.read(at, piece);
            add_old(at, std::int64_t(piece), old_file.data(), old_size, old_pos + done);
            done += std::int64_t(piece);
        }
        new_pos += add;
        old_pos += add;
        for (std::int64_t done = 0; done < copy;) {
            const std::size_t piece = std::size_t(std::min<std::int64_t>(copy - done, kPiece));
            extra.read(out.append(piece), piece);
            done += std::int64_t(piece);
        }
        new_pos += copy;
        // Saturate instead of overflowing; any far-away position simply reads as zeros.
        if (seek > 0 && old_pos > INT64_MAX / 2 - seek)
            old_pos = INT64_MAX / 2;
        else if (seek < 0 && old_pos < INT64_MIN / 2 - seek)
            old_pos = INT64_MIN / 2;
        else
            old_pos += seek;
    }
    diff.finish();
    extra.finish();
}

}  // namespace

Bytes apply_bsdiff(const Bytes& old_file, const Bytes& patch) {
    const std::int64_t new_size = check_header(patch);
    MemoryOutput out(std::size_t(std::min<std::int64_t>(
        new_size,
        2 * std::int64_t(old_file.size()) + 16 * std::int64_t(patch.size()) + (1 << 20))));
    apply(old_file, patch, out);
    return std::move(out.bytes);
}

namespace {

Bytes read_all(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw UpdateApplyError("无法读取文件：" + path);
    Bytes data;
    std::error_code ec;
    const auto expected = std::filesystem::file_size(path, ec);
    std::size_t have = 0;
    data.resize(ec ? std::size_t(1 << 16) : std::size_t(expected) + 1);
    for (;;) {
        have += std::fread(data.data() + have, 1, data.size() - have, f);
        if (have < data.size()) break;  // end of file or an error
        data.resize(data.size() * 2);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw UpdateApplyError("无法读取文件：" + path);
    data.resize(have);
    return data;
}

}  // namespace

void apply_bsdiff_file(const std::string& old_path, const std::string& patch_path,
                       const std::string& new_path) {
    const Bytes old_file = read_all(old_path);
    const Bytes patch = read_all(patch_path);
    const std::filesystem::path target(new_path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::FILE* f = std::fopen(new_path.c_str(), "wb");
    if (!f) throw UpdateApplyError("无法写入文件：" + new_path);
    // A patch that fails leaves no half-written file behind.
    try {
        FileOutput out(f);
        apply(old_file, patch, out);
        out.flush();
        if (out.failed()) throw UpdateApplyError("无法写入文件：" + new_path);
    } catch (...) {
        std::fclose(f);
        std::remove(new_path.c_str());
        throw;
    }
    if (std::fclose(f) != 0) {
        std::remove(new_path.c_str());
        throw UpdateApplyError("无法写入文件：" + new_path);
    }
}

}  // namespace chenglan::updater
