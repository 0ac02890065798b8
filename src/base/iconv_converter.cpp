#include "base/iconv_converter.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/wipe_on_exit.hpp"

namespace vmr {
namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

}  // namespace

Result<IconvConverter> IconvConverter::open(const std::string& to_code, const std::string& from_code) {
    const iconv_t descriptor = ::iconv_open(to_code.c_str(), from_code.c_str());
    if (descriptor == kNoDescriptor)
        return fail("no conversion from " + from_code + " to " + to_code + ": " + std::strerror(errno));
    return IconvConverter(descriptor);
}

IconvConverter::IconvConverter(IconvConverter&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, kNoDescriptor)) {}

IconvConverter& IconvConverter::operator=(IconvConverter&& other) noexcept {
    if (this != &other) {
        if (descriptor_ != kNoDescriptor) ::iconv_close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, kNoDescriptor);
    }
    return *this;
}

IconvConverter::~IconvConverter() {
    if (descriptor_ != kNoDescriptor) ::iconv_close(descriptor_);
}

std::optional<std::string> IconvConverter::convert(std::string_view text) {
    // Back to the initial shift state, whatever an earlier conversion left.
    ::iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    // No character of any locale's encoding takes more than four bytes in another, so the
    // output rarely has to grow; when it does, it grows here, where the old buffer can be wiped.
    std::string output(text.size() * 4 + 16, '\0');
    size_t used = 0;
    char* in = const_cast<char*>(text.data());  // iconv's interface; it never writes through it
    size_t in_left = text.size();
    // First the text, then what returns a stateful encoding to its initial state.
    for (bool text_done = false;;) {
        char* out = output.data() + used;
        size_t out_left = output.size() - used;
        const size_t result = text_done ? ::iconv(descriptor_, nullptr, nullptr, &out, &out_left)
                                        : ::iconv(descriptor_, &in, &in_left, &out, &out_left);
        used = output.size() - out_left;
        if (result != static_cast<size_t>(-1)) {
            if (text_done) break;
            text_done = true;
            continue;
        }
        if (errno != E2BIG) {
            // EILSEQ: not valid, or nothing to convert it to; EINVAL: the text ends inside a character.
            wipe_secret(output);
            return std::nullopt;
        }
        std::string bigger(output.size() * 2, '\0');
        std::memcpy(bigger.data(), output.data(), used);
        wipe_secret(output);
        output.swap(bigger);
    }
    output.resize(used);
    return output;
}

}  // namespace vmr
