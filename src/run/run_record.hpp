#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/file_descriptor.hpp"
#include "base/result.hpp"
#include "run/console.hpp"
#include "run/run_observer.hpp"
#include "transfer/service_reply.hpp"

namespace vmr {

// The run as data, for a program that drives many of them: one JSON object a line, appended to a
// file, in the schema that docs/record.md describes. It hears the console for where each step
// begins and why a run stops, and the driver for what the lines do not say. No password reaches
// it: it keeps only names, figures and the texts of red and error lines, which never show one.
class RunRecord final : public ConsoleWatcher, public RunObserver {
public:
    enum class Mode { ten_steps, download_first, check };

    // Opens (or creates, 0600) the file at `path` for appending; refuses a symbolic link or
    // anything but a regular file. `mode` is what the start line says until run_began says better.
    static Result<std::unique_ptr<RunRecord>> open(const std::string& path, std::string version, Mode mode,
                                                   Clock& clock);

    void banner_written(int step) override;
    void red_written(std::string_view text) override;
    void error_written(std::string_view text) override;

    void run_began(const std::string& vm_name, const std::string& template_file, const ReimageSteps& steps,
                   bool check_only) override;
    void template_described(const ExpectedTemplate& expected) override;
    void download_ended(const Result<DownloadEnd>& end) override;
    void start_ended(bool started) override;

    // The last step's line and the end line for a run that ends with `exit_status`, then the file
    // synced. The failure is the first write that failed, at whatever point of the run.
    Result<> finish(int exit_status);

    RunRecord(FileDescriptor file, std::string version, Mode mode, Clock& clock);

private:
    struct StepUnderWay {
        int number;
        double began;
    };
    void end_step(bool ok, double now);
    void write_line(const Json& line);
    Json line_of(std::string_view event) const;

    FileDescriptor file_;
    std::string version_;
    Mode mode_;
    Clock& clock_;
    double started_at_;
    const ReimageSteps* steps_ = nullptr;
    std::optional<std::string> vm_name_, template_file_;
    bool start_written_ = false;
    std::optional<StepUnderWay> step_;
    bool a_step_failed_ = false;
    std::optional<std::string> first_red_, last_error_;  // since the last banner
    std::optional<double> shutdown_requested_at_, started_at_domain_;
    bool start_failed_ = false;
    std::optional<std::string> md5_;
    std::optional<Failure> write_failure_;
};

}  // namespace vmr
