#include "run/clone_run.hpp"

#include "base/wipe_on_exit.hpp"
#include "run/answers.hpp"
#include "run/checks_before_shutdown.hpp"
#include "run/download_first_run.hpp"
#include "run/run_stop.hpp"
#include "run/step_tables.hpp"
#include "run/template_from_service.hpp"
#include "run/ten_step_run.hpp"

namespace vmr {
namespace {

// Two runs on one domain would write into one disk file, and the first to finish would start the
// guest while the other still writes: the second stops before anything is asked of anyone. Then
// the credentials are proven before anything on the host is touched.
Result<> lock_and_probe(const Answers& answers, Console& console, Operations& ops) {
    const std::string vm = visible_controls(answers.vm_name);
    if (auto locked = ops.lock_domain(answers.vm_name); !locked)
        return fail("无法锁定虚拟机 " + vm + "：" + visible_controls(locked.error().message) + "，退出程序。");

    if (auto probe = ops.connect_probe(answers.ftp_user, answers.ftp_password); !probe) {
        console.plain("Failed to connect or login: " + visible_controls(probe.error().message));
        if (!console.wait_for_enter("Press Enter to exit.")) return fail(std::string(kInputEndedLine));
        return stop_already_told();
    }
    console.plain("Successfully connected and logged into the FTP server.");
    // The login is proven either way; a QUIT that is answered badly only gets a word.
    if (auto quit = ops.quit_probe(); !quit) console.error("QUIT failed: " + visible_controls(quit.error().message));
    return {};
}

// The check's end: what the chosen order would look at before its download besides the checks,
// then the word that the re-image would go ahead.
Result<> would_reimage(const RunSettings& settings, const PreparedReimage& run, Console& console, Operations& ops) {
    if (settings.download_first) {
        if (auto staging = find_staging(run, console, ops); !staging) return std::unexpected(staging.error());
    }
    console.green("检查完成：可以用模板 " + visible_controls(run.template_file) + " 重装虚拟机 " +
                  visible_controls(run.vm_name) + "，虚拟机及其文件未被改动。");
    return {};
}

}  // namespace

int run_clone(const RunSettings& settings, Console& console, Operations& ops, Clock& clock,
              const CloneOptions& options) {
    RunObserver nobody;
    RunObserver& observer = options.observer ? *options.observer : nobody;
    if (options.answers.unattended()) console.set_unattended();
    // The order of the re-image numbers every step, step 1 included.
    const ReimageSteps& steps = settings.download_first ? kDownloadFirstRun : kTenStepRun;
    const auto sequence = settings.download_first ? run_download_first : run_ten_steps;

    auto answers = ask_answers(console, options.answers);
    if (!answers) return stopped(console, answers.error());
    observer.run_began(answers->vm_name, answers->template_file, steps, options.check_only);
    // However the run ends, the password's last copy of ours is overwritten before it is freed.
    const WipeOnExit wipe_password(answers->ftp_password);

    if (auto ready = lock_and_probe(*answers, console, ops); !ready) return stopped(console, ready.error());

    const TemplateFromService service =
        ask_service_for_template(steps.number(Step::expected_md5), settings, *answers, console, ops);
    observer.template_described(service.expected);

    const ReimageCandidate candidate{
        .run = {answers->vm_name, answers->template_file, answers->ftp_user, answers->ftp_password,
                service.softlinkfile, service.expected},
        .service = service,
        .remote_path = settings.remote_dir + service.softlinkfile,
    };
    if (auto checked = check_before_shutdown(candidate, ops); !checked) return stopped(console, checked.error());
    if (const auto& fit = candidate.found.fit_line) console.green(*fit);
    if (options.check_only) return exit_status(console, would_reimage(settings, candidate.run, console, ops));

    return exit_status(console, sequence(candidate.run, console, ops, clock, observer));
}

}  // namespace vmr
