#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The updater links nothing of the main program, so it carries its own small error type.
namespace chenglan::updater {

class UpdateApplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

// Applies a BSDIFF40 patch (as written by the bsdiff tool) to `old_file`, all in memory. Never
// reads outside the old file or any block of the patch, whatever the patch claims: a lying patch
// fails with UpdateApplyError and the operator's message.
Bytes apply_bsdiff(const Bytes& old_file, const Bytes& patch);

// The same, file to file; the new file's folder is created.
void apply_bsdiff_file(const std::string& old_path, const std::string& patch_path,
                       const std::string& new_path);

}  // namespace chenglan::updater
