/*
 * Exercises a ledger of unanswered requests that is bounded both by their number and by their
 * total bytes. A request enters through admit, which may refuse it, and leaves through answered or
 * withdraw, matched by kind and serial.
 */
#include "client/px_engine_requests.h"

#include <gtest/gtest.h>

using R = px_engine_requests_t;

TEST(EngineRequests, OnlyTheBoundWaitsAndEachAnswerFreesItsOwnPlace)
{
    R requests(3, 100);
    EXPECT_TRUE(requests.admit(R::QUARANTINE_OP, 7, 10));
    EXPECT_TRUE(requests.admit(R::QUARANTINE_OP, 7, 20));
    EXPECT_TRUE(requests.admit(R::DISCOVERY, 0, 30));
    // The bytes stand at 60 of 100 and this request adds none, so the refusal comes from the
    // count.
    EXPECT_FALSE(requests.admit(R::SUBSCRIPTION, 0, 0)) << "a fourth request";
    EXPECT_EQ(3u, requests.count());
    EXPECT_EQ(60u, requests.bytes());

    requests.answered(R::QUARANTINE_OP, 8);
    requests.answered(R::QUARANTINE_LOCK, 7);
    EXPECT_EQ(3u, requests.count()) << "answers of another serial or kind free nothing";

    requests.answered(R::QUARANTINE_OP, 7);
    EXPECT_EQ(2u, requests.count());
    EXPECT_EQ(50u, requests.bytes()) << "the oldest of the serial goes first";
    EXPECT_TRUE(requests.admit(R::SUBSCRIPTION, 0, 0));

    requests.answered(R::DISCOVERY);
    requests.answered(R::DISCOVERY);
    EXPECT_EQ(2u, requests.count()) << "a second answer of one request frees nothing more";
}

TEST(EngineRequests, TheirBytesAreBoundedAndAWithdrawnRequestHoldsNothing)
{
    R requests(16, 100);
    EXPECT_TRUE(requests.admit(R::THREAT_OP, 1, 60));
    // 60 + 41 passes the bound of 100, while 60 + 40 reaches it exactly and is admitted.
    EXPECT_FALSE(requests.admit(R::THREAT_OP, 2, 41));
    EXPECT_TRUE(requests.admit(R::THREAT_OP, 2, 40));
    EXPECT_EQ(100u, requests.bytes());
    requests.withdraw(R::THREAT_OP, 2);
    EXPECT_EQ(60u, requests.bytes());
    EXPECT_EQ(1u, requests.count());
    // A late answer to the withdrawn request must not free the place of serial 1.
    requests.answered(R::THREAT_OP, 2);
    EXPECT_EQ(1u, requests.count());
}
