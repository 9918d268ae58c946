#pragma once

#include <QList>

#include "copywriting/ai_copywriting.h"

namespace chenglan {

// Splits the items over the usable providers (index modulo provider count), runs the shards in
// parallel, and hands a failed shard to a provider that succeeded. The result is complete and in
// material order, or the call throws.
QList<CopywritingItem> generate_ai_copywriting_distributed(const QList<AiModelConfig>& configs,
                                                           const AiGenerationParams& params,
                                                           const AiProgressCallback& progress = {});

}  // namespace chenglan
