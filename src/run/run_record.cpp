#include "run/run_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <utility>

#include "base/error_text.hpp"
#include "base/write_all.hpp"

namespace vmr {
namespace {

constexpr int kSchema = 1;

// The stable names of the steps, which a reader keys on rather than on their numbers: those
// differ between the two orders.
const char* step_name(Step step) {
    switch (step) {
        case Step::expected_md5: return "expected_md5";
        case Step::shutdown: return "shutdown";
        case Step::disk_lookup: return "disk_lookup";
        case Step::set_aside: return "set_aside";
        case Step::download: return "download";
        case Step::checksum: return "md5";
        case Step::comparison: return "compare";
        case Step::start: return "start";
        case Step::liveness: return "liveness";
        case Step::reminder: return "reminder";
    }
    return "unknown";
}

const char* mode_name(RunRecord::Mode mode) {
    switch (mode) {
        case RunRecord::Mode::ten_steps: return "ten_steps";
        case RunRecord::Mode::download_first: return "download_first";
        case RunRecord::Mode::check: return "check";
    }
    return "unknown";
}

// Seconds to the millisecond: finer would only be noise of the clock.
double seconds(double span) { return std::round(span * 1000.0) / 1000.0; }

std::string rfc3339_utc(double time_of_day) {
    const std::time_t whole = static_cast<std::time_t>(time_of_day);
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<std::unique_ptr<RunRecord>> RunRecord::open(const std::string& path, std::string version, Mode mode,
                                                   Clock& clock) {
    // Without blocking: a FIFO named by mistake must not hang the run before it starts.
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file) {
        if (errno == ELOOP) return fail("is a symbolic link");
        // A FIFO without a reader, or a socket: nothing a record could be kept in.
        if (errno == ENXIO) return fail("is not a regular file");
        return fail(errno_text("cannot be opened"));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(errno_text("cannot be opened"));
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    return std::make_unique<RunRecord>(std::move(file), std::move(version), mode, clock);
}

RunRecord::RunRecord(FileDescriptor file, std::string version, Mode mode, Clock& clock)
    : file_(std::move(file)), version_(std::move(version)), mode_(mode), clock_(clock), started_at_(clock.now()) {}

Json RunRecord::line_of(std::string_view event) const {
    Json line = Json::object();
    line["event"] = event;
    line["schema"] = kSchema;
    return line;
}

void RunRecord::write_line(const Json& line) {
    // A write that failed once is not tried again: a line missing in the middle would mislead.
    if (write_failure_) return;
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (auto written = write_all(file_.get(), text, "cannot be written"); !written) write_failure_ = written.error();
}

void RunRecord::run_began(const std::string& vm_name, const std::string& template_file, const ReimageSteps& steps,
                          bool check_only) {
    vm_name_ = vm_name;
    template_file_ = template_file;
    steps_ = &steps;
    if (check_only) mode_ = Mode::check;
    else mode_ = &steps == &kDownloadFirstRun ? Mode::download_first : Mode::ten_steps;
    Json line = line_of("start");
    line["version"] = version_;
    line["time"] = rfc3339_utc(started_at_);
    line["domain"] = or_null(vm_name_);
    line["template"] = or_null(template_file_);
    line["mode"] = mode_name(mode_);
    line["download_first"] = &steps == &kDownloadFirstRun;
    write_line(line);
    start_written_ = true;
}

void RunRecord::banner_written(int step) {
    const double now = clock_.now();
    if (step_) end_step(!(start_failed_ && steps_ && steps_->number(Step::start) == step_->number), now);
    step_ = StepUnderWay{step, now};
    first_red_.reset();
    last_error_.reset();
    if (steps_ && steps_->number(Step::shutdown) == step) shutdown_requested_at_ = now;
}

void RunRecord::end_step(bool ok, double now) {
    if (!ok) a_step_failed_ = true;
    Json line = line_of("step");
    line["step"] = step_->number;
    line["name"] = steps_ && step_->number >= 1 && step_->number <= kStepCount
                       ? Json(step_name(steps_->order[static_cast<std::size_t>(step_->number - 1)]))
                       : Json(nullptr);
    line["ok"] = ok;
    line["seconds"] = seconds(now - step_->began);
    write_line(line);
    step_.reset();
}

void RunRecord::red_written(std::string_view text) {
    if (!first_red_) first_red_ = std::string(text);
}

void RunRecord::error_written(std::string_view text) { last_error_ = std::string(text); }

void RunRecord::template_described(const ExpectedTemplate& expected) {
    if (!expected.md5.empty()) md5_ = expected.md5;
}

void RunRecord::download_ended(const Result<DownloadEnd>& end) {
    Json line = line_of("download");
    line["bytes"] = nullptr;
    line["seconds"] = step_ ? Json(seconds(clock_.now() - step_->began)) : Json(nullptr);
    line["resumed_from"] = nullptr;
    line["attempts"] = nullptr;
    if (end) {
        // What this run brought is known for a file that arrived whole; one cut short says only
        // that it stopped.
        if (end->whole && end->announced_size >= end->resumed_from) line["bytes"] = end->announced_size - end->resumed_from;
        line["resumed_from"] = end->resumed_from;
        line["attempts"] = end->attempts;
    }
    write_line(line);
}

void RunRecord::start_ended(bool started) {
    if (started) started_at_domain_ = clock_.now();
    else start_failed_ = true;
}

Result<> RunRecord::finish(int exit_status) {
    const double now = clock_.now();
    if (!start_written_) {
        // The run stopped before its answers were in: what it would have acted on is unknown.
        Json line = line_of("start");
        line["version"] = version_;
        line["time"] = rfc3339_utc(started_at_);
        line["domain"] = nullptr;
        line["template"] = nullptr;
        line["mode"] = mode_name(mode_);
        line["download_first"] = mode_ == Mode::download_first;
        write_line(line);
    }
    // The step the run stopped in failed, unless the stop is that of an earlier step that failed
    // and let the run go on (a domain that did not start still gets its reminder).
    if (step_) end_step(exit_status == 0 || a_step_failed_, now);

    const char* result = "stopped_before_shutdown";
    if (exit_status == 0) result = mode_ == Mode::check ? "checked" : "reimaged";
    else if (start_failed_) result = "domain_not_started";
    else if (shutdown_requested_at_) result = "failed_with_domain_down";

    Json line = line_of("end");
    line["exit_status"] = exit_status;
    line["result"] = result;
    line["reason"] = nullptr;
    if (exit_status != 0) line["reason"] = first_red_ ? Json(*first_red_) : or_null(last_error_);
    line["downtime_seconds"] = shutdown_requested_at_ && started_at_domain_
                                   ? Json(seconds(*started_at_domain_ - *shutdown_requested_at_))
                                   : Json(nullptr);
    line["md5"] = or_null(md5_);
    write_line(line);
    if (!write_failure_ && ::fsync(file_.get()) != 0) write_failure_ = Failure{errno_text("cannot be synced")};
    if (write_failure_) return std::unexpected(*write_failure_);
    return {};
}

}  // namespace vmr
