/*
 * Hands the transfer steps of a run to free functions and to PartialMark, adding the console and
 * settings that the object holds.
 */
#include "run/real_operations.hpp"
#include "transfer/download.hpp"
#include "transfer/md5.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {

void RealOperations::download_file_from_ftp(const std::string& login_name, const std::string& login_password,
                                            const std::string& remotefile, const std::string& localPath) {
    // Without the vmr:: qualifier the name would find this member first, not the free function.
    vmr::download_file_from_ftp(console_, settings_, login_name, login_password, remotefile, localPath);
}

std::optional<std::string> RealOperations::calculate_md5(const std::string& file_path) {
    return vmr::calculate_md5(file_path);
}

std::optional<std::string> RealOperations::finish_download(const std::string& localPath) {
    // The mark is built anew from the path alone, so no mark object is held between calls.
    return PartialMark(localPath).finish();
}

}  // namespace vmr
