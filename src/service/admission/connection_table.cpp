#include "service/admission/connection_table.hpp"

namespace vmr::service {

ConnectionTable::Ticket::~Ticket() {
    if (table_) table_->release(*this);
}

void ConnectionTable::Ticket::mark_proven() {
    if (proven_ || !table_) return;
    proven_ = true;
    table_->unproven_.erase(waiting_);
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& peer, std::function<void()> close) {
    Admission admission;
    if (const auto found = by_peer_.find(peer); found != by_peer_.end() && found->second >= per_peer_) {
        admission.refusal = Refusal::per_peer;
        return admission;
    }
    if (open_ >= in_all_) {
        if (unproven_.empty()) {
            admission.refusal = Refusal::in_all;
            return admission;
        }
        // Its place is given back first: the closing below may run code that looks at the table.
        Ticket& oldest = *unproven_.front();
        auto close_oldest = std::move(oldest.close_);
        release(oldest);
        close_oldest();
        admission.made_room = true;
    }
    ++by_peer_[peer];
    ++open_;
    admission.ticket.reset(new Ticket(*this, peer, std::move(close)));
    admission.ticket->waiting_ = unproven_.insert(unproven_.end(), admission.ticket.get());
    return admission;
}

void ConnectionTable::release(Ticket& ticket) {
    ticket.table_ = nullptr;
    if (!ticket.proven_) unproven_.erase(ticket.waiting_);
    --open_;
    const auto found = by_peer_.find(ticket.peer_);
    if (found != by_peer_.end() && --found->second == 0) by_peer_.erase(found);
}

}  // namespace vmr::service
