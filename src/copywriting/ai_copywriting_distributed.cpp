/*
 * Spreads one caption job over several AI models and puts the answers back in the order of the
 * material. Item numbers are dealt round-robin into one shard per usable model, a small thread
 * pool runs the shards, and each answer is written to its original position. Shards that failed
 * are handed to models that succeeded, one at a time after the pool has ended. A single mutex
 * guards the progress counts, results and outcome lists while the threads run.
 */
#include "copywriting/ai_copywriting_distributed.h"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace chenglan {

namespace {

const int MAX_THREADS = 4;

// Rethrowing is the way to recover the type behind an exception_ptr; `error` must not be null.
QString message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

}  // namespace

QList<CopywritingItem> generate_ai_copywriting_distributed(const QList<AiModelConfig>& configs,
                                                           const AiGenerationParams& params,
                                                           const AiProgressCallback& progress) {
    QList<AiModelConfig> usable;
    for (const AiModelConfig& c : configs) {
        if (!c.api_key.trimmed().isEmpty() && !c.model.trimmed().isEmpty()) usable << c;
    }
    if (usable.isEmpty())
        throw Error(QStringLiteral("请至少勾选一个已经保存 API Key 的 AI 模型。"));

    QStringList files = params.video_names ? _ai_file_names(*params.video_names) : QStringList();
    const int count = std::clamp(files.isEmpty() ? params.count : int(files.size()), 1, 500);
    files = files.mid(0, count);

    const int shard_count = usable.size();
    // Seven items over three models give {0,3,6}, {1,4} and {2,5}. With more models than items,
    // some shards stay empty.
    std::vector<std::vector<int>> shards(shard_count);
    for (int i = 0; i < count; ++i) shards[i % shard_count].push_back(i);

    std::mutex mutex;
    std::vector<int> reported(shard_count, 0);
    std::vector<std::optional<CopywritingItem>> results(count);
    QList<AiModelConfig> succeeded;                 // in finishing order
    std::vector<std::pair<int, QString>> failures;  // (shard, error) in finishing order

    // Holding the lock while calling out keeps the reported totals in order.
    auto report = [&](int shard, int completed) {
        std::lock_guard<std::mutex> lock(mutex);
        // Overwritten, not added: `completed` is already the shard's running total.
        reported[shard] = completed;
        int total = 0;
        for (int n : reported) total += n;
        if (progress) progress(std::min(total, count), count);
    };

    auto run_shard = [&](int shard, const AiModelConfig& config) {
        const std::vector<int>& indices = shards[shard];
        AiGenerationParams p = params;
        p.count = int(indices.size());
        // Cleared so that a shard never sees the full list, whose size would override its count.
        p.video_names.reset();
        if (!files.isEmpty()) {
            QStringList names;
            for (int i : indices) names << files[i];
            p.video_names = names;
        }
        return generate_ai_copywriting(
            config, p, [&, shard](int completed, int) { report(shard, completed); });
    };

    // Position k of the answer goes to the shard's k-th original index. During the pool phase the
    // caller must hold the mutex.
    auto place = [&](int shard, const QList<CopywritingItem>& items) {
        const std::vector<int>& indices = shards[shard];
        for (int k = 0; k < int(indices.size()) && k < items.size(); ++k) {
            results[indices[k]] = items[k];
        }
    };

    std::vector<int> pending;
    for (int s = 0; s < shard_count; ++s) {
        // An empty shard must not run: its count of 0 would be raised to 1 and request an unneeded
        // caption.
        if (!shards[s].empty()) pending.push_back(s);
    }
    std::atomic<int> next{0};
    // Taken before the pool starts; inside `work` it would name the pool thread instead.
    const QThread* caller = QThread::currentThread();
    auto work = [&] {
        // The pool works for the calling thread: its stop ends the pool's requests too.
        const StopFollower follows(caller);
        for (int at = next++; at < int(pending.size()); at = next++) {
            const int shard = pending[at];
            try {
                const QList<CopywritingItem> items = run_shard(shard, usable[shard]);
                // Locked only after the request, since progress reports take the same mutex during
                // it and would deadlock.
                std::lock_guard<std::mutex> lock(mutex);
                succeeded << usable[shard];
                place(shard, items);
            } catch (...) {
                // An exception leaving a thread function would terminate the program, so it is
                // kept as text for the hand-over.
                const QString message = message_of(std::current_exception());
                std::lock_guard<std::mutex> lock(mutex);
                reported[shard] = 0;
                failures.emplace_back(shard, message);
            }
        }
    };
    std::vector<std::thread> pool;
    const int threads = std::min(MAX_THREADS, int(pending.size()));
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    // After the joins the lists are read without the lock.
    for (std::thread& t : pool) t.join();

    if (succeeded.isEmpty()) {
        QStringList reasons;
        for (const auto& f : failures) reasons << f.second;
        throw Error(QStringLiteral("所选 AI 模型均生成失败：") +
                    reasons.join(QStringLiteral("；")));
    }

    for (int k = 0; k < int(failures.size()); ++k) {
        const auto& [shard, first_error] = failures[k];
        // Helpers take turns: three failures with two successes use helpers 0, 1 and 0. A failed
        // hand-over ends the whole job.
        const AiModelConfig& helper = succeeded[k % succeeded.size()];
        try {
            place(shard, run_shard(shard, helper));
        } catch (...) {
            throw Error(QStringLiteral("模型生成失败且自动转交仍失败：") + first_error +
                        QStringLiteral("；转交结果：") + message_of(std::current_exception()));
        }
    }

    QList<CopywritingItem> out;
    for (const auto& item : results) {
        if (!item)
            throw Error(QStringLiteral("AI 生成结果不完整，已停止写入，避免文案与视频错位。"));
        out << *item;
    }
    if (progress) {
        std::lock_guard<std::mutex> lock(mutex);
        progress(count, count);
    }
    return out;
}

}  // namespace chenglan
