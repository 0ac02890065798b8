// The service's own files when things go wrong: templates it cannot open for want of descriptors,
// the links it makes while others write in the same directory, and what a crash leaves behind.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "service/digest_pool.hpp"
#include "service/digest_store.hpp"
#include "service/link_maker.hpp"
#include "service/service_routes.hpp"
#include "service/service_settings.hpp"
#include "support/child.hpp"
#include "support/service_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

namespace fs = std::filesystem;
using namespace vmr::service;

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
        const std::string answer = test::run_forked([&] {
            ServiceSettings settings;
            settings.link_dir = dir / "links";
            DigestStore store(dir / "state.json");
            DigestPool pool(store, templates, 0);  // no threads: nothing may start under the lowered limit
            const LinkMaker links(settings.link_dir, templates);
            const ServiceRoutes routes(settings, templates, pool, links);
            HttpRequest request;
            request.method = "POST";
            request.target = "/check_md5";
            request.body = "{\"file_name\": \"" + c.name + "\"}";
            if (c.out_of_descriptors) use_up_descriptors();
            const JsonReply reply = routes.answer(request);
            const bool retry_after = reply.find(boost::beast::http::field::retry_after) != reply.end();
            return std::to_string(reply.result_int()) + (retry_after ? ", ask again later" : "");
        }).out;
        EXPECT_EQ(answer, c.answer) << c.what;
    }
}

// A link's target, "file" or "directory": what a test planted at a name, or found there after.
std::string what_is_at(const std::string& path) {
    const auto type = fs::symlink_status(path).type();
    if (type == fs::file_type::symlink) return fs::read_symlink(path);
    return type == fs::file_type::regular ? "file" : type == fs::file_type::directory ? "directory" : "";
}

// What is at a link's name before the link is made, and what the maker does about it: it replaces
// only a link such as it makes (one into the templates directory), and leaves no temporary behind.
TEST(ServiceFiles, TheLinkMakerReplacesOnlyLinksItCouldHaveMade) {
    using Outcome = LinkMaker::Outcome;
    struct Case {
        const char* what;
        std::string planted;  // a link's target ("@" for the templates directory), "file" or "directory"; empty: nothing
        Outcome outcome;
    };
    const Case cases[] = {
        {"a free name", "", Outcome::created},
        {"the same link", "@/t.img", Outcome::already_there},
        {"its link to another template", "@/old.img", Outcome::created},
        {"its link to a template since removed", "@/gone.img", Outcome::created},
        {"a link to a system file", "/etc/shadow", Outcome::occupied},
        {"a link beside the templates directory", "@-old/t.img", Outcome::occupied},
        {"a relative link", "t.img", Outcome::occupied},
        {"a file", "file", Outcome::occupied},
        {"a directory", "directory", Outcome::occupied},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "links");
        const std::string templates = fs::canonical(dir / "templates");
        const std::string target = templates + "/t.img", at = dir / "links/ln-t.img";
        std::string planted = c.planted;
        if (planted.starts_with("@")) planted = templates + planted.substr(1);
        if (planted == "file")
            test::write_file(at, "someone else's");
        else if (planted == "directory")
            fs::create_directory(at);
        else if (!planted.empty())
            fs::create_symlink(planted, at);

        const LinkMaker links(dir / "links", templates);
        const auto made = links.make("ln-t.img", target);
        ASSERT_TRUE(made) << c.what << ": " << made.error().message;
        EXPECT_EQ(*made, c.outcome) << c.what;
        EXPECT_EQ(what_is_at(at), c.outcome == Outcome::occupied ? planted : target) << c.what;
        const auto entries = std::distance(fs::directory_iterator(dir / "links"), fs::directory_iterator());
        EXPECT_EQ(entries, 1) << c.what << ": a temporary name is left";
    }
}

// What a killed service left behind goes when the next one starts; nothing else does.
TEST(ServiceFiles, CrashLeftoversAreRemovedAtStart) {
    test::ServiceDaemon service;
    struct Case {
        std::string path;
        std::string planted;  // as for what_is_at: a link's target, or "file"
        bool removed;
    };
    const Case cases[] = {
        {service.link_dir() + "/.vmr-link-0123456789abcdef", "/srv/templates/t.img", true},
        {service.link_dir() + "/.vmr-link-fedcba9876543210", "file", true},
        {service.link_dir() + "/.vmr-link-mine", "file", false},
        {service.link_dir() + "/.vmr-link-0123456789abcdeF", "file", false},
        {service.link_dir() + "/ln-vps-tmpl-t.img", "/srv/templates/t.img", false},
        {service.state_file() + ".Ab3xYz", "file", true},
        {service.state_file() + ".Ab3xY", "file", false},
        {service.state_file() + ".Ab-xYz", "file", false},
        {service.state_file() + ".Ab3xYz.old", "file", false},
        {service.state_file() + ".Zz9aa0", "/etc/passwd", false},
    };
    for (const auto& c : cases) {
        if (c.planted == "file")
            test::write_file(c.path, "left");
        else
            fs::create_symlink(c.planted, c.path);
    }
    service.start();
    ASSERT_TRUE(service.wait_for_log("listening on")) << service.log();
    for (const auto& c : cases) EXPECT_EQ(what_is_at(c.path), c.removed ? "" : c.planted) << c.path;
}

}  // namespace
}  // namespace vmr
