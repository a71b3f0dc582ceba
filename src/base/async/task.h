#pragma once

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/error.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

// Work that waits, written once as coroutines. A step is a Task that `co_await`s the
// steps it calls and the completion-style operations of the runtime (completion_of):
// each operation calls its completion once, later, as a task of the sequence the step
// runs on (or at once, before it returns), so a waiting step holds no thread. No wait
// has a twin that blocks its caller: tests run a task to its end on a runtime they
// turn themselves, with a manual clock (run_to_end).
//
// A started task owns its frame and the frames of the steps it awaits. They go when the
// task ends, when the completion it waits for is dropped uncalled (the runtime drops the
// completions still queued when it shuts down), or when a deadline overtakes it
// (with_deadline); none of its code runs after that.
//
// A wait raced with a StopSource also ends when the program stops, at once and on the
// stopping thread, so that a task still running goes on to its end, and answers, while
// the runtime no longer runs what is posted to it.
namespace zephrin {

template<typename T> class Task;

namespace detail {
    template<typename T, typename Begin> struct StoppableCompletionAwaiter;
}

// The program's stop, as the waits raced with it see it. stop() ends each of those
// waiting at that moment, resuming its step at once on the stopping thread; from then
// on such a wait ends as soon as it has begun its operation, unless the operation
// completed at once. Any thread; it outlives the waits raced with it.
class StopSource {
public:
    StopSource() = default;
    StopSource(StopSource const&) = delete;
    StopSource& operator=(StopSource const&) = delete;

    void stop()
    {
        std::map<uint64_t, std::function<void()>> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            waiting.swap(m_waiting);
        }
        // Without the lock: a resumed step leaves its wait and may begin others.
        for (auto& [id, end] : waiting)
            end();
    }
    bool stopped() const { return m_stopped.load(); }

private:
    template<typename, typename> friend struct detail::StoppableCompletionAwaiter;

    // `end` runs once, on the stopping thread, unless removed first; nothing when the
    // stop has come already.
    std::optional<uint64_t> add(std::function<void()> end)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return std::nullopt;
        auto id = m_next++;
        m_waiting.emplace(id, std::move(end));
        return id;
    }
    void remove(uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        m_waiting.erase(id);
    }

    std::mutex m_mutex;
    std::atomic<bool> m_stopped { false };
    uint64_t m_next = 0;
    std::map<uint64_t, std::function<void()>> m_waiting;
};

namespace detail {

    // The frame of a started task, as whatever may resume it sees it: it ends once.
    class StartedFrame {
    public:
        explicit StartedFrame(std::coroutine_handle<> handle)
            : m_handle(handle)
        {
        }

        bool ended() const { return m_ended.load(); }
        // Destroys the frame, and with it those of the steps it awaits, unless it has
        // ended already. Whoever calls it holds the StartedFrame: the frame holds it too.
        void end()
        {
            if (!m_ended.exchange(true))
                m_handle.destroy();
        }

    private:
        std::coroutine_handle<> m_handle;
        std::atomic<bool> m_ended { false };
    };

    struct PromiseBase {
        // The step that awaits this one; none for a started task.
        std::coroutine_handle<> continuation;
        // The started task this step runs in, and the sequence it was started on, where
        // its waits end.
        std::shared_ptr<StartedFrame> started;
        std::optional<Sequence> sequence;
    };

    // `co_await`ed, the sequence of the step, without suspending it.
    struct SequenceOfStep {
        std::optional<Sequence> sequence;
        bool await_ready() const noexcept { return false; }
        template<typename Promise> bool await_suspend(std::coroutine_handle<Promise> handle) noexcept
        {
            sequence = handle.promise().sequence;
            return false;
        }
        std::optional<Sequence> await_resume() { return std::move(sequence); }
    };

    template<typename T> struct IsErrorOrValue : std::false_type {
    };
    template<typename T> struct IsErrorOrValue<ErrorOr<T>> : std::true_type {
    };

    struct TaskAccess;

    // What a step gives, as its promise holds it and as `done` hears it: a step of
    // Task<void> gives nothing.
    template<typename T> struct StepResult {
        using Stored = T;
        using Done = std::function<void(T)>;
        std::optional<T> result;
        void return_value(T value) { result.emplace(std::move(value)); }
    };
    template<> struct StepResult<void> {
        using Stored = std::monostate;
        using Done = std::function<void()>;
        std::optional<std::monostate> result;
        void return_void() { result.emplace(); }
    };

} // namespace detail

// What ended a task's body, as an error: the exception's text, or "unknown exception".
inline Error thrown_error(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& exception) {
        return Error::from(exception.what());
    } catch (...) {
        return Error::from("unknown exception");
    }
}

// One step, `co_await`ed for its value. Lazy: it starts when awaited or handed to
// start(). An exception that ends a step's body goes on to the step awaiting it, and
// from the outermost to `failed` (to `done` as an Error, for an ErrorOr task).
template<typename T> class [[nodiscard]] Task {
public:
    using Done = typename detail::StepResult<T>::Done;

    struct promise_type : detail::PromiseBase, detail::StepResult<T> {
        std::exception_ptr failure;
        Done on_done;
        std::function<void(std::exception_ptr)> on_failure;

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }

        // The step has its result (or its failure) and is suspended, at its end or where
        // an awaiter ended it early: the awaiting step goes on, which lets the frame go
        // with the Task it awaited; a started task's frame goes here, before `done` runs.
        static std::coroutine_handle<> ended(std::coroutine_handle<promise_type> handle) noexcept
        {
            auto& promise = handle.promise();
            if (promise.continuation)
                return promise.continuation;
            auto done = std::move(promise.on_done);
            auto on_failure = std::move(promise.on_failure);
            auto failure = promise.failure;
            [[maybe_unused]] auto result = std::move(promise.result);
            auto started = std::move(promise.started);
            started->end();
            if (failure) {
                if (on_failure)
                    on_failure(failure);
            } else if (done) {
                if constexpr (std::is_void_v<T>)
                    done();
                else
                    done(std::move(*result));
            }
            return std::noop_coroutine();
        }

        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept
            {
                return ended(handle);
            }
            void await_resume() noexcept { }
        };
        FinalAwaiter final_suspend() noexcept { return {}; }

        void unhandled_exception() { failure = std::current_exception(); }
    };

    Task(Task&& other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {
    }
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task()
    {
        if (m_handle)
            m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }
    template<typename Promise> std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept
    {
        auto& promise = m_handle.promise();
        promise.continuation = awaiting;
        promise.started = awaiting.promise().started;
        promise.sequence = awaiting.promise().sequence;
        return m_handle;
    }
    T await_resume()
    {
        if (m_handle.promise().failure)
            std::rethrow_exception(m_handle.promise().failure);
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_handle.promise().result);
    }

    // Runs the task; `done` gets its value once it has ended (before start returns when
    // every wait completed at once), `failed` an exception that ended its body. Neither
    // runs when the task's frame goes without ending (see above).
    void start(Done done, std::function<void(std::exception_ptr)> failed) &&
    {
        (void)std::move(*this).launch(std::move(done), std::move(failed));
    }

    // The same for a task that gives an ErrorOr: an exception that ends its body reaches
    // `done` as an error with the exception's text.
    void start(Done done) && requires detail::IsErrorOrValue<T>::value
    {
        auto shared = std::make_shared<std::function<void(T)>>(std::move(done));
        std::move(*this).start([shared](T value) { (*shared)(std::move(value)); },
            [shared](std::exception_ptr failure) { (*shared)(std::unexpected(thrown_error(failure))); });
    }

private:
    friend struct detail::TaskAccess;

    explicit Task(std::coroutine_handle<promise_type> handle)
        : m_handle(handle)
    {
    }

    std::shared_ptr<detail::StartedFrame> launch(Done done, std::function<void(std::exception_ptr)> failed) &&
    {
        auto handle = std::exchange(m_handle, {});
        auto& promise = handle.promise();
        promise.on_done = std::move(done);
        promise.on_failure = std::move(failed);
        promise.started = std::make_shared<detail::StartedFrame>(handle);
        promise.sequence = Sequence::current();
        auto started = promise.started;
        handle.resume();
        return started;
    }

    std::coroutine_handle<promise_type> m_handle;
};

namespace detail {

    struct TaskAccess {
        template<typename T>
        static std::shared_ptr<StartedFrame> launch(
            Task<T> task, typename Task<T>::Done done, std::function<void(std::exception_ptr)> failed)
        {
            return std::move(task).launch(std::move(done), std::move(failed));
        }
    };

    // CO_TRY's awaiter. It refers to the ErrorOr, which lives until the end of the
    // expression that awaits it (or is a variable of the step), and moves from it. With
    // an error it ends the step at once: the error becomes the step's result and the step
    // ends as it does at its end (promise_type::ended), its frame going with it.
    template<typename Result> struct Tried {
        Result& result;

        bool await_ready() const noexcept { return result.has_value(); }
        template<typename Promise> std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept
        {
            auto& promise = handle.promise();
            promise.result.emplace(std::unexpected(std::move(result).error()));
            return Promise::ended(handle);
        }
        typename Result::value_type await_resume() { return std::move(result).value(); }
    };

    template<typename Result> Tried<std::remove_reference_t<Result>> tried(Result&& result)
    {
        static_assert(IsErrorOrValue<std::remove_cvref_t<Result>>::value, "CO_TRY takes an ErrorOr");
        return { result };
    }

    // One completion's wait, shared by the awaiter in the frame and the completion.
    template<typename T> struct CompletionSlot {
        // Whichever of the begin's return and the completion (called or dropped) comes
        // second acts on it.
        enum class State : unsigned char {
            Starting,
            Suspended,
            Called,
            Dropped,
        };
        std::optional<T> value;
        std::coroutine_handle<> waiting;
        std::shared_ptr<StartedFrame> started;
        std::optional<Sequence> sequence;
        // The stop the wait is raced with, if any, and the thread that runs its begin.
        StopSource const* stop = nullptr;
        std::thread::id begun_on;
        std::atomic<State> state { State::Starting };
    };

    // The completion a begin is handed. Its copies share it; the first call counts, and
    // when the last copy goes uncalled the waiting task's frame goes with it. Called off
    // the task's sequence, it goes on there first (but see call()).
    template<typename T> class Wake {
    public:
        explicit Wake(std::shared_ptr<CompletionSlot<T>> slot)
            : m_slot(std::move(slot))
        {
        }
        Wake(Wake const&) = delete;
        Wake& operator=(Wake const&) = delete;
        ~Wake()
        {
            using State = typename CompletionSlot<T>::State;
            if (!m_called.load() && m_slot->state.exchange(State::Dropped) == State::Suspended)
                m_slot->started->end();
        }

        static void call(std::shared_ptr<Wake> const& wake, T value)
        {
            using State = typename CompletionSlot<T>::State;
            auto const& slot = *wake->m_slot;
            // Once the stop has come, an operation that completes within its begin gives its
            // value in place: the step goes on where the begin was called.
            bool in_begin = slot.stop && slot.stop->stopped() && slot.state.load() == State::Starting
                && slot.begun_on == std::this_thread::get_id();
            if (slot.sequence && !slot.sequence->is_current() && !in_begin) {
                auto const& sequence = slot.sequence;
                // Dropped there unrun (a runtime that stopped), it is a dropped completion.
                auto boxed = std::make_shared<T>(std::move(value));
                return sequence->post([wake, boxed] { call(wake, std::move(*boxed)); });
            }
            wake->resume(std::move(value));
        }

        // Goes on with `value` on the calling thread, wherever the task runs.
        void resume(T value)
        {
            using State = typename CompletionSlot<T>::State;
            // A frame that ended meanwhile (its deadline passed) ignores the completion.
            if (m_called.exchange(true) || m_slot->started->ended())
                return;
            m_slot->value.emplace(std::move(value));
            if (m_slot->state.exchange(State::Called) == State::Suspended)
                m_slot->waiting.resume();
        }

    private:
        std::shared_ptr<CompletionSlot<T>> m_slot;
        std::atomic<bool> m_called { false };
    };

    template<typename T, typename Begin> struct CompletionAwaiter {
        using Slot = CompletionSlot<T>;
        Begin begin;
        std::shared_ptr<Slot> slot = std::make_shared<Slot>();

        bool await_ready() const noexcept { return false; }
        template<typename Promise> bool await_suspend(std::coroutine_handle<Promise> handle)
        {
            slot->waiting = handle;
            slot->started = handle.promise().started;
            slot->sequence = handle.promise().sequence;
            auto wake = std::make_shared<Wake<T>>(slot);
            begin(std::function<void(T)>([wake = std::move(wake)](T value) { Wake<T>::call(wake, std::move(value)); }));
            switch (slot->state.exchange(Slot::State::Suspended)) {
            case Slot::State::Called:
                return false;
            case Slot::State::Dropped: {
                // The frame, this awaiter with it, goes here: nothing of it is touched after.
                auto started = slot->started;
                started->end();
                return true;
            }
            default:
                return true;
            }
        }
        T await_resume() { return std::move(*slot->value); }
    };

    // A completion's wait raced with a stop: the stop ends it with nothing.
    template<typename T, typename Begin> struct StoppableCompletionAwaiter {
        using Slot = CompletionSlot<std::optional<T>>;
        using Waker = Wake<std::optional<T>>;

        StoppableCompletionAwaiter(Begin begin_, StopSource& stop_)
            : begin(std::move(begin_))
            , stop(stop_)
        {
        }
        StoppableCompletionAwaiter(StoppableCompletionAwaiter const&) = delete;
        StoppableCompletionAwaiter& operator=(StoppableCompletionAwaiter const&) = delete;
        // Also when the frame goes while it waits.
        ~StoppableCompletionAwaiter() { leave(); }

        bool await_ready() const noexcept { return false; }
        template<typename Promise> bool await_suspend(std::coroutine_handle<Promise> handle)
        {
            slot->waiting = handle;
            slot->started = handle.promise().started;
            slot->sequence = handle.promise().sequence;
            slot->stop = &stop;
            slot->begun_on = std::this_thread::get_id();
            auto wake = std::make_shared<Waker>(slot);
            std::weak_ptr<Waker> weak = wake;
            begin(std::function<void(T)>(
                [wake = std::move(wake)](T value) { Waker::call(wake, std::optional<T>(std::move(value))); }));
            // After the begin, so that an operation that completed at once gives its value
            // even once the stop has come. The stop holds the completion weakly: dropped
            // by all else, it is a dropped completion.
            auto end = [weak] {
                if (auto wake = weak.lock())
                    wake->resume(std::nullopt);
            };
            registration = stop.add(end);
            if (!registration)
                end();
            switch (slot->state.exchange(Slot::State::Suspended)) {
            case Slot::State::Called:
                leave();
                return false;
            case Slot::State::Dropped: {
                leave();
                // The frame, this awaiter with it, goes here: nothing of it is touched after.
                auto started = slot->started;
                started->end();
                return true;
            }
            default:
                return true;
            }
        }
        std::optional<T> await_resume()
        {
            leave();
            return std::move(*slot->value);
        }

        void leave()
        {
            if (auto id = std::exchange(registration, std::nullopt))
                stop.remove(*id);
        }

        Begin begin;
        StopSource& stop;
        std::shared_ptr<Slot> slot = std::make_shared<Slot>();
        std::optional<uint64_t> registration;
    };

} // namespace detail

// A fair coin, as first_of tosses it when neither side is preferred.
inline bool fair_coin()
{
    thread_local std::minstd_rand generator { std::random_device {}() };
    return (generator() & 1) != 0;
}

// Awaits one completion-style operation: `begin(done)` starts it and `done(value)` ends
// the wait, once, on the calling thread at once or later as a task of the sequence the
// step runs on. A `done` dropped uncalled ends the started task (see above).
// g++ 12 gets three forms wrong within the expression of a co_await (a call's results are
// safe): it destroys a lambda or a braced temporary made there twice, and it runs both
// sides of a conditional (?:), though it keeps the value of the right one. The lambda
// given here captures by reference (the frame outlives the wait), or is made by a
// function that is no coroutine; a conditional with effects gets a statement of its own.
template<typename T, typename Begin> auto completion_of(Begin begin)
{
    return detail::CompletionAwaiter<T, Begin> { std::move(begin) };
}

// Awaits `work` on the runtime's blocking pool (files, stores, checks over a workspace):
// its result, on the step's sequence. The work is a variable of the step, moved from
// here: it runs on the pool owning what it captures, and may outlive the step. Only a
// variable is taken, so the lambda is never made in the awaiting expression (the
// compiler's fault, above, stays here); a wait for the pool has no other form.
template<typename Work>
requires(!std::is_const_v<Work>) auto on_blocking_pool(Runtime& runtime, Work& work)
{
    using Result = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<Result>, "the work gives a result");
    return completion_of<Result>([&runtime, work = std::move(work)](std::function<void(Result)> done) mutable {
        // Begun where the step runs; a step outside every sequence goes on where the
        // work's result arrives.
        auto current = Sequence::current();
        runtime.run_blocking(std::move(work), current ? *current : runtime.make_sequence(), std::move(done));
    });
}

// The same raced with `stop`: the operation's value, or nothing when the stop came first
// (see StopSource); the operation's completion is then ignored when it comes.
template<typename T, typename Begin> auto completion_of(Begin begin, StopSource& stop)
{
    return detail::StoppableCompletionAwaiter<T, Begin>(std::move(begin), stop);
}

// `co_await`ed in a task: the sequence it was started on, where its waits end; none for a
// task started outside every sequence's tasks.
inline detail::SequenceOfStep this_sequence() { return {}; }

namespace detail {

    // Awaits `task` or the other side of a race, whichever comes first: the task's value,
    // or nothing when the other side came first. `arm(end)` starts that side once the
    // task has not ended at once, and gives what holds it (a timer, a stop's callback).
    // Whichever lost goes with the race: what `arm` gave goes first, then the task is
    // ended where it waits. It is the frame's own, so the race goes with this frame too.
    template<typename T, typename Arm> Task<std::optional<T>> raced(Task<T> task, Arm& arm)
    {
        struct Ended {
            std::optional<T> value;
            std::exception_ptr failure;
        };
        struct Race {
            std::shared_ptr<void> other;
            std::shared_ptr<StartedFrame> raced;
            ~Race()
            {
                other.reset();
                if (raced)
                    raced->end();
            }
        };
        Race race;
        auto ended = co_await completion_of<Ended>([&](std::function<void(Ended)> done) {
            race.raced = TaskAccess::launch<T>(
                std::move(task),
                [done](T value) {
                    done(Ended { std::move(value), {} });
                },
                [done](std::exception_ptr failure) {
                    done(Ended { std::nullopt, failure });
                });
            if (!race.raced->ended())
                race.other = arm(std::function<void()>([done] { done(Ended {}); }));
        });
        if (ended.failure)
            std::rethrow_exception(ended.failure);
        co_return std::move(ended.value);
    }

} // namespace detail

// Awaits `task` or the passing of `limit` on the clock, whichever comes first: the task's
// value, or nothing when the limit passed first. The task is then ended where it waits:
// none of its code runs after, and the completion it waited for is ignored when it comes.
// The deadline resumes the awaiting step on the sequence it awaits from.
template<typename T> Task<std::optional<T>> with_deadline(Clock& clock, Clock::Duration limit, Task<T> task)
{
    auto sequence = co_await this_sequence();
    auto arm = [&clock, limit, sequence](std::function<void()> end) -> std::shared_ptr<void> {
        return clock.start_timer(limit, std::move(end), sequence);
    };
    co_return co_await detail::raced(std::move(task), arm);
}

// Awaits `task` or the stop of `stop`, whichever comes first: the task's value, or
// nothing when the stop came first (at once when it had come already). The task is then
// ended where it waits, as with_deadline ends one; a stop resumes the awaiting step on the
// sequence it awaits from.
template<typename T> Task<std::optional<T>> until_stopped(Task<T> task, std::stop_token stop)
{
    if (stop.stop_requested())
        co_return std::nullopt;
    auto arm = [stop](std::function<void()> end) -> std::shared_ptr<void> {
        return std::make_shared<std::stop_callback<std::function<void()>>>(stop, std::move(end));
    };
    co_return co_await detail::raced(std::move(task), arm);
}

// Awaits `task` run as a task of `sequence`, where its waits end and its state lives: its
// value, on the awaiting step's sequence. It runs as a started task of its own, so it goes
// on to its end even when the awaiting step's frame goes meanwhile; a sequence that drops
// it unrun ends the awaiting step as a dropped completion does.
template<typename T> Task<T> run_on(Sequence sequence, Task<T> task)
{
    using Stored = typename detail::StepResult<T>::Stored;
    struct Ended {
        std::optional<Stored> value;
        std::exception_ptr failure;
    };
    auto boxed = std::make_shared<Task<T>>(std::move(task));
    auto ended = co_await completion_of<Ended>([&](std::function<void(Ended)> done) {
        sequence.post([boxed, done] {
            auto failed = [done](std::exception_ptr failure) { done(Ended { std::nullopt, failure }); };
            if constexpr (std::is_void_v<T>)
                (void)detail::TaskAccess::launch<T>(
                    std::move(*boxed),
                    [done] {
                        done(Ended { Stored {}, {} });
                    },
                    failed);
            else
                (void)detail::TaskAccess::launch<T>(
                    std::move(*boxed),
                    [done](T value) {
                        done(Ended { std::move(value), {} });
                    },
                    failed);
        });
    });
    if (ended.failure)
        std::rethrow_exception(ended.failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*ended.value);
}

// Awaits one completion-style operation (as completion_of) or the passing of `limit` on
// the clock, whichever comes first, and the stop when one is given: the operation's
// value, or nothing when the limit passed or the stop came first (the operation's
// completion is then ignored when it comes). Neither the timer nor the completion holds
// a thread, and no second task is started, so nothing of the wait runs beside the step.
template<typename T, typename Begin>
Task<std::optional<T>> with_deadline(Clock& clock, Clock::Duration limit, Begin begin, StopSource* stop = nullptr)
{
    std::unique_ptr<Timer> timer;
    auto race = [&](std::function<void(std::optional<T>)> done) {
        begin([done](T value) { done(std::move(value)); });
        timer = clock.start_timer(limit, [done] { done(std::nullopt); });
    };
    if (!stop)
        co_return co_await completion_of<std::optional<T>>(race);
    auto ended = co_await completion_of<std::optional<T>>(race, *stop);
    co_return ended ? std::move(*ended) : std::nullopt;
}

// Awaits the passing of `duration` on the clock: true, or false when `stop` came first.
inline Task<bool> delay(Clock& clock, Clock::Duration duration, StopSource* stop = nullptr)
{
    std::unique_ptr<Timer> timer;
    auto passing = [&](std::function<void(bool)> done) { timer = clock.start_timer(duration, [done] { done(true); }); };
    if (!stop)
        co_return co_await completion_of<bool>(passing);
    co_return (co_await completion_of<bool>(passing, *stop)).has_value();
}

// Awaits whichever of two completion-style operations completes first, and gives its
// value (alternative 0 for `first`, 1 for `second`). Neither is preferred: when both have
// completed by the time the awaiting step goes on, `pick_first()` chooses (a fair coin
// when it is empty). The one that lost is not stopped, and its completion is then
// ignored; an operation that needs stopping is stopped by the caller once this returns.
// With a stop: nothing when the stop came before either completed.
template<typename A, typename B, typename BeginA, typename BeginB>
Task<std::optional<std::variant<A, B>>> first_of(
    BeginA first, BeginB second, std::function<bool()> pick_first = {}, StopSource* stop = nullptr)
{
    // Each side is noted as it completes, on whatever thread, so that a side that comes
    // while the step's resumption is on its way still counts as ready.
    struct Arrivals {
        std::mutex mutex;
        std::optional<A> first;
        std::optional<B> second;
    };
    auto arrivals = std::make_shared<Arrivals>();
    auto race = [&](std::function<void(bool)> done) {
        first([arrivals, done](A value) {
            {
                std::lock_guard lock(arrivals->mutex);
                arrivals->first.emplace(std::move(value));
            }
            done(true);
        });
        second([arrivals, done](B value) {
            {
                std::lock_guard lock(arrivals->mutex);
                arrivals->second.emplace(std::move(value));
            }
            done(true);
        });
    };
    if (stop)
        (void)co_await completion_of<bool>(race, *stop);
    else
        (void)co_await completion_of<bool>(race);
    std::lock_guard lock(arrivals->mutex);
    bool take_first = arrivals->first.has_value();
    if (take_first && arrivals->second)
        take_first = pick_first ? pick_first() : fair_coin();
    if (take_first)
        co_return std::variant<A, B>(std::in_place_index<0>, std::move(*arrivals->first));
    if (arrivals->second)
        co_return std::variant<A, B>(std::in_place_index<1>, std::move(*arrivals->second));
    co_return std::nullopt;
}

// Tests: runs `task` on a new sequence of `runtime`, which the caller turns
// (RuntimeOptions::driver), until the task has ended; whenever nothing is ready or in
// flight, `clock` moves on to its next timer. Gives the task's value; an exception that
// ended it goes on to the caller (as an Error for an ErrorOr task). A task that can
// never end, with nothing in flight and no timer left to move to, is a fault.
template<typename T> T run_to_end(Runtime& runtime, ManualClock& clock, Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool ended = false;
    runtime.make_sequence().post([&] {
        std::move(task).start(
            [&](T value) {
                result.emplace(std::move(value));
                ended = true;
            },
            [&](std::exception_ptr thrown) {
                failure = thrown;
                ended = true;
            });
    });
    while (!ended) {
        if (runtime.turn())
            continue;
        auto next = clock.next_due();
        VERIFY(next.has_value());
        clock.advance(*next - clock.now());
    }
    if (failure) {
        if constexpr (detail::IsErrorOrValue<T>::value)
            return std::unexpected(thrown_error(failure));
        else
            std::rethrow_exception(failure);
    }
    return std::move(*result);
}

} // namespace zephrin

// In a task that gives an ErrorOr, the value of an ErrorOr, or the end of the task with
// its error, as TRY is in a function:
//     auto body = CO_TRY(co_await read_body(request));
//     CO_TRY(co_await write_all(socket, body));   // an ErrorOr<void>
// One `co_await` of an awaiter (detail::Tried) that is ready when the value is there and
// otherwise ends the task where it stands, so no statement-expression is needed. The
// awaiter is made by a function call (see completion_of for the forms g++ 12 gets wrong).
#define CO_TRY(expression) (co_await ::zephrin::detail::tried(expression))
