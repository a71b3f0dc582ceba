/*
 * Runs one child process for a tool and turns its end into a ProcessRunResult. run_child_process
 * builds the options, hands them to process::run_to_exit and awaits it; meanwhile the pieces of
 * each output stream pass through a CappedStreamText, which decodes them and bounds the text.
 * After the run, result_of takes the finished texts and maps the way the run ended to flags and an
 * exit code. parse_timeout_ms prepares the time limit from a tool argument before such a run, and
 * combine_process_output joins both texts after it.
 */
#include "agent/runtime/child_process.h"

#include "base/process/process_task.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

namespace zephrin::agent {

namespace {

    constexpr uint64_t STREAM_CUT_AT = 120000;
    // Cutting well below STREAM_CUT_AT leaves room for many more pieces before the next cut, so a
    // long output is not cut again at each read.
    constexpr uint64_t STREAM_CUT_TO = 60000;
    constexpr auto KILL_GRACE = std::chrono::seconds(5);

    // A decimal number as a text may write it: sign, digits, fraction, exponent. Also
    // "inf", "infinity" and "nan" in any case, which the caller turns into the default.
    std::optional<double> parse_decimal(std::string_view text)
    {
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        std::string lower;
        for (char c : text)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "inf" || lower == "infinity")
            return negative ? -HUGE_VAL : HUGE_VAL;
        if (lower == "nan")
            return std::nan("");
        // from_chars would take a minus sign or a name such as "inf" by itself. Asking for a digit
        // or a point first refuses "--5" and "+-5", whose first sign is already gone here.
        if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
            return std::nullopt;
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The number must use up the whole text: "5s" stops at the "s" and gives nothing, and so
        // does "1e999", which is out of range.
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return negative ? -value : value;
    }

    std::string_view trim_end(std::string_view text)
    {
        auto trimmed = trim(text);
        if (trimmed.empty())
            return trimmed;
        // trim cuts both ends; keep the start as it was.
        return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
    }

} // namespace

double parse_timeout_ms(Json const* value, double default_ms, double maximum_ms)
{
    std::optional<double> number;
    if (value) {
        if (value->is_null())
            number = 0;
        else if (value->is_boolean())
            number = value->get<bool>() ? 1 : 0;
        else if (value->is_number())
            number = value->get<double>();
        else if (value->is_string()) {
            auto text = trim(value->get_ref<std::string const&>());
            // A blank string counts as 0, like null, and so becomes the minimum of 1000 ms and not
            // the default.
            number = text.empty() ? std::optional<double>(0) : parse_decimal(text);
        }
    }
    if (!number || !std::isfinite(*number))
        return default_ms;
    // std::clamp needs maximum_ms to be at least 1000. True and false arrive as 1 and 0 and both
    // give 1000.
    return std::clamp(*number, 1000.0, maximum_ms);
}

void CappedStreamText::append(std::string_view bytes)
{
    auto decoded = m_decoder.decode(bytes);
    m_units += utf16_length(decoded);
    m_text += decoded;
    if (m_units > STREAM_CUT_AT) {
        m_text = truncate_middle(m_text, STREAM_CUT_TO);
        // Counted anew from the cut text, so that m_units matches what is kept; between cuts it
        // only grows by the new piece, which saves measuring the whole text.
        m_units = utf16_length(m_text);
    }
}

std::string CappedStreamText::finish()
{
    m_text += m_decoder.finish();
    m_units = 0;
    return std::move(m_text);
}

namespace {

    process::RunOptions run_options(process::SpawnOptions const& command, double timeout_ms, std::stop_token cancel,
        CappedStreamText& out, CappedStreamText& err)
    {
        process::RunOptions options;
        options.spawn = command;
        // Rounded up, so the limit is not shorter than asked: 1500.2 becomes 1501. The number must
        // be finite and fit an int64_t.
        options.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(timeout_ms)));
        options.stop = std::move(cancel);
        options.on_stdout = [&out](std::string_view bytes) { out.append(bytes); };
        options.on_stderr = [&err](std::string_view bytes) { err.append(bytes); };
        options.kill_grace = KILL_GRACE;
        return options;
    }

    ProcessRunResult result_of(ErrorOr<process::Output> const& output, CappedStreamText& out, CappedStreamText& err)
    {
        ProcessRunResult result;
        if (!output) {
            auto const& error = output.error();
            result.start_error
                = Error { error.os_error ? os_error_text(error.os_error) : error.message, error.kind, error.os_error };
            return result;
        }
        result.stdout_text = out.finish();
        result.stderr_text = err.finish();
        result.timed_out = output->ending == process::Output::Ending::TimedOut;
        result.cancelled = output->ending == process::Output::Ending::Stopped;
        // A child that exited before the kill reached it keeps its exit code, so timed_out or
        // cancelled can stand beside an exit_code.
        bool const own_end = output->ending == process::Output::Ending::Completed || output->exited_before_kill;
        if (own_end && output->status.kind == process::ExitStatus::Kind::Exited)
            result.exit_code = output->status.code;
        return result;
    }

} // namespace

Task<ProcessRunResult> run_child_process(
    Runtime& runtime, process::SpawnOptions const& command, double timeout_ms, std::stop_token cancel)
{
    // The texts are filled by the pieces, which arrive on the step's sequence before the
    // run ends; shared, they outlive a step that goes first.
    struct Streams {
        CappedStreamText out;
        CappedStreamText err;
    };
    auto streams = std::make_shared<Streams>();
    auto options = run_options(command, timeout_ms, std::move(cancel), streams->out, streams->err);
    // Replaces the callbacks from run_options, which refer to the texts without owning them.
    options.on_stdout = [streams](std::string_view bytes) { streams->out.append(bytes); };
    options.on_stderr = [streams](std::string_view bytes) { streams->err.append(bytes); };
    auto output = co_await process::run_to_exit(runtime, std::move(options));
    co_return result_of(output, streams->out, streams->err);
}

std::string combine_process_output(std::string_view out, std::string_view err)
{
    std::string text;
    // trim only decides whether the text is blank; what is added keeps its leading white space,
    // such as the indentation of a first line. With "a\n" and "b\n" the result is
    // "a\n[stderr]\nb".
    if (!trim(out).empty())
        text += trim_end(out);
    if (!trim(err).empty()) {
        if (!text.empty())
            text += '\n';
        text += "[stderr]\n";
        text += trim_end(err);
    }
    return text;
}

} // namespace zephrin::agent
