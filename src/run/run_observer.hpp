#pragma once

#include <string>

#include "base/result.hpp"
#include "run/step_tables.hpp"
#include "transfer/download_end.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {

// What the driver tells whoever keeps an account of the run besides the console (the run record),
// at the few points where it learns something the lines do not carry. Each call does nothing
// unless overridden.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The answers are in: the run will act on this domain, in this order of `steps`; `check_only`:
    // it stops before the shutdown.
    virtual void run_began(const std::string& vm_name, const std::string& template_file, const ReimageSteps& steps,
                           bool check_only) {
        (void)vm_name, (void)template_file, (void)steps, (void)check_only;
    }
    // What the service said the template is.
    virtual void template_described(const ExpectedTemplate& expected) { (void)expected; }
    // The download returned: its account, or the failure of its session.
    virtual void download_ended(const Result<DownloadEnd>& end) { (void)end; }
    // The start of step 8 returned; `started`: the domain runs.
    virtual void start_ended(bool started) { (void)started; }
};

}  // namespace vmr
