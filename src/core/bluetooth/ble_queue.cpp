#include "core/bluetooth/ble_queue.h"

#include "base/json_record.h"
#include "base/shutdown_hook.h"
#include "base/timer_set.h"
#include "core/bluetooth/ble_manager.h"

namespace zephrin::bluetooth {

struct BleQueue::Shared {
    Shared(Runtime& runtime_, BleManager& manager_)
        : runtime(runtime_)
        , manager(manager_)
        , replies(runtime_.make_sequence())
        , timers(manager_.clock())
    {
    }

    Runtime& runtime;
    BleManager& manager;
    Sequence replies;
    // The waits between steps; a command waiting here when the queue goes is dropped.
    TimerSet timers;
};

namespace {

    using Step = BleQueue::Step;

    // Runs one step on the blocking pool, then answers or waits for the next. The guard
    // goes with the answer, so the next command starts after it.
    void run_step(std::shared_ptr<BleQueue::Shared> shared, std::shared_ptr<shell::Responder> responder,
        BleQueue::StepWork work, AsyncLock::Guard guard)
    {
        auto& runtime = shared->runtime;
        auto replies = shared->replies;
        runtime.run_blocking(
            [shared, work = std::move(work)]() -> Step {
                // A step that throws answers with the text, as a command body does.
                try {
                    return work(shared->manager);
                } catch (std::exception const& exception) {
                    return Step { shell::CommandResult(make_error(exception.what())), {}, {} };
                }
            },
            replies,
            [weak = std::weak_ptr(shared), responder, guard = std::move(guard)](Step step) mutable {
                if (step.answer)
                    return shell::settle(std::move(*responder), std::move(*step.answer));
                auto shared = weak.lock();
                if (!shared)
                    return;
                // The timer's task holds the queue weakly: the queue owns the timer.
                shared->timers.after(
                    step.wait, [weak, responder, next = std::move(step.next), guard = std::move(guard)]() mutable {
                        if (auto shared = weak.lock())
                            run_step(std::move(shared), std::move(responder), std::move(next), std::move(guard));
                    });
            });
    }

    Step answer(shell::CommandResult result) { return Step { std::move(result), {}, {} }; }

    BleQueue::StepWork scan_phase(std::shared_ptr<BleManager::ScanRun> run)
    {
        return [run](BleManager& manager) -> Step {
            auto wait = manager.begin_scan_phase(*run);
            if (!wait)
                return answer(std::unexpected(std::move(wait.error())));
            return Step { std::nullopt, *wait, [run](BleManager& manager) -> Step {
                             auto results = manager.end_scan_phase(*run);
                             if (!results)
                                 return answer(std::unexpected(std::move(results.error())));
                             if (*results)
                                 return answer(json::to_ordered_value(**results));
                             return scan_phase(run)(manager);
                         } };
        };
    }

} // namespace

BleQueue::BleQueue(Runtime& runtime, BleManager& manager)
    : m_shared(std::make_shared<Shared>(runtime, manager))
    , m_lock(runtime.make_sequence())
    , m_stop_hook(on_shutdown(runtime, [&manager] { manager.wake_waits(); }))
{
}

BleQueue::~BleQueue() = default;

void BleQueue::run(shell::Responder responder, Work work)
{
    run_in_steps(
        std::move(responder), [work = std::move(work)](BleManager& manager) -> Step { return answer(work(manager)); });
}

void BleQueue::run_in_steps(shell::Responder responder, StepWork work)
{
    m_lock.acquire([shared = m_shared, responder = std::make_shared<shell::Responder>(std::move(responder)),
                       work = std::move(work)](AsyncLock::Guard guard) mutable {
        run_step(std::move(shared), std::move(responder), std::move(work), std::move(guard));
    });
}

BleQueue::StepWork scan_in_steps(uint64_t duration_ms)
{
    auto run = std::make_shared<BleManager::ScanRun>();
    run->duration_ms = duration_ms;
    return scan_phase(std::move(run));
}

} // namespace zephrin::bluetooth
