// The table of open connections, and who makes room when it is full.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/connection_table.hpp"

namespace vmr {
namespace {

using namespace vmr::service;

// A table of three places, per peer two. Each step opens a connection from a peer, closes one,
// or marks one proven; the connections a full table closed to make room are listed in order.
TEST(ConnectionTable, WhenFullMakesRoomFromTheOldestUnprovenConnection) {
    struct Step {
        enum { open, close, prove } what;
        std::string peer;  // open: from whom
        int connection = 0;  // close, prove: which, counted from 0 in the order opened
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> closed_for_room;
        std::vector<int> refused;  // the opens refused, by the number they would have had
    };
    const Case cases[] = {
        {"room to spare", {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}}, {}, {}},
        {"full: the oldest goes",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}, {Step::open, "d"}, {Step::open, "e"}},
         {0, 1}, {}},
        {"a proven connection stays",
         {{Step::open, "a"}, {Step::prove, "", 0}, {Step::open, "b"}, {Step::open, "c"}, {Step::open, "d"}},
         {1}, {}},
        {"all proven: refused",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}, {Step::prove, "", 0}, {Step::prove, "", 1},
          {Step::prove, "", 2}, {Step::open, "d"}},
         {}, {3}},
        {"a closed connection's place is free again",
         {{Step::open, "a"}, {Step::open, "b"}, {Step::open, "c"}, {Step::close, "", 1}, {Step::open, "d"}}, {}, {}},
        {"over the per-peer limit: refused, nothing closed",
         {{Step::open, "a"}, {Step::open, "a"}, {Step::open, "b"}, {Step::open, "a"}}, {}, {3}},
    };
    for (const auto& c : cases) {
        ConnectionTable table(3, 2);
        std::vector<std::unique_ptr<ConnectionTable::Ticket>> tickets;
        std::vector<int> closed, refused;
        for (const Step& step : c.steps) {
            const int number = static_cast<int>(tickets.size());
            if (step.what == Step::open) {
                auto admission = table.admit(step.peer, [&closed, number] { closed.push_back(number); });
                if (!admission.ticket) refused.push_back(number);
                tickets.push_back(std::move(admission.ticket));
            } else if (step.what == Step::close) {
                tickets[static_cast<size_t>(step.connection)].reset();
            } else {
                tickets[static_cast<size_t>(step.connection)]->mark_proven();
            }
        }
        EXPECT_EQ(closed, c.closed_for_room) << c.what;
        EXPECT_EQ(refused, c.refused) << c.what;
        EXPECT_LE(table.open(), 3u) << c.what;
    }
}

}  // namespace
}  // namespace vmr
