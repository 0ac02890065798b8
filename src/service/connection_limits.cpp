/*
 * Keeps two tallies of open connections, one in all and one per peer, which admit raises together
 * and release lowers together when a ticket is destroyed.
 */
#include "service/connection_limits.hpp"

namespace vmr::service {

ConnectionLimits::Ticket::~Ticket() {
    // A moved-from ticket holds null here, so one place is not given back twice.
    if (limits_) limits_->release(peer_);
}

std::unique_ptr<ConnectionLimits::Ticket> ConnectionLimits::admit(const std::string& peer, Refusal& refusal) {
    refusal = Refusal::none;
    if (open_ >= in_all_) {
        refusal = Refusal::in_all;
        return nullptr;
    }
    std::size_t& mine = by_peer_[peer];
    if (mine >= per_peer_) {
        refusal = Refusal::per_peer;
        return nullptr;
    }
    ++mine;
    ++open_;
    return std::make_unique<Ticket>(*this, peer);
}

void ConnectionLimits::release(const std::string& peer) {
    --open_;
    const auto found = by_peer_.find(peer);
    if (found != by_peer_.end() && --found->second == 0) by_peer_.erase(found);
}

}  // namespace vmr::service
