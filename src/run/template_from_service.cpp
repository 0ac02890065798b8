/*
 * Carries out the run step that asks the service about a template: its MD5, its size and a link to
 * it. A missing answer does not end the step; the gap stays in the returned TemplateFromService
 * for the caller to judge.
 */
#include "run/template_from_service.hpp"

#include <cstdint>

#include "protocol/service_protocol.hpp"

namespace vmr {
namespace {

// The template's size in bytes, where the service's reply says it.
std::optional<std::uint64_t> template_size(const Result<Json>& reply) {
    const std::string member(protocol::kSize);
    if (!reply || !reply->is_object() || !reply->contains(member)) return std::nullopt;
    const Json& size = (*reply)[member];
    // Unsigned is tried first because a value above the signed maximum would come out negative
    // through int64_t. A negative number, a fraction or a number in quotes gives no size.
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer() && size.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(size.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::string md5_line_value(const std::optional<Json>& md5) {
    if (!md5) return std::string(kNone);
    if (md5->is_string()) return visible_controls(md5->get<std::string>());
    return brace_notation(*md5);
}

TemplateFromService ask_service_for_template(int step, const RunSettings& settings, const Answers& answers,
                                             Console& console, Operations& ops) {
    const std::string template_shown = visible_controls(answers.template_file);
    TemplateFromService found;

    console.banner(step, "获取模板文件的 MD5 值");
    // Only the poll's reply counts: the service may have been asked before.
    (void)ops.caculate_template_md5(answers.template_file);
    const auto templateinfo = ops.get_template_md5(answers.template_file);
    const std::string md5_member(protocol::kMd5);
    if (templateinfo && templateinfo->is_object() && templateinfo->contains(md5_member)) {
        found.template_md5 = (*templateinfo)[md5_member];
        console.green("模板 " + template_shown + " 的 MD5 值为：" + md5_line_value(found.template_md5));
    } else {
        console.red("获取模板 " + template_shown + " MD5 值失败");
    }
    // template_md5 keeps the JSON value as it came, for display, while expected.md5 is filled only
    // from a string: a reply of 5 is shown but leaves expected.md5 as it was.
    if (found.template_md5 && found.template_md5->is_string())
        found.expected.md5 = found.template_md5->get<std::string>();
    // Read independently of the MD5, so a reply that has only a size still gives it.
    found.expected.size = template_size(templateinfo);

    // Only a link that was made is announced.
    found.linked = ops.create_symlink(answers.template_file).has_value();
    // Set even when no link was made, so linked must be checked before the name is relied on.
    found.softlinkfile = settings.link_prefix + answers.template_file;
    if (found.linked) console.green("软链接创建成功，软链接文件名为：" + visible_controls(found.softlinkfile));
    return found;
}

}  // namespace vmr
