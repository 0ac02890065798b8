// Finding the file behind a domain's vda disk: the walk over hand-written descriptions (libvirt
// itself re-sorts disks, so some orders only exist here), then the whole lookup on libvirt's
// test driver.
#include <gtest/gtest.h>

#include "host/disk_locator.hpp"
#include "peers/libvirt_test_node.hpp"
#include "support/console_capture.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace vmr {
namespace {

using Outcome = VdaLookup::Outcome;

// The source argument is raw XML placed before the target, so a case can pass a driver element
// along with the source, or nothing for a disk that has no source. Cases that need two targets, or
// a target without dev, spell the element out themselves.
std::string disk(const std::string& target, const std::string& source, const std::string& type = "file",
                 const std::string& device = "disk") {
    // Nothing is escaped here: a special character must arrive already escaped, as in
    // path_kept_exactly, where &amp; in the description has to come back as a plain & in the path.
    return "<disk type='" + type + "' device='" + device + "'>" + source + "<target dev='" + target + "'/></disk>";
}

// Puts the devices directly under the root. Cases about a second devices element, none at all, or
// one inside metadata write the whole description by hand.
std::string domain(const std::string& devices) {
    return "<domain type='kvm'><name>vps_1</name><devices>" + devices + "</devices></domain>";
}

// One description and what the walk must make of it. The name becomes the suffix of the generated
// test, so it has to be unique and keep to letters, digits and underscores.
struct WalkCase {
    const char* name;
    std::string description;
    Outcome outcome;
    std::string text;
    // Left empty when the chosen disk declares no driver type, which is compared too: a type
    // picked up from another disk, such as the raw of a vdb listed earlier, fails the case.
    std::string declared_format = "";
};

class DescriptionWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DescriptionWalk, FindsTheVdaFile) {
    const auto& c = GetParam();
    const VdaLookup found = find_vda_file(c.description);
    EXPECT_EQ(found.outcome, c.outcome);
    // An unparsable description must come with some explanation, but its wording is not pinned, so
    // the text of these rows is not compared.
    if (c.outcome == Outcome::unparsable) {
        EXPECT_FALSE(found.text.empty());
    } else {
        // Rows that expect no_vda_disk or not_a_file hold an empty text, so this also demands that
        // no path is handed out with those outcomes.
        EXPECT_EQ(found.text, c.text);
        EXPECT_EQ(found.declared_format, c.declared_format);
    }
}

// It has a file source like an ordinary disk, so a walk that took the first file it met, without
// looking at the target, would return the ISO's path.
const std::string kCdrom = disk("hdc", "<source file='/iso/install.iso'/>", "file", "cdrom");

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionWalk,
    ::testing::Values(
        WalkCase{"single", domain(disk("vda", "<source file='/data/vm/disk0.img'/>")), Outcome::file,
                 "/data/vm/disk0.img"},
        WalkCase{"vdb_and_cdrom_before_vda_later_disks_ignored",
                 domain(disk("vdb", "<source file='/data/b.img'/>") + kCdrom +
                        disk("vda", "<source file='/data/a.img'/>") +
                        disk("vda", "<source file='/data/second-vda.img'/>")),
                 Outcome::file, "/data/a.img"},
        WalkCase{"first_target_and_source_count",
                 domain("<disk><source file='/first.img'/><source file='/second.img'/>"
                        "<target dev='vda'/><target dev='vdb'/></disk>"),
                 Outcome::file, "/first.img"},
        WalkCase{"second_target_not_consulted",
                 domain("<disk><source file='/x.img'/><target dev='vdb'/><target dev='vda'/></disk>"),
                 Outcome::no_vda_disk, ""},
        WalkCase{"driver_type_of_the_vda_disk_itself",
                 domain(disk("vdb", "<driver name='qemu' type='raw'/><source file='/b.img'/>") +
                        disk("vda", "<source file='/a.img'/><driver name='qemu' type='qcow2'/>")),
                 Outcome::file, "/a.img", "qcow2"},
        WalkCase{"driver_without_type", domain(disk("vda", "<driver name='qemu'/><source file='/a.img'/>")),
                 Outcome::file, "/a.img", ""},
        WalkCase{"path_kept_exactly", domain(disk("vda", "<source file=' /data/a &amp; b.img'/>")), Outcome::file,
                 " /data/a & b.img"},
        WalkCase{"disks_in_a_second_devices_element",
                 "<domain><devices>" + disk("vdb", "<source file='/b.img'/>") + "</devices><devices>" +
                     disk("vda", "<source file='/a.img'/>") + "</devices></domain>",
                 Outcome::file, "/a.img"},
        WalkCase{"block_device", domain(disk("vda", "<source dev='/dev/vg0/vm1'/>", "block")), Outcome::not_a_file,
                 ""},
        WalkCase{"no_source", domain(disk("vda", "")), Outcome::not_a_file, ""},
        WalkCase{"block_vda_stops_the_walk",
                 domain(disk("vda", "<source dev='/dev/sdb'/>", "block") + disk("vda", "<source file='/a.img'/>")),
                 Outcome::not_a_file, ""},
        WalkCase{"capitals", domain(disk("VDA", "<source file='/a.img'/>")), Outcome::no_vda_disk, ""},
        WalkCase{"spaces", domain(disk(" vda", "<source file='/a.img'/>") + disk("vda ", "<source file='/b.img'/>")),
                 Outcome::no_vda_disk, ""},
        WalkCase{"target_without_dev", domain("<disk><source file='/a.img'/><target bus='virtio'/></disk>"),
                 Outcome::no_vda_disk, ""},
        WalkCase{"only_cdrom", domain(kCdrom), Outcome::no_vda_disk, ""},
        WalkCase{"no_devices", "<domain><name>vps_1</name></domain>", Outcome::no_vda_disk, ""},
        WalkCase{"disk_nested_elsewhere",
                 "<domain><metadata><devices>" + disk("vda", "<source file='/meta.img'/>") +
                     "</devices></metadata><devices><hostdev>" + disk("vda", "<source file='/nested.img'/>") +
                     "</hostdev></devices></domain>",
                 Outcome::no_vda_disk, ""},
        WalkCase{"devices_not_under_root", "<node>" + domain(disk("vda", "<source file='/a.img'/>")) + "</node>",
                 Outcome::no_vda_disk, ""},
        WalkCase{"unclosed", "<domain><devices>" + disk("vda", "<source file='/a.img'/>"), Outcome::unparsable, ""},
        WalkCase{"not_xml", "virDomainGetXMLDesc", Outcome::unparsable, ""},
        WalkCase{"empty", "", Outcome::unparsable, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class LocatorOnTestDriver : public ::testing::Test {
protected:
    // Runs the lookup and splits its result: the path is returned, the format is left in
    // declared_format. A failure becomes nullopt and its message is dropped, so tests of the
    // message call get_vda_disk_path themselves.
    std::optional<std::string> locate(const std::string& vm_name, const std::string& uri) {
        auto found = get_vda_disk_path(vm_name, uri, capture.console);
        if (!found) return std::nullopt;
        // Written only on success; after a failed lookup the member still holds the format of the
        // call before.
        declared_format = found->declared_format;
        // The result is local to this call, so its string can be moved into the returned optional
        // instead of copied.
        return std::move(found->path);
    }

    // Must stay above uri: members are initialised in the order of declaration, and the
    // initialiser of uri writes its node file into this directory.
    test::TempDir dir;
    // The number after the name is the domain's state in libvirt's numbering: 1 is running, 5 is
    // shut off. The running domain lists vdb first, so its lookup also has to pass over a disk
    // that has a usable file.
    std::string uri = test::write_test_node(
        dir / "node.xml",
        {{"running", 1,
          disk("vdb", "<source file='/data/b.img'/>") +
              disk("vda", "<driver name='qemu' type='qcow2'/><source file='/data/a.img'/>")},
         {"stopped", 5, disk("vda", "<source file='/data/stopped.img'/>")},
         {"on-block", 5, disk("vda", "<source dev='/dev/vg0/vm1'/>", "block")},
         {"no-vda", 5, disk("vdb", "<source file='/data/b.img'/>")}});
    test::ConsoleCapture capture;
    std::string declared_format;
};

TEST_F(LocatorOnTestDriver, ReadsTheFileOfRunningAndStoppedDomainsSilently) {
    // The path has to be a.img from the second disk; b.img would mean that the target was ignored.
    EXPECT_EQ(locate("running", uri), "/data/a.img");
    EXPECT_EQ(declared_format, "qcow2");
    EXPECT_EQ(locate("stopped", uri), "/data/stopped.img");
    // The previous lookup left qcow2 here, so an empty value shows that the format belongs to this
    // domain and is not carried over.
    EXPECT_EQ(declared_format, "");
    EXPECT_EQ(capture.stdout_text(), "");
}

TEST_F(LocatorOnTestDriver, ReportsEachMissingPath) {
    // The URI is part of the case because the last row asks for a domain that exists, through a
    // node file that does not, and so fails at the connection and not at the name.
    struct Case {
        std::string vm_name, uri;
        std::string refusal;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // The run names the missing path in its own line.
        {"on-block", uri, "虚拟机 on-block 的vda磁盘不是文件", {}},
        {"no-vda", uri, "未找到vda磁盘", {"未找到vda磁盘"}},
        {"absent", uri, "无法找到虚拟机 absent", {"无法找到虚拟机 absent"}},
        {"running", "test://" + (dir / "missing.xml"), "无法连接到libvirt守护进程", {"无法连接到libvirt守护进程"}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the lines of earlier cases out of the comparison, so
        // an empty list really means that this call printed nothing.
        test::ConsoleCapture fresh;
        // A lookup that succeeds has no failure to compare, so it fails the case as well.
        EXPECT_EQ(test::failure_of(get_vda_disk_path(c.vm_name, c.uri, fresh.console)), c.refusal) << c.vm_name;
        EXPECT_EQ(fresh.lines(), c.lines) << c.vm_name;
    }
}

}  // namespace
}  // namespace vmr
