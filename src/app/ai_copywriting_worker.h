#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>

#include "copywriting/ai_copywriting.h"

Q_DECLARE_METATYPE(chenglan::CopywritingItem)

namespace chenglan {

// The generation inputs; `model` is used only when the worker gets no model configurations.
struct AiWorkerParameters {
    AiGenerationParams generation;
    AiModelConfig model;
};

// Runs one AI generation off the window thread. Exactly one of succeeded/failed is emitted;
// progress starts at 2 and follows every callback of the generation, also when a redone shard
// sets it back (how to show that is the window's choice).
class AiCopywritingWorker : public QThread {
    Q_OBJECT
  public:
    // With model configurations the work is distributed over them; else it runs on `model`.
    explicit AiCopywritingWorker(AiWorkerParameters parameters, QObject* parent = nullptr,
                                 QList<AiModelConfig> model_configs = {});

  Q_SIGNALS:
    void progress(int percent, const QString& text);
    void succeeded(const QList<chenglan::CopywritingItem>& items);
    void failed(const QString& message);

  public:
    // One callback of the generation (completed of total) as a `progress` signal.
    void report(int completed, int total);

  protected:
    void run() override;

  private:
    AiWorkerParameters parameters_;
    QList<AiModelConfig> model_configs_;
};

}  // namespace chenglan
