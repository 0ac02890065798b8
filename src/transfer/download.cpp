/*
 * Fetches one remote file into a local path over as many sessions as the retry rule grants, and
 * reports how that ended together with the file's MD5. download_file_from_ftp builds the plan, and
 * download_in_attempts keeps a single TemplateFetch across its sessions, so the announced size,
 * the running checksum and the open descriptor carry over from one attempt to the next. Transfers
 * go through download() until begun_ is set and through resume() afterwards, which continues from
 * the size found on disk. Their failures are caught per attempt; end() comes last and gives up
 * what was gathered.
 */
#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "base/error_text.hpp"
#include "base/file_md5.hpp"
#include "base/visible_text.hpp"
#include "transfer/download_retries.hpp"
#include "transfer/existing_download.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/ftp_error.hpp"
#include "transfer/ftp_retrieval.hpp"

namespace vmr {
namespace {

// The data connection is plain TCP unless ftp_protect_data is set: whoever can write into it, or
// answer for the server, must not be able to fill the image storage beyond what the service said.
// A smaller file could only fail its checksum after the domain went down for it.
void require_described_size(std::uint64_t remote_size, const ExpectedTemplate& expected) {
    // Without a described size, whatever the server announces passes. With 1000 described, 1001
    // and 999 both throw, each with its own wording.
    if (!expected.size || remote_size == *expected.size) return;
    const std::string announced = "SIZE announced " + std::to_string(remote_size) + " bytes, ";
    if (remote_size > *expected.size)
        throw FtpError(announced + "more than the " + std::to_string(*expected.size) + " bytes of the template");
    throw FtpError(announced + "the template has " + std::to_string(*expected.size));
}

// What lies at the path now, never through a link; 0 when nothing does.
std::uint64_t present_size(const std::string& path) {
    // Every lstat failure counts as 0, not just a missing file, so callers can compare sizes
    // without handling errors.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Relies on after_failed_attempt() having already raised the count: the first wait then reads as
// retry 1, not 0.
std::string wait_line(const std::string& why, int wait_seconds, std::uint64_t from, const DownloadRetries& retries) {
    return "下载中断（" + visible_controls(why) + "），" + std::to_string(wait_seconds) + " 秒后从第 " +
           std::to_string(from) + " 字节起继续（第 " + std::to_string(retries.retry()) + " 次重试，共 " +
           std::to_string(retries.allowed()) + " 次）";
}

}  // namespace

TemplateFetch::TemplateFetch(const std::string& remotePath, const ExpectedTemplate& expected, bool protect_data,
                             ReceiveOptions receiving)
    : expected_(expected), protect_data_(protect_data), receiving_(receiving) {
    std::tie(directory_, name_) = MyFTP::splitpath(remotePath);
}

void TemplateFetch::protect_data(FtpsSession& session) const {
    if (protect_data_) session.ProtectData();
}

// An announced_size_ of 0 stands for "nothing announced yet", so the comparison with an earlier
// session begins once a nonzero size was stored.
std::uint64_t TemplateFetch::request_described_size(FtpsSession& session) {
    const std::uint64_t announced = request_size(session, name_);
    // A later session that finds another size finds another version of the file: what the
    // earlier ones wrote belongs to the one before.
    if (announced_size_ != 0 && announced != announced_size_)
        throw FtpError("SIZE announced " + std::to_string(announced) + " bytes, " +
                       std::to_string(announced_size_) + " at the first attempt: the file changed on the server");
    // Stored before the check below: when that throws, end() can still report what the server
    // announced.
    announced_size_ = announced;
    require_described_size(announced_size_, expected_);
    return announced_size_;
}

void TemplateFetch::download(FtpsSession& session, const std::string& localPath, LineOutput& console) {
    protect_data(session);
    // directory_ goes into this line only; SIZE and the retrieval are given name_ alone.
    console.plain(directory_ + " --- " + name_);
    const std::uint64_t remote_size = request_described_size(session);
    // Leaves before the local file is examined or marked. begun_ stays false, and end() does not
    // call a file whole when 0 bytes were announced.
    if (remote_size == 0) return;

    const auto existing = ExistingDownload::examine(localPath, name_, expected_.md5, console);
    // Nothing is retrieved here, so checksum_ and file_ stay empty and end() reads the file
    // itself. With 500 bytes present and 500 announced, the MD5 of those 500 decides.
    if (existing.size() >= remote_size) {
        console.plain("local file is bigger or equal remote file");
        return;
    }
    // Must precede the retrieval and the mark: marking a file that is not ours would let a later
    // run continue it as a partial download.
    existing.require_ours();
    resumed_from_ = existing.size();

    // Started before the mark is written: if this throws, the mark is as it was and begun_ is
    // still false, so the next attempt examines the file afresh through download().
    DataConnection data = start_retrieval(session, name_, existing.size(), protect_data_);
    existing.mark_before_writing();
    // Set before the first byte is received, because the receiving may throw with part of the file
    // written; the next attempt must then resume.
    begun_ = true;
    receive_into_file(data, session.timeout_seconds(),
                      {localPath, existing.present(), existing.size(), remote_size, receiving_}, checksum_, file_,
                      console);
    end_retrieval(session, data);
}

void TemplateFetch::resume(FtpsSession& session, const std::string& localPath, LineOutput& console) {
    protect_data(session);
    const std::uint64_t remote_size = request_described_size(session);
    struct stat info {};
    // The file the earlier attempt wrote, and marked as ours: gone, it cannot be continued.
    if (::lstat(localPath.c_str(), &info) != 0) throw FtpError(errno_text("cannot examine " + localPath));
    const auto present = static_cast<std::uint64_t>(info.st_size);
    // An earlier attempt can fail after its last byte, for instance while the transfer was being
    // confirmed. With 1000 of 1000 bytes there, no retrieval is needed and the attempt counts as a
    // success.
    if (present >= remote_size) return;
    DataConnection data = start_retrieval(session, name_, present, protect_data_);
    // Hands over the same checksum_ and file_ as the first attempt, so the digest covers the bytes
    // of all attempts.
    receive_into_file(data, session.timeout_seconds(), {localPath, true, present, remote_size, receiving_}, checksum_,
                      file_, console);
    end_retrieval(session, data);
}

bool TemplateFetch::short_of(const std::string& localPath) const {
    return begun_ && present_size(localPath) < announced_size_;
}

std::string TemplateFetch::probe(FtpsSession& session, std::size_t head_bytes) {
    protect_data(session);
    const std::uint64_t remote_size = request_described_size(session);
    if (remote_size == 0) throw FtpError("SIZE " + name_ + " announced 0 bytes");
    DataConnection data = start_retrieval(session, name_, 0, protect_data_);
    // Never more than the head is held, whatever the server sends.
    const bool whole_file = remote_size <= head_bytes;
    // The cast cannot truncate, since remote_size is at most head_bytes in that branch. With
    // head_bytes 4096, a file of 1000 bytes gives a head of 1000, a larger one 4096.
    std::string head(whole_file ? static_cast<std::size_t>(remote_size) : head_bytes, '\0');
    std::size_t got = 0;
    // A receive may bring less than asked for, so it is repeated until the head is full or the
    // server ends.
    while (got < head.size()) {
        const std::size_t n = data.receive(head.data() + got, head.size() - got, session.timeout_seconds());
        if (n == 0) break;
        got += n;
    }
    if (got < head.size())
        throw FtpError("the server ended the transfer after " + std::to_string(got) + " of the " +
                       std::to_string(remote_size) + " bytes SIZE announced");
    // The server still has bytes to send, so the transfer is broken off instead of being read to
    // its end.
    if (!whole_file) {
        abort_retrieval(session, data);
        return head;
    }
    char surplus;
    // Exactly remote_size bytes have been read, so only an end, reported as 0, is acceptable; a
    // single further byte contradicts SIZE.
    if (data.receive(&surplus, 1, session.timeout_seconds()) != 0)
        throw FtpError("the server sent data past the end of the file");
    end_retrieval(session, data);
    return head;
}

// Callable on an rvalue only, because it finishes checksum_ and moves file_ out: the object is
// spent afterwards.
DownloadEnd TemplateFetch::end(const std::string& localPath, Result<> transfer) && {
    DownloadEnd end;
    end.transfer = std::move(transfer);
    end.announced_size = announced_size_;
    if (checksum_) {
        if (auto digest = checksum_->finish())
            end.md5 = *std::move(digest);
        else
            end.md5 = fail("cannot read " + localPath);
    } else if (!file_) {
        // Nothing was written: the file there is read through a descriptor of its own, never
        // through a link, so that the digest and the kept file are one.
        file_ = FileDescriptor(::open(localPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file_) {
            // ENOENT leaves md5 absent, which means no file; other errors, such as a link at the
            // path, become a failed md5.
            if (errno != ENOENT) end.md5 = fail(errno_text("cannot open " + localPath));
            return end;
        }
    }
    // Examines the open descriptor, not the path, so size and type belong to the file that was
    // hashed.
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        end.md5 = fail(localPath + " is not a regular file");
        return end;
    }
    // With 1000 announced, 1000 or 1200 bytes are whole and 999 are not.
    end.whole = announced_size_ > 0 && static_cast<std::uint64_t>(info.st_size) >= announced_size_;
    // Asks whether md5 is present, not whether it succeeded: a checksum_ that failed above is not
    // tried again here.
    if (!end.md5) {
        const std::atomic<bool> never_cancelled{false};
        Result<FileMd5> md5 = fail("cannot seek");
        if (::lseek(file_.get(), 0, SEEK_SET) == 0) md5 = md5_of_file(file_.get(), never_cancelled);
        if (!md5) {
            end.md5 = fail("cannot read " + localPath + ": " + md5.error().message);
            return end;
        }
        end.md5 = std::move(md5->hex);
    }
    end.file = std::move(file_);
    return end;
}

Result<DownloadEnd> download_in_attempts(MyFTP& ftp, LineOutput& console, const AttemptsPlan& plan, Clock& clock,
                                         const std::string& login_name, const std::string& login_password,
                                         const std::string& remotePath, const std::string& localPath,
                                         const ExpectedTemplate& expected) {
    TemplateFetch fetch(remotePath, expected, plan.protect_data, plan.receiving);
    DownloadRetries retrying(plan.retries);
    std::uint32_t attempts = 0;
    std::optional<MyFTP::SessionRefusal> never_in;  // every attempt so far was refused its session
    bool had_session = false;
    for (;;) {
        ++attempts;
        // Taken before the session so that growth during this attempt can be told; new bytes start
        // the retry count over.
        const std::uint64_t before = present_size(localPath);
        std::optional<FtpError> fault;
        // A transfer that ended early yet was confirmed is no failure: the checksum judges the file.
        bool cut_short = false;
        auto session = ftp.OpenSession(plan.server, plan.port, login_name, login_password);
        if (!session) {
            fault = session.error().cause;
            // Kept only until a first session is had. A later refusal is an ordinary fault and
            // ends up in `transfer`.
            if (!had_session) never_in = session.error();
        } else {
            had_session = true;
            never_in.reset();
            fault = caught([&] {
                if (fetch.begun())
                    fetch.resume(*session, localPath, console);
                else
                    fetch.download(*session, localPath, console);
            });
            // Without QUIT, and before the checksum is awaited: the server has nothing more to hear.
            session->close();
            // With 600 of 1000 bytes there and no fault, this makes one so that the retries apply.
            // Once they are spent, cut_short turns it back into a successful `transfer`, with
            // `whole` false.
            if (!fault && fetch.short_of(localPath)) {
                cut_short = true;
                fault = FtpError("the data connection ended at byte " + std::to_string(present_size(localPath)) +
                                     " of " + std::to_string(fetch.announced_size()),
                                 true);
            }
        }
        std::optional<int> wait;
        // wait stays empty after a success, after a fault that will not pass, and when the retries
        // are spent; each of these leaves the loop below.
        if (fault && fault->passing()) wait = retrying.after_failed_attempt(present_size(localPath) > before);
        if (!wait) {
            if (never_in) {
                console.error(never_in->failure);
                return fail(never_in->failure);
            }
            const std::uint64_t resumed_from = fetch.resumed_from();
            Result<> transfer = !fault || cut_short ? Result<>{} : fail(fault->what());
            DownloadEnd end = std::move(fetch).end(localPath, std::move(transfer));
            end.attempts = attempts;
            end.resumed_from = resumed_from;
            return end;
        }
        const int seconds = wait.value_or(DownloadRetries::kFirstWaitSeconds);
        console.plain(wait_line(fault->what(), seconds, present_size(localPath), retrying));
        clock.sleep(seconds);
    }
}

Result<DownloadEnd> download_file_from_ftp(LineOutput& console, const FtpsSettings& settings, Clock& clock,
                                           const std::string& remote_dir, const std::string& login_name,
                                           const std::string& login_password, const std::string& remotefile,
                                           const std::string& localPath, const ExpectedTemplate& expected) {
    MyFTP ftp(console, settings);
    // The clock that times the waits between attempts also goes into the receive options.
    const AttemptsPlan plan{settings.ftp_server, settings.ftp_port, settings.ftp_protect_data, settings.download_retries,
                            {settings.sparse_download, settings.download_rate_limit, &clock}};
    // Joined as they stand, with no separator added; TemplateFetch splits the result again.
    return download_in_attempts(ftp, console, plan, clock, login_name, login_password, remote_dir + remotefile,
                                localPath, expected);
}

}  // namespace vmr
