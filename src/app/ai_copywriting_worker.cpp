/*
 * Runs one copywriting generation on its own thread, distributed when model configurations were
 * given and on the single model otherwise. Both ways share one callback, which report() turns into
 * a percentage with text, and the item list or an error message goes out last.
 */
#include "app/ai_copywriting_worker.h"

#include <algorithm>

#include "copywriting/ai_copywriting_distributed.h"

namespace chenglan {

AiCopywritingWorker::AiCopywritingWorker(AiWorkerParameters parameters, QObject* parent,
                                         QList<AiModelConfig> model_configs)
    : QThread(parent),
      parameters_(std::move(parameters)),
      model_configs_(std::move(model_configs)) {
    qRegisterMetaType<chenglan::CopywritingItem>();
    qRegisterMetaType<QList<chenglan::CopywritingItem>>();
}

void AiCopywritingWorker::report(int completed, int total) {
    // A total of zero or less becomes 1, which avoids a division by zero and keeps the clamp's
    // bounds in order.
    total = std::max(1, total);
    completed = std::clamp(completed, 0, total);
    // The product is formed in 64 bits so large counts don't overflow. 1 of 3 gives 33; 0 of 3
    // gives 0, which is raised to 2, the value run() starts with.
    const int percent = std::clamp(int(qint64(completed) * 100 / total), 2, 100);
    Q_EMIT progress(percent, QStringLiteral("已完成 %1/%2 条").arg(completed).arg(total));
}

void AiCopywritingWorker::run() {
    Q_EMIT progress(2, QStringLiteral("正在准备生成任务"));
    const AiProgressCallback callback = [this](int completed, int total) {
        report(completed, total);
    };
    try {
        QList<CopywritingItem> items;
        if (!model_configs_.isEmpty()) {
            items = generate_ai_copywriting_distributed(model_configs_, parameters_.generation,
                                                        callback);
        } else {
            items = generate_ai_copywriting(parameters_.model, parameters_.generation, callback);
        }
        Q_EMIT succeeded(items);
    } catch (const Error& e) {
        Q_EMIT failed(e.message());
    } catch (const std::exception& e) {
        Q_EMIT failed(QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT failed(QStringLiteral("AI 文案生成失败。"));
    }
}

}  // namespace chenglan
