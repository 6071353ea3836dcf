// The live flag of events in both engines: stored as given, read back by
// every history query, and unknown (null) for the events stored before the
// schema had it.
#include "test_store_fixture.h"

namespace virede::gateway::test {
namespace {

class StoreLive : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, StoreLive, ::testing::Values("sqlite", "postgresql"), EngineName);

TEST_P(StoreLive, TheFlagIsKeptAndOldEventsAreUnknown) {
    {
        auto Old = Open(/*TargetVersion=*/LiveVersion - 1);
        Old->CommitEvent(MakeEvent("front", 1));
    }
    auto Store = Open();
    for (int I = 2; I <= 5; ++I) {
        TNewEvent E = MakeEvent("front", I);
        E.Live = I % 2 == 0;
        Store->CommitEvent(E);
    }
    // A repeat keeps what was stored first.
    TNewEvent Again = MakeEvent("front", 2);
    Again.Live = false;
    EXPECT_TRUE(Store->CommitEvent(Again).Repeat);

    TEventFilter All;
    All.Limit = 10;
    std::vector<std::optional<bool>> Seen;
    for (const TEvent &E : Store->Events(All)) Seen.push_back(E.Live);
    const std::vector<std::optional<bool>> Expected = {std::nullopt, true, false, true, false};
    EXPECT_EQ(Seen, Expected);
    // Newest first and through a filter: the same flags.
    All.Descending = true;
    All.Door = 3;  // index 2 (live) and 6 (none)
    const auto Filtered = Store->Events(All);
    ASSERT_EQ(Filtered.size(), 1u);
    EXPECT_EQ(Filtered[0].Live, std::optional<bool>(true));
}

}  // namespace
}  // namespace virede::gateway::test
