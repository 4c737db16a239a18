#include "agent/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time/time.h"

namespace Agent {
namespace {

struct NamedMessage : BaseMessage {
    explicit NamedMessage(std::string n) { name = std::move(n); }
};

// A handler with policies of recorded messages; a pass records the names it ran.
struct Fixture {
    Scoped<PolicyHandler> handler = MakeScoped<PolicyHandler>();
    std::vector<std::string> ran;
    std::function<void(BaseMessage*)> onRun;

    Scoped<Policy> Add(const std::string& key, uint64_t intervalUs) {
        Scoped<BaseMessage> m = MakeScoped<NamedMessage>(key);
        Scoped<Policy> p = MakeScoped<Policy>(m.get(), intervalUs);
        handler->SetPolicy(HashedKey(key), p.get());
        return p;
    }
    uint32_t Pass() {
        return handler->RunPass([this](BaseMessage* m) {
            ran.push_back(m->GetName());
            m->state = MESSAGE_DONE;
            if (onRun) onRun(m);
        });
    }
};

uint64_t Now() {
    return Korvalen::Time::MonotonicMicroseconds();
}

TEST(PolicyHandler, RunsDuePoliciesInDueTimeOrderAndSaysHowLongToWait) {
    Fixture f;
    EXPECT_EQ(f.Pass(), kInfiniteWaitMs);  // empty: sleep until woken
    EXPECT_EQ(f.handler->GetWaitMs(), kInfiniteWaitMs);

    Scoped<Policy> late = f.Add("games list policy", kGamesListInterval);
    Scoped<Policy> early = f.Add("game data wow", kGameStateInterval);
    Scoped<Policy> never = f.Add("wow install", kOperationInterval);
    EXPECT_TRUE(f.handler->WakeEvent().Wait(0));
    // All new policies are due; the one with the earliest lastRun + interval runs first.
    EXPECT_EQ(f.Pass(), static_cast<uint32_t>(kGameStateInterval / 1000));
    EXPECT_EQ(f.ran,
              (std::vector<std::string>{"game data wow", "games list policy", "wow install"}));
    EXPECT_EQ(early->GetMessage()->state, MESSAGE_START);  // reset after its run
    EXPECT_FALSE(early->due);
    EXPECT_FALSE(early->busy);

    // Nothing is due now: the wait is the time left of the nearest policy.
    f.ran.clear();
    const uint32_t wait = f.Pass();
    EXPECT_TRUE(f.ran.empty());
    EXPECT_LE(wait, kGameStateInterval / 1000);
    EXPECT_GT(wait, kGameStateInterval / 1000 - 5000);

    // An interval that elapsed makes a policy due, strictly after the interval.
    early->lastRun = Now() - kGameStateInterval - 1;
    f.Pass();
    EXPECT_EQ(f.ran, std::vector<std::string>{"game data wow"});
}

TEST(PolicyHandler, IntervalsAreRaisedToTheMinimumAndKeptIn32Bits) {
    Fixture f;
    Scoped<Policy> p = f.Add("p", kOperationInterval);
    EXPECT_EQ(p->interval, 4294967295000ull);
    f.handler->SetInterval(HashedKey("P"), 50);  // keys ignore case
    EXPECT_EQ(p->interval, 100000u);
    f.handler->SetInterval(HashedKey("p"), kInfiniteWaitMs);
    EXPECT_EQ(p->interval, 4294966296u);
    f.handler->SetInterval(HashedKey("nobody"), 10);  // no policy: ignored

    struct {
        uint64_t lastRunAgoUs;
        uint64_t from, to;  // microseconds
        bool dueAfter;
    } cases[] = {
        {10000000, 300000000, 1000000, true},    // shortened below the time since its run
        {500000, 300000000, 1000000, false},     // shortened, still fresh
        {400000000, 1000000, 300000000, false},  // lengthened: never due by that
    };
    for (const auto& c : cases) {
        Fixture g;
        Scoped<Policy> q = g.Add("q", c.from);
        g.Pass();
        q->lastRun = Now() - c.lastRunAgoUs;
        g.handler->SetInterval(HashedKey("q"), static_cast<uint32_t>(c.to / 1000));
        EXPECT_EQ(q->interval, c.to);
        EXPECT_EQ(q->due, c.dueAfter) << c.lastRunAgoUs;
    }
}

TEST(PolicyHandler, TriggerKeepIfFreshAndReplacement) {
    Fixture f;
    f.handler->WakeEvent().Wait(0);
    f.handler->Trigger(HashedKey("nobody"));
    EXPECT_FALSE(f.handler->WakeEvent().Wait(0));  // no policy: no wake-up

    Scoped<Policy> p = f.Add("games list policy", kGamesListInterval);
    f.Pass();
    f.handler->WakeEvent().Wait(0);
    EXPECT_TRUE(f.handler->KeepIfFresh(HashedKey("games list policy"), 100));  // just ran
    p->lastRun = Now() - 200000;
    EXPECT_FALSE(f.handler->KeepIfFresh(HashedKey("games list policy"), 100));
    EXPECT_TRUE(p->due);
    EXPECT_TRUE(f.handler->WakeEvent().Wait(0));
    p->busy = true;
    p->due = false;
    p->lastRun = 0;
    EXPECT_TRUE(p->KeepIfFresh(100));  // busy: left alone
    EXPECT_FALSE(p->due);
    p->busy = false;

    f.handler->Trigger(HashedKey("games list policy"));
    EXPECT_TRUE(p->due);
    f.ran.clear();
    f.Pass();
    EXPECT_EQ(f.ran.size(), 1u);

    // Replaced while it runs: the old one finishes, the new one runs on the next pass.
    Scoped<Policy> replacement;
    f.onRun = [&](BaseMessage*) {
        if (!replacement) {
            Scoped<BaseMessage> m = MakeScoped<NamedMessage>("new");
            replacement = MakeScoped<Policy>(m.get(), kGamesListInterval);
            f.handler->SetPolicy(HashedKey("games list policy"), replacement.get());
        }
    };
    f.handler->Trigger(HashedKey("games list policy"));
    f.ran.clear();
    f.Pass();
    f.Pass();
    EXPECT_EQ(f.ran, (std::vector<std::string>{"games list policy", "new"}));
}

TEST(PolicyHandler, ARequestThatArrivesWhileThePolicyRunsIsNotLost) {
    Fixture f;
    Scoped<Policy> p = f.Add("wow install", kGamesListInterval);
    int runs = 0;
    f.onRun = [&](BaseMessage*) {
        if (++runs == 1) f.handler->Trigger(HashedKey("wow install"));
    };
    EXPECT_EQ(f.Pass(), 0u);  // made due again during its run: pass again at once
    EXPECT_TRUE(p->due);
    f.Pass();
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(p->due);
    f.Pass();
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace Agent
