#include "agent/model.h"

#include <gtest/gtest.h>

#include "agent/interfaces.h"

namespace Agent {
namespace {

TEST(HashedKey, ComparesByTheHashOfTheUpperCasedText) {
    const HashedKey a("game data wow"), b("GAME DATA WoW"), c("game data wow2");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(HashedKey("").hash, static_cast<int64_t>(0xcbf29ce484222325ull));
    std::map<HashedKey, int> m;
    m[a] = 1;
    m[b] = 2;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first.text, "game data wow");  // the first text stays
}

TEST(GameData, LockSetAndValidity) {
    auto data = std::make_shared<GameData>("wow");
    EXPECT_EQ(data->GetKey().text, "game data wow");
    {
        ScopedGameDataHandle h = data->Lock();
        EXPECT_FALSE(h.GetGameInfo().valid);
        GameInfo same;
        EXPECT_FALSE(h.SetGameInfo(same));  // equal: unchanged, still not valid
        EXPECT_FALSE(h.GetGameInfo().valid);
        GameInfo other;
        other.shared_container_info.subpath = "x";
        EXPECT_TRUE(h.SetGameInfo(other));
        EXPECT_TRUE(h.GetGameInfo().valid);
        EXPECT_EQ(h.GetGameInfo().shared_container_info.subpath, "x");
        EXPECT_TRUE(h.SetPlayable(true));
        EXPECT_FALSE(h.SetPlayable(true));
        EXPECT_TRUE(h.SetKnown(true));
        EXPECT_FALSE(h.SetKnown(true));
    }
    // A handle keeps the data alive after the last other owner let go.
    std::weak_ptr<GameData> watch = data;
    {
        ScopedGameDataHandle kept = data->Lock();
        data.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(kept.GetGameInfo().shared_container_info.subpath, "x");
    }
    EXPECT_TRUE(watch.expired());

    GameData unowned("x");
    EXPECT_THROW(unowned.Lock(), std::bad_weak_ptr);
}

TEST(GameInfo, FindGameBinary) {
    struct Case {
        std::vector<std::string> names;
        bool valid;
        const char* expected;  // relative_path of the result, or null
    } cases[] = {
        {{"game", ""}, false, nullptr},    {{"game", ""}, true, "game"}, {{""}, true, ""},
        {{"Game", "tool"}, true, nullptr}, {{}, true, nullptr},
    };
    for (const Case& c : cases) {
        GameInfo info;
        info.valid = c.valid;
        for (const std::string& n : c.names) info.binaries[n].relative_path = n;
        const GameBinary* b = info.FindGameBinary();
        if (c.expected == nullptr) {
            EXPECT_EQ(b, nullptr);
        } else {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->relative_path, c.expected);
        }
    }
}

TEST(GameInfo, EqualityComparesEveryFieldButValid) {
    GameInfo a, b;
    b.valid = true;
    EXPECT_TRUE(a == b);
    const std::vector<std::function<void(GameInfo&)>> changes = {
        [](GameInfo& i) { i.needs_rebase = true; },
        [](GameInfo& i) { i.update_method = 0; },
        [](GameInfo& i) { i.update_progress = 0.5; },
        [](GameInfo& i) { i.local_version = "1"; },
        [](GameInfo& i) { i.installed_locales = {"enUS"}; },
        [](GameInfo& i) { i.binaries["game"].launch_arguments = {"-x"}; },
        [](GameInfo& i) { i.shared_container_info.uids = {"u"}; },
        [](GameInfo& i) { i.last_played = 1; },
    };
    for (const auto& change : changes) {
        GameInfo c;
        change(c);
        EXPECT_FALSE(a == c);
    }
}

struct Counted : Korvalen::Lock::RefCounted {
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }
    int* destroyed_;
};

TEST(Scoped, TheLastReferenceDestroysTheObject) {
    int destroyed = 0;
    {
        Scoped<Counted> a = MakeScoped<Counted>(&destroyed);
        EXPECT_EQ(a->RefCount(), 1);
        Scoped<Counted> b = a;
        EXPECT_EQ(a->RefCount(), 2);
        Scoped<Counted> c(std::move(b));
        EXPECT_EQ(a->RefCount(), 2);
        Scoped<Counted> none;
        none = Scoped<Counted>();
    }
    EXPECT_EQ(destroyed, 1);
    // A form, a progress record and a session start at their defaults.
    Scoped<InstallForm> form = MakeScoped<InstallForm>();
    EXPECT_EQ(form->game_dir.required_space_info.size, 0);
    EXPECT_FALSE(form->finalized);
    Scoped<InstallProgressInfo> progress = MakeScoped<InstallProgressInfo>();
    EXPECT_EQ(progress->previousError, 0u);
    LocalRequestInfo answers;
    EXPECT_EQ(answers.tomeKind, 0u);
    EXPECT_TRUE(answers.tome.empty());
    AgentErrorData error;
    EXPECT_EQ(error.target, "__system__");
    EXPECT_TRUE(error.known);
}

TEST(ParsedData, SetSerializeAndParse) {
    ParsedData d;
    d.Set("selected_locale", "deDE");
    d.Set("branch", "x\"y");
    d.Set("selected_locale", "frFR");
    EXPECT_EQ(d.keys, (std::vector<std::string>{"selected_locale", "branch"}));
    EXPECT_EQ(d.Serialize(), R"({"branch":"x\"y","selected_locale":"frFR"})");
    ParsedData array;
    array.value = json::array();
    try {
        array.Set("k", "v");
        FAIL() << "no type error";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 305);
    }

    json out = 5;
    EXPECT_FALSE(ParseJson("{\"a\": 1", out));
    EXPECT_FALSE(ParseJson("{/* no comments */}", out));
    EXPECT_FALSE(ParseJson("", out));
    EXPECT_EQ(out, 5);
    EXPECT_TRUE(ParseJson(" {\"b\": [1, 2]} ", out));
    EXPECT_EQ(out.at("b").size(), 2u);
}

TEST(Interfaces, OperationTypesListenersAndTheDefaultMessage) {
    struct {
        const char* name;
        AgentOpType type;
    } ops[] = {{"install", AGENT_OP_INSTALL},         {"update", AGENT_OP_INSTALL},
               {"Install", AGENT_OP_IGNORED},         {"version", AGENT_OP_VERSION},
               {"gamesession", AGENT_OP_GAMESESSION}, {"repair", AGENT_OP_REPAIR},
               {"uninstall", AGENT_OP_UNINSTALL},     {"delinstallres", AGENT_OP_DELINSTALLRES},
               {"backfill", AGENT_OP_BACKFILL},       {"move", AGENT_OP_MOVE},
               {"modify", AGENT_OP_MODIFY},           {"createshortcut", AGENT_OP_CREATESHORTCUT},
               {"register", AGENT_OP_IGNORED},        {"", AGENT_OP_IGNORED}};
    for (const auto& op : ops) EXPECT_EQ(AgentOpTypeFromString(op.name), op.type) << op.name;

    // Listeners in the order of adding; one that overrides nothing hears nothing and breaks
    // nothing.
    struct Named : AgentListener {
        int id;
        std::vector<int>* order;
        void OnInitialized() override { order->push_back(id); }
    };
    std::vector<int> order;
    Named first, second;
    first.id = 1;
    second.id = 2;
    first.order = second.order = &order;
    AgentListener silent;
    ListenerRegistry<AgentListener> registry;
    registry.AddListener(&first);
    registry.AddListener(&silent);
    registry.AddListener(&second);
    registry.ForEachListener([](AgentListener* l) {
        l->OnInitialized();
        l->OnGameRemoved("x");
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // The default message: a GET of "/", done on a reply, failed on 404, no retry.
    BaseMessage m;
    m.Start();
    EXPECT_EQ(m.state, MESSAGE_BUILD);
    Transport::Request r;
    m.BuildRequest(r);
    EXPECT_STREQ(r.method, "GET");
    EXPECT_STREQ(r.path, "/");
    EXPECT_EQ(r.body, nullptr);
    EXPECT_FALSE(m.ShouldRetry());
    m.HandleResponse(200, ParsedData());
    EXPECT_TRUE(m.IsComplete());
    m.HandleNotFound();
    EXPECT_EQ(m.state, MESSAGE_FAILED);
    EXPECT_FALSE(m.HandleLaunchFailure());
    EXPECT_EQ(m.GetEventKind(), MESSAGE_EVENTS_NONE);
    m.Reset();
    EXPECT_EQ(m.state, MESSAGE_START);
}

// A listener removed during a delivery, by itself or by another listener, is
// not called again; every entry equal to it goes.
TEST(Interfaces, AListenerRemovedDuringADeliveryIsNotCalledAgain) {
    struct Counting : AgentListener {
        int calls = 0;
        ListenerRegistry<AgentListener>* registry = nullptr;
        AgentListener* removes = nullptr;
        void OnInitialized() override {
            ++calls;
            if (removes) registry->RemoveListener(removes);
        }
    };
    ListenerRegistry<AgentListener> registry;
    Counting first, second, self;
    first.registry = self.registry = &registry;
    first.removes = &second;
    self.removes = &self;
    for (AgentListener* l :
         {static_cast<AgentListener*>(&first), static_cast<AgentListener*>(&second),
          static_cast<AgentListener*>(&self), static_cast<AgentListener*>(&second),
          static_cast<AgentListener*>(&self)})
        registry.AddListener(l);
    const auto deliver = [&] {
        registry.ForEachListener([](AgentListener* l) { l->OnInitialized(); });
    };
    deliver();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(self.calls, 1);
    deliver();
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls + self.calls, 1);
    registry.RemoveListener(&first);
    deliver();
    EXPECT_EQ(first.calls, 2);
}

}  // namespace
}  // namespace Agent
