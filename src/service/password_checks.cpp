/*
 * Runs password checks on the object's own thread pool, counting a check in before it is posted
 * and out once its verdict is known.
 */
#include "service/password_checks.hpp"

#include <boost/asio/post.hpp>

#include <openssl/crypto.h>

namespace vmr::service {

PasswordChecks::PasswordChecks(const Credentials& credentials, std::size_t threads, std::size_t most_waiting)
    : credentials_(credentials), most_waiting_(most_waiting), pool_(threads) {}

PasswordChecks::~PasswordChecks() { stop(); }

bool PasswordChecks::check(std::string authorization, std::function<void(bool accepted)> done) {
    // fetch_add gives the count from before this check: with a bound of 2 and two under way it
    // gives 2, so the third is uncounted and refused.
    if (waiting_.fetch_add(1) >= most_waiting_) {
        --waiting_;
        return false;
    }
    boost::asio::post(pool_, [this, authorization = std::move(authorization), done = std::move(done)]() mutable {
        const bool accepted = credentials_.accepts(authorization);
        OPENSSL_cleanse(authorization.data(), authorization.size());
        --waiting_;
        done(accepted);
    });
    return true;
}

void PasswordChecks::stop() {
    pool_.stop();
    pool_.join();
}

}  // namespace vmr::service
