// The service's own files when things go wrong: templates it cannot open for want of descriptors,
// the links it makes while others write in the same directory, and what a crash leaves behind.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "service/digest_pool.hpp"
#include "service/digest_store.hpp"
#include "service/link_maker.hpp"
#include "service/service_routes.hpp"
#include "service/service_settings.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using namespace vmr::service;

// Runs `body` in a child process, so that what it does to the process (a lowered descriptor
// limit) ends with it; returns what `body` returned.
std::string in_child(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const std::string text = body();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);  // without the parent's destructors and the pool's threads
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// Makes the next descriptor this process opens fail with EMFILE.
void use_up_descriptors() {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit files{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &files);
}

TEST(ServiceFiles, ATemplateThatCannotBeOpenedForWantOfDescriptorsIsNotCalledMissing) {
    test::TempDir dir;
    fs::create_directories(dir / "templates");
    fs::create_directories(dir / "links");
    test::write_file(dir / "templates/t.img", "template");
    const std::string templates = fs::canonical(dir / "templates");
    struct Case {
        const char* what;
        std::string name;
        bool out_of_descriptors;
        std::string answer;  // the status, and whether the host is told when to ask again
    };
    const Case cases[] = {
        {"a template", "t.img", false, "202"},
        {"no such template", "none.img", false, "404"},
        {"descriptors used up", "t.img", true, "503, ask again later"},
    };
    for (const auto& c : cases) {
        const std::string answer = in_child([&] {
            ServiceSettings settings;
            settings.link_dir = dir / "links";
            DigestStore store(dir / "state.json");
            DigestPool pool(store, templates, 1);
            const LinkMaker links(settings.link_dir);
            const ServiceRoutes routes(settings, templates, pool, links);
            HttpRequest request;
            request.method = "POST";
            request.target = "/check_md5";
            request.body = "{\"file_name\": \"" + c.name + "\"}";
            if (c.out_of_descriptors) use_up_descriptors();
            const JsonReply reply = routes.answer(request);
            const bool retry_after = reply.find(boost::beast::http::field::retry_after) != reply.end();
            return std::to_string(reply.result_int()) + (retry_after ? ", ask again later" : "");
        });
        EXPECT_EQ(answer, c.answer) << c.what;
    }
}

}  // namespace
}  // namespace vmr
