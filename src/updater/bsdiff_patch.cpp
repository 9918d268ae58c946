#include "updater/bsdiff_patch.h"

#include <bzlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

Bytes bunzip(const std::uint8_t* data, std::size_t size) {
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw UpdateApplyError(kBadCompression);
    Bytes out;
    std::uint8_t chunk[1 << 16];
    stream.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
    stream.avail_in = unsigned(size);
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        stream.next_out = reinterpret_cast<char*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = BZ2_bzDecompress(&stream);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;  // cut short
        if (std::int64_t(out.size()) > kMaxSize) break;
    }
    BZ2_bzDecompressEnd(&stream);
    if (rc != BZ_STREAM_END) throw UpdateApplyError(kBadCompression);
    return out;
}

}  // namespace

Bytes apply_bsdiff(const Bytes& old_file, const Bytes& patch) {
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
    const std::uint8_t* blocks = patch.data() + 32;
    const Bytes control = bunzip(blocks, std::size_t(control_len));
    const Bytes diff = bunzip(blocks + control_len, std::size_t(diff_len));
    const Bytes extra = bunzip(blocks + control_len + diff_len, std::size_t(body - control_len - diff_len));

    Bytes out(std::size_t(new_size), 0);
    std::int64_t new_pos = 0, old_pos = 0;
    std::size_t control_pos = 0, diff_pos = 0, extra_pos = 0;
    const std::int64_t old_size = std::int64_t(old_file.size());
    while (new_pos < new_size) {
        if (control.size() - control_pos < 24) throw UpdateApplyError(kBadControl);
        const std::int64_t add = read_offset(control.data() + control_pos);
        const std::int64_t copy = read_offset(control.data() + control_pos + 8);
        const std::int64_t seek = read_offset(control.data() + control_pos + 16);
        control_pos += 24;
        if (add < 0 || copy < 0 || add > new_size - new_pos || copy > new_size - new_pos - add) {
            throw UpdateApplyError(kBadRange);
        }
        // The bsdiff format trusts these blocks to be long enough; we do not.
        if (std::uint64_t(add) > diff.size() - diff_pos ||
            std::uint64_t(copy) > extra.size() - extra_pos) {
            throw UpdateApplyError(kBadBlock);
        }
        for (std::int64_t i = 0; i < add; ++i) {
            const std::int64_t o = old_pos + i;
            const std::uint8_t old_byte = (o >= 0 && o < old_size) ? old_file[std::size_t(o)] : 0;
            out[std::size_t(new_pos + i)] = std::uint8_t(diff[diff_pos + std::size_t(i)] + old_byte);
        }
        new_pos += add;
        old_pos += add;
        diff_pos += std::size_t(add);
        std::memcpy(out.data() + new_pos, extra.data() + extra_pos, std::size_t(copy));
        new_pos += copy;
        extra_pos += std::size_t(copy);
        // Saturate instead of overflowing; any far-away position simply reads as zeros.
        if (seek > 0 && old_pos > INT64_MAX - seek) old_pos = INT64_MAX / 2;
        else if (seek < 0 && old_pos < INT64_MIN - seek) old_pos = INT64_MIN / 2;
        else old_pos += seek;
    }
    return out;
}

static Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UpdateApplyError("无法读取文件：" + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void apply_bsdiff_file(const std::string& old_path, const std::string& patch_path,
                       const std::string& new_path) {
    const Bytes result = apply_bsdiff(read_all(old_path), read_all(patch_path));
    const std::filesystem::path target(new_path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::ofstream out(new_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(result.data()), std::streamsize(result.size()));
    out.close();
    if (!out) throw UpdateApplyError("无法写入文件：" + new_path);
}

}  // namespace chenglan::updater
