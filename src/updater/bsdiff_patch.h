#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/update_apply_error.h"

namespace chenglan::updater {

using Bytes = std::vector<std::uint8_t>;

// Applies a BSDIFF40 patch (as written by the bsdiff tool) to `old_file`, all in memory. Never
// reads outside the old file or any block of the patch, whatever the patch claims: a lying patch
// fails with UpdateApplyError and the operator's message.
Bytes apply_bsdiff(const Bytes& old_file, const Bytes& patch);

// The same, file to file. The new file (and its folder) is written piece by piece, so only the
// old file and the patch are held in memory; a patch that fails leaves no new file behind.
void apply_bsdiff_file(const std::string& old_path, const std::string& patch_path,
                       const std::string& new_path);

}  // namespace chenglan::updater
