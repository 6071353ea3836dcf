// Operators and the audit chain in the store, against both engines.
#include <thread>

#include "gateway/common/Password.h"
#include "test_store_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace virede::gateway::test {
namespace {

// Gives the status of the TAccessError the call throws, or 0 when it returns normally, so one
// comparison catches both a missing refusal and a wrong status. Exceptions of other types pass
// through and fail the test.
int AccessStatus(const std::function<void()> &Call) {
    try {
        Call();
    } catch (const TAccessError &E) {
        return E.Status();
    }
    return 0;
}

TEST_P(StoreTest, OperatorsKeepOnlyAPasswordHashThatVerifies) {
    auto Store = Open();
    const std::string Password = "correct horse battery";
    const std::string Hash = HashPassword(Password);
    // Hashing one password twice gives two texts, so a stored hash can't be checked by comparing
    // it with a new one; VerifyPassword has to do it.
    EXPECT_NE(Hash, HashPassword(Password)) << "the salt is not fresh";
    Store->AddOperator({.Name = "ann", .DisplayName = "Ann Example", .Role = "desk"}, Hash);

    // Read from the table itself, past the store's own methods, to see what is really kept. rfind
    // with position 0 looks only at the start of the text, so it is a prefix test.
    const std::string Stored = Sql("SELECT password_hash FROM operators WHERE name = 'ann'");
    EXPECT_EQ(Stored.rfind("$argon2id$", 0), 0u) << Stored;
    EXPECT_EQ(Stored.find(Password), std::string::npos);
    std::string Read;
    // The hash comes back through the second argument; the calls further down that leave it out
    // get the operator alone.
    const auto Ann = Store->Operator("ann", &Read);
    ASSERT_TRUE(Ann);
    EXPECT_EQ(Ann->DisplayName, "Ann Example");
    EXPECT_EQ(Ann->Role, "desk");
    EXPECT_TRUE(Ann->Enabled);
    EXPECT_TRUE(VerifyPassword(Read, Password));
    EXPECT_FALSE(VerifyPassword(Read, Password + "x"));
    EXPECT_FALSE(VerifyPassword(Read, ""));
    EXPECT_FALSE(VerifyPassword(Password, Password)) << "a plain text is no hash";

    // Refusals: nothing of them is written.
    EXPECT_EQ(AccessStatus([&] { Store->AddOperator({.Name = "ann", .Role = "admin"}, Hash); }),
              409);
    EXPECT_EQ(AccessStatus([&] { Store->AddOperator({.Name = "bob", .Role = "root"}, Hash); }),
              400);
    EXPECT_EQ(AccessStatus([&] { Store->AddOperator({.Name = "b o b", .Role = "viewer"}, Hash); }),
              400);
    // Here the plain password stands where the hash belongs. The store refuses it with 400, so a
    // caller who forgets to hash can't put a readable password in the table.
    EXPECT_EQ(
        AccessStatus([&] { Store->AddOperator({.Name = "bob", .Role = "viewer"}, Password); }),
        400);
    EXPECT_EQ(AccessStatus([&] { Store->SetOperatorEnabled("nobody", false); }), 404);
    EXPECT_EQ(AccessStatus([&] { Store->SetOperatorPassword("nobody", Hash); }), 404);
    // Still only ann's row: neither the refused additions nor the changes to an unknown name
    // created one.
    EXPECT_EQ(Sql("SELECT count(*) FROM operators"), "1");

    Store->AddOperator({.Name = "bob", .Role = "viewer"}, HashPassword("another long one"));
    Store->SetOperatorEnabled("ann", false);
    // Sets the lock by hand, so that the password change below has four failures and a lock time
    // to clear.
    Sql("UPDATE operators SET failed_attempts = 4, locked_until = '2030-01-01T00:00:00.000Z' WHERE "
        "name = 'ann'");
    const auto List = Store->Operators();
    ASSERT_EQ(List.size(), 2u);
    EXPECT_EQ(List[0].Name, "ann");
    EXPECT_FALSE(List[0].Enabled);
    EXPECT_EQ(List[0].FailedAttempts, 4);
    EXPECT_EQ(List[1].DisplayName, "bob") << "the display name defaults to the name";
    EXPECT_TRUE(List[1].Enabled);

    // A new password replaces the old one and clears the lock.
    Store->SetOperatorPassword("ann", HashPassword("a brand new password"));
    Store->Operator("ann", &Read);
    EXPECT_FALSE(VerifyPassword(Read, Password));
    EXPECT_TRUE(VerifyPassword(Read, "a brand new password"));
    // Back from 4 failures to 0, and the lock time reads as an empty string, which is how no lock
    // is shown.
    EXPECT_EQ(Store->Operator("ann")->FailedAttempts, 0);
    EXPECT_EQ(Store->Operator("ann")->LockedUntil, "");
    Store->SetOperatorEnabled("ann", true);
    EXPECT_TRUE(Store->Operator("ann")->Enabled);
    EXPECT_FALSE(Store->Operator("nobody"));
}

// Writes N finished entries, which go straight into the chain. Their arguments count from 0, so
// the third row holds {"door":2}; the swapped rows case in the next test relies on this numbering.
void AddAudit(TStore &Store, int N) {
    for (int I = 0; I < N; ++I)
        Store.Audit({.Token = "ops",
                     .Method = "POST",
                     .Route = "/api/v1/controllers/front/doors/1/open",
                     .Arguments = R"({"door":)" + std::to_string(I) + "}",
                     .Outcome = "accepted",
                     .Status = 200});
}

// An edited row is reported itself, while a removed row shows at the next one left, whose link no
// longer fits. An empty chain is valid and has no entries.
TEST_P(StoreTest, TheAuditChainFindsAnEditedRemovedOrUnhashedRow) {
    auto Store = Open();
    const TAuditVerdict Empty = Store->VerifyAudit();
    EXPECT_TRUE(Empty.Ok);
    EXPECT_EQ(Empty.Entries, 0);

    struct TCase {
        const char *What;
        std::string Sql;  // {3}: the third row's id
        // Counted among the six rows as first written, also after a removal: with row 2 deleted
        // the break is at row 3, not at the second row left. In the swapped case both rows are
        // wrong and the first of them, 2, is reported.
        int BrokenRow;    // 1-based, among the rows written
    };
    const std::vector<TCase> Cases = {
        {"an edited outcome", "UPDATE audit SET outcome = 'refused' WHERE id = {3}", 3},
        {"an edited token", "UPDATE audit SET token = 'someone' WHERE id = {5}", 5},
        {"an edited time", "UPDATE audit SET at = '2020-01-01T00:00:00.000Z' WHERE id = {1}", 1},
        {"a removed middle row", "DELETE FROM audit WHERE id = {2}", 3},
        {"a removed first row", "DELETE FROM audit WHERE id = {1}", 2},
        {"a hash taken away", "UPDATE audit SET hash = NULL WHERE id = {4}", 4},
        {"two rows swapped",
         "UPDATE audit SET arguments = CASE WHEN id = {2} THEN '{\"door\":2}' ELSE "
         "'{\"door\":1}' END WHERE id IN ({2}, {3})",
         2},
    };
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.What);
        // Each case starts a new chain. The anchor has to go together with the rows, since the
        // first row is checked against it.
        Sql("DELETE FROM audit");
        Sql("DELETE FROM audit_anchor");
        AddAudit(*Store, 6);
        // Ids need not start again at 1 after the rows are deleted, so each case counts from the
        // lowest one. With First at 8, {3} becomes 10; this needs the six ids to be consecutive.
        const int64_t First = std::stoll(Sql("SELECT min(id) FROM audit"));
        TAuditVerdict V = Store->VerifyAudit();
        EXPECT_TRUE(V.Ok) << V.Why;
        EXPECT_EQ(V.Entries, 6);
        std::string Statement = C.Sql;
        for (int Row = 1; Row <= 6; ++Row) {
            const std::string Mark = "{" + std::to_string(Row) + "}";
            // Replaces every occurrence, as the swapped case names {2} twice. The loop ends
            // because the number put in has no braces, and the JSON in that statement is left
            // alone because a quote follows its brace.
            for (size_t At; (At = Statement.find(Mark)) != std::string::npos;)
                Statement.replace(At, Mark.size(), std::to_string(First + Row - 1));
        }
        Sql(Statement);
        V = Store->VerifyAudit();
        EXPECT_FALSE(V.Ok);
        EXPECT_EQ(V.BrokenId, First + C.BrokenRow - 1) << V.Why;
        // Opening again does not mend it, and later rows do not hide it.
        Store.reset();
        // Opening can give hashes to rows that have none, as the next test shows for an older
        // store. Here it must not, or the row whose hash was taken away would pass as valid.
        Store = Open();
        AddAudit(*Store, 1);
        EXPECT_EQ(Store->VerifyAudit().BrokenId, First + C.BrokenRow - 1);
    }
}

TEST_P(StoreTest, RowsOfAnOlderStoreAreChainedAndPruningKeepsTheChainVerifiable) {
    {
        // A store opened one version before the chain writes rows without a hash. The block closes
        // it before the table is filled by hand and the later Open brings the store up to date.
        auto Old = Open(/*TargetVersion=*/AuditChainVersion - 1);
        AddAudit(*Old, 1);
    }
    // Older rows (written by hand with their times): the third is not old.
    for (const char *At : {"2020-01-01T00:00:00.000Z", "2020-01-02T00:00:00.000Z",
                           "2031-01-01T00:00:00.000Z", "2020-01-03T00:00:00.000Z"})
        Sql(std::string("INSERT INTO audit (at, token, method, route, arguments, outcome, status) "
                        "VALUES ('") +
            At + "', 'ops', 'PUT', '/api/v1/x', '{}', 'accepted', 200)");
    // Leaves the four rows with known times, which the counts below are built on.
    Sql("DELETE FROM audit WHERE id = (SELECT min(id) FROM audit)");  // the one written through the old store
    auto Store = Open();
    EXPECT_EQ(Sql("SELECT count(*) FROM audit WHERE hash IS NULL"), "0");
    TAuditVerdict V = Store->VerifyAudit();
    EXPECT_TRUE(V.Ok) << V.Why;
    EXPECT_EQ(V.Entries, 4);

    // Only the chain's prefix goes, Batch rows at a time.
    EXPECT_EQ(Store->PruneAudit("2025-01-01", 1), 1);
    // The rows left are 2020-01-02, 2031-01-01 and 2020-01-03. A limit of 1000 still takes just
    // the first, and the last stays although it is older than the cut, because removing it would
    // leave a gap in the chain.
    EXPECT_EQ(Store->PruneAudit("2025-01-01", 1000), 1);
    EXPECT_EQ(Store->PruneAudit("2025-01-01", 1000), 0) << "a newer row stops the prefix";
    EXPECT_EQ(Sql("SELECT count(*) FROM audit"), "2");
    // The first row left follows one that is gone; the anchor stands in for the pruned part, so
    // the check still has a start.
    V = Store->VerifyAudit();
    EXPECT_TRUE(V.Ok) << V.Why;
    EXPECT_EQ(V.Entries, 2);

    AddAudit(*Store, 3);
    Store.reset();
    Store = Open();
    EXPECT_TRUE(Store->VerifyAudit().Ok);
    // The 2 rows kept and the 3 added all go. The chain is then empty, and the rows added next
    // must link to the anchor alone.
    EXPECT_EQ(Store->PruneAudit("2999-01-01", 1000), 5);
    EXPECT_EQ(Store->VerifyAudit().Entries, 0);
    AddAudit(*Store, 2);
    V = Store->VerifyAudit();
    EXPECT_TRUE(V.Ok) << V.Why;
    EXPECT_EQ(V.Entries, 2);
    // The anchor is part of the chain: a changed anchor breaks its next row.
    Sql("UPDATE audit_anchor SET hash = '" + std::string(64, 'f') + "'");
    EXPECT_EQ(Store->VerifyAudit().BrokenId, std::stoll(Sql("SELECT min(id) FROM audit")));
}

// Two stores on one database, each used by two threads, write 4 times 25 entries. Finding the last
// hash and adding the next row must be one step across stores: two writers that continued from the
// same row would fork the chain and fail the check.
TEST_P(StoreTest, AuditRowsFromSeveralStoresAtOnceFormOneChain) {
    auto A = Open(0, "gw-a");
    auto B = Open(0, "gw-b");
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T) Threads.emplace_back([&, T] { AddAudit(T % 2 ? *A : *B, 25); });
    for (std::thread &T : Threads) T.join();
    const TAuditVerdict V = A->VerifyAudit();
    EXPECT_TRUE(V.Ok) << V.BrokenId << ": " << V.Why;
    EXPECT_EQ(V.Entries, 100);
}

// A write is recorded before it runs: the "requested" row waits outside the
// chain until the outcome is known, then the whole entry joins the chain.
// A write that never finished leaves its pending row, and the chain holds.
TEST_P(StoreTest, AWriteRecordedBeforeItRunsJoinsTheChainWithItsOutcome) {
    auto Store = Open();
    TAuditEntry Entry{.Token = "desk",
                      .Method = "POST",
                      .Route = "/api/v1/controllers/front/doors/1/open",
                      .Arguments = "{}",
                      .Outcome = "requested"};
    // The outcome "requested" sends the entry to audit_pending, and the id given back is the
    // caller's handle for finishing it.
    const int64_t Pending = Store->Audit(Entry);
    EXPECT_GT(Pending, 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM audit"), "0");
    // Entry has no Id yet, so this makes a second pending row and doesn't touch the first.
    const int64_t Unfinished = Store->Audit(Entry);
    // The Id names the pending row to finish. The call below writes the entry with its outcome to
    // the chain and removes that pending row, leaving only the unfinished one.
    Entry.Id = Pending;
    Entry.Outcome = "accepted";
    Entry.Status = 200;
    Store->Audit(Entry);
    EXPECT_EQ(Sql("SELECT outcome FROM audit"), "accepted");
    EXPECT_EQ(Sql("SELECT status FROM audit"), "200");
    EXPECT_EQ(Sql("SELECT count(*) FROM audit_pending"), "1");
    EXPECT_EQ(Sql("SELECT id FROM audit_pending"), std::to_string(Unfinished));
    const TAuditVerdict Verdict = Store->VerifyAudit();
    EXPECT_TRUE(Verdict.Ok) << Verdict.Why;
    EXPECT_EQ(Verdict.Entries, 1);
}

// Sessions and the sign-in counters on both engines: a lock at the Nth
// failure in a row, cleared by a good sign-in or enabling; disabling and a
// new password end the operator's sessions; a read gives the role as it
// is now; stale sessions go by either lifetime.
TEST_P(StoreTest, SessionsAndSignInFailuresFollowTheOperator) {
    auto Store = Open();
    Store->AddOperator({.Name = "ann", .Role = "desk"}, HashPassword("correct horse battery"));
    Store->AddOperator({.Name = "bob", .Role = "viewer"}, HashPassword("correct horse battery"));
    const std::string Until = "2030-01-01T00:00:00.000Z";
    // With a limit of 3, failures 1 and 2 only count up and the lock time stays empty; the third
    // sets it to Until.
    for (int I = 1; I <= 3; ++I) {
        Store->RecordSignInFailure("ann", 3, Until);
        const auto Ann = Store->Operator("ann");
        EXPECT_EQ(Ann->FailedAttempts, I);
        EXPECT_EQ(Ann->LockedUntil, I < 3 ? "" : Until) << I;
    }
    Store->SetOperatorEnabled("ann", true);  // an admin's unlock
    EXPECT_EQ(Store->Operator("ann")->FailedAttempts, 0);
    EXPECT_EQ(Store->Operator("ann")->LockedUntil, "");
    Store->RecordSignInFailure("ann", 3, Until);
    Store->ClearSignInFailures("ann");
    EXPECT_EQ(Store->Operator("ann")->FailedAttempts, 0);

    // The times are plain seconds chosen by the test, so the checks on stale sessions don't depend
    // on the clock. The Csrf value is built from the hash, which shows that a read gives the right
    // session's own.
    const auto Add = [&](const std::string &Hash, const std::string &Who, int64_t Created,
                         int64_t Seen) {
        Store->AddSession({.IdHash = Hash,
                           .Operator = Who,
                           .Csrf = "c-" + Hash,
                           .Client = "127.0.0.1",
                           .CreatedS = Created,
                           .SeenS = Seen});
    };
    // Two sessions for ann and one for bob, so that disabling ann has to end both of hers and
    // leave his.
    Add("a1", "ann", 1000, 1000);
    Add("a2", "ann", 1000, 1000);
    Add("b1", "bob", 1000, 1000);
    auto A1 = Store->Session("a1");
    ASSERT_TRUE(A1);
    EXPECT_EQ(A1->Operator, "ann");
    EXPECT_EQ(A1->Csrf, "c-a1");
    EXPECT_EQ(A1->Role, "desk");
    EXPECT_TRUE(A1->Enabled);
    // The session was added without a role; it is taken from the operator at each read, so a
    // change reaches sessions already open.
    Store->SetOperatorRole("ann", "admin");
    EXPECT_EQ(Store->Session("a1")->Role, "admin");
    EXPECT_EQ(AccessStatus([&] { Store->SetOperatorRole("ann", "root"); }), 400);
    EXPECT_EQ(AccessStatus([&] { Store->SetOperatorRole("nobody", "desk"); }), 404);
    Store->TouchSession("a1", 2000);
    Store->TouchSession("a1", 1500);  // never backwards
    EXPECT_EQ(Store->Session("a1")->SeenS, 2000);
    EXPECT_EQ(Store->Sessions().size(), 3u);

    Store->SetOperatorEnabled("ann", false);
    EXPECT_FALSE(Store->Session("a1"));
    EXPECT_FALSE(Store->Session("a2"));
    EXPECT_TRUE(Store->Session("b1"));
    Store->SetOperatorPassword("bob", HashPassword("a new long password"));
    EXPECT_FALSE(Store->Session("b1"));

    Add("idle", "bob", 5000, 5000);
    Add("old", "bob", 1000, 9000);
    Add("fresh", "bob", 8000, 9000);
    Store->RemoveSession("nothing");
    // "idle" goes because it was last seen at 5000, before 6000. "old" was seen at 9000 but goes
    // because it was created at 1000, before 2000. "fresh" passes both limits. Removing the
    // unknown session above did nothing and raised no error.
    EXPECT_EQ(Store->RemoveStaleSessions(/*IdleBefore=*/6000, /*CreatedBefore=*/2000), 2);
    EXPECT_TRUE(Store->Session("fresh"));
    Store->RemoveSession("fresh");
    // Empty only if the sessions ended earlier by disabling and by the new password are really
    // gone too.
    EXPECT_TRUE(Store->Sessions().empty());
}

}  // namespace
}  // namespace virede::gateway::test
